#pragma once
// Alerts, modal or as a window's sheet, and the open and save panels.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class Panel;

// Whether a button takes presses. Every copy of an alert shares it, so it may change while the
// alert is up; a task that changes it later holds it weakly and finds it gone with the alert.
struct AlertButtonState {
  bool enabled = true;
};

struct AlertButton {
  std::string title;
  std::string keyEquivalent;  // "\r" for Return, "\x1b" for Escape, empty for none
  // Set for a button whose state changes while the alert is up; none: always enabled.
  std::shared_ptr<AlertButtonState> state = nullptr;
  bool enabled() const { return !state || state->enabled; }
};

struct Alert {
  enum class Style { informational, warning, critical };
  Style style = Style::warning;
  std::string messageText;
  std::string informativeText;
  std::vector<AlertButton> buttons;  // empty means one "OK" button
  bool excludedFromCapture = false;
};

// Content type of an application bundle, for `OpenPanel::allowedContentTypes`.
inline constexpr const char* kApplicationBundleType = "com.apple.application-bundle";

struct OpenPanel {
  bool canChooseDirectories = false;
  bool canChooseFiles = true;
  bool allowsMultipleSelection = false;
  bool treatsFilePackagesAsDirectories = false;
  std::vector<std::string> allowedContentTypes;  // empty: any
  std::optional<std::filesystem::path> directoryURL;
  std::string prompt;
  std::string message;
};

struct SavePanel {
  std::string nameFieldStringValue;
};

// How a panel ended: OK (with the chosen items, possibly none) or cancelled.
struct PanelResult {
  bool ok = false;
  std::vector<std::filesystem::path> urls;
  std::optional<std::filesystem::path> url() const {
    return urls.empty() ? std::nullopt : std::optional<std::filesystem::path>(urls.front());
  }
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The answer of a sheet that `endSheet` took down.
  static constexpr int abortResponse = -1001;

  // Runs the alert modally; returns the index of the button chosen.
  virtual int runModal(const Alert& alert) = 0;
  // Shows the alert as a sheet on `window` and returns at once: the main queue goes on while it
  // is up. `ended` runs once, on the main thread, with the index of the button pressed, or with
  // `abortResponse` when `endSheet` takes it down. A window shows one sheet at a time.
  virtual void beginSheet(Panel& window, const Alert& alert, std::function<void(int)> ended) = 0;
  // Takes down the sheet on `window`, if any.
  virtual void endSheet(Panel& window) = 0;
  // Run modally; they return when the user closes them.
  virtual PanelResult runModal(const OpenPanel& panel) = 0;
  virtual PanelResult runModal(const SavePanel& panel) = 0;
};

}  // namespace qv
