/*
 * Moves the panel between its states from one `tick` per frame and times passed in by the caller.
 * State changes here go through `present`, which restarts the hover timers and, for anything but a
 * toast, drops the toast fields, so no state inherits old timing. Every `now` must come from the
 * same clock, in the unit of the hover timings, because elapsed time is a difference of stored
 * values.
 */
#include "native/notch/native_workspace_presentation.h"

#include <algorithm>
#include <utility>

#include "native/notch/notch_hover_gate.h"

namespace qv {

using P = NativeWorkspacePresentation;

std::string_view rawValue(P p) {
  switch (p) {
    case P::hidden:
      return "hidden";
    case P::idle:
      return "idle";
    case P::peek:
      return "peek";
    case P::compact:
      return "compact";
    case P::expanded:
      return "expanded";
    case P::toast:
      return "toast";
  }
  return "hidden";
}

std::optional<P> nativeWorkspacePresentationFromRawValue(std::string_view raw) {
  for (P p : {P::hidden, P::idle, P::peek, P::compact, P::expanded, P::toast})
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

bool isFocused(P p) { return p == P::compact || p == P::expanded; }

void NativeWorkspaceCoordinator::clearHoverTimes() {
  enteredAt.reset();
  leftAt.reset();
}

void NativeWorkspaceCoordinator::present(P p) {
  presentation = p;
  clearHoverTimes();
  if (p != P::toast) {
    toastID.reset();
    toastRemaining = 0;
    toastTickAt.reset();
  }
}

void NativeWorkspaceCoordinator::presentToast(std::string id, double duration, double now) {
  present(P::toast);
  toastID = std::move(id);
  toastRemaining = std::max(0.0, duration);
  toastTickAt = now;
}

void NativeWorkspaceCoordinator::dismiss() {
  // Without this a pointer still resting on the notch would dwell again and reopen the panel;
  // `tick` lifts it once the pointer has left both areas.
  suppressed = true;
  present(P::idle);
}

double NativeWorkspaceCoordinator::dwellProgress(double now) const {
  if (presentation != P::idle || suppressed || !enteredAt) return 0;
  return std::min(1.0, std::max(0.0, (now - *enteredAt) / NotchHoverTiming::dwell));
}

std::optional<P> NativeWorkspaceCoordinator::tick(bool activation, bool inside, bool available, bool blocked,
                                                  double now) {
  // Runs before the availability check, so leaving the area ends the suppression even while the
  // panel is blocked.
  if (!activation && !inside) suppressed = false;
  bool open = available && !blocked;
  bool engaged = activation && !suppressed;

  if (!open) {
    clearHoverTimes();
    // Compact and expanded are left out, so losing availability does not close a panel the user is
    // working in.
    if (presentation == P::idle || presentation == P::peek || presentation == P::toast) {
      present(P::hidden);
      return P::hidden;
    }
    return std::nullopt;
  }
  switch (presentation) {
    case P::hidden:
      present(P::idle);
      return P::idle;
    case P::compact:
    case P::expanded:
      return std::nullopt;
    case P::toast: {
      clearHoverTimes();
      // The countdown pauses while the pointer is over the panel.
      if (toastTickAt && !inside) toastRemaining -= std::max(0.0, now - *toastTickAt);
      // Advanced during the pause too; otherwise the whole time spent hovering would be subtracted
      // on the first frame after the pointer leaves.
      toastTickAt = now;
      if (!toastID || toastRemaining <= 0) {
        present(P::idle);
        return P::idle;
      }
      return std::nullopt;
    }
    case P::idle:
      if (engaged) {
        leftAt.reset();
        if (!enteredAt) enteredAt = now;
        if (now - *enteredAt >= NotchHoverTiming::dwell) {
          present(P::peek);
          return P::peek;
        }
        return std::nullopt;
      }
      clearHoverTimes();
      return std::nullopt;
    case P::peek:
      if (engaged) {
        leftAt.reset();
        if (!enteredAt) enteredAt = now;
        return std::nullopt;
      }
      if (!inside) {
        enteredAt.reset();
        if (!leftAt) leftAt = now;
        if (now - *leftAt >= NotchHoverTiming::linger) {
          present(P::idle);
          return P::idle;
        }
        return std::nullopt;
      }
      // Inside the panel but off the notch it stays open, and the linger starts from zero at the
      // next exit.
      clearHoverTimes();
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv
