#pragma once
// The workspace panel's presentation states and the machine that moves between them on
// hover, availability and time: dwell to peek, linger to close, and the toast countdown.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class NativeWorkspacePresentation { hidden, idle, peek, compact, expanded, toast };

std::string_view rawValue(NativeWorkspacePresentation p);
// Exact, case-sensitive.
std::optional<NativeWorkspacePresentation> nativeWorkspacePresentationFromRawValue(std::string_view raw);
// The user works in the panel; hover and time never change these.
bool isFocused(NativeWorkspacePresentation p);

struct NativeWorkspaceCoordinator {
  NativeWorkspacePresentation presentation = NativeWorkspacePresentation::hidden;
  // Hover may not open the panel; clears once the pointer is outside activation area and panel.
  bool suppressed = false;
  std::optional<double> enteredAt;  // dwell start
  std::optional<double> leftAt;     // linger start
  std::optional<std::string> toastID;
  double toastRemaining = 0;
  std::optional<double> toastTickAt;

  void present(NativeWorkspacePresentation p);
  void presentToast(std::string id, double duration, double now);
  void dismiss();
  double dwellProgress(double now) const;
  // One frame. activation: the pointer is in the resting notch's hover rectangle; inside: it
  // is inside the current outline; available: the workspace may open at all; blocked: something
  // else owns the top of the screen. Returns the new presentation when it changed.
  std::optional<NativeWorkspacePresentation> tick(bool activation, bool inside, bool available, bool blocked,
                                                  double now);

 private:
  void clearHoverTimes();
};

}  // namespace qv
