#pragma once
// When a resting notch opens by dwelling on it, and when a panel opened that way closes
// after the pointer leaves. Pure: the caller passes pointer facts and its own time.

#include <optional>

namespace qv {

namespace NotchHoverTiming {
// Time over the resting outline before it opens.
inline constexpr double dwell = 0.6;
// Time away from a peeking panel before it closes.
inline constexpr double linger = 0.25;
}  // namespace NotchHoverTiming

class NotchHoverGate {
 public:
  enum class Change { open, close };

  // The panel is open because of hover, so leaving closes it.
  bool peeking = false;
  // Hover may not open the panel until the pointer has left both outline and panel.
  bool suppressed = false;

  // After an explicit close, so a pointer still on the notch does not reopen it at once.
  void suppress();
  // After an explicit open, or once the user works in a peeking panel: leaving no longer closes it.
  void pin();
  // Dwell progress in 0...1, for the dwell ring.
  double progress(double now) const;
  // One sample. over: the pointer is in the resting outline's hover rectangle; inside: it is
  // inside the panel's current outline; closed: the panel shows its resting outline.
  std::optional<Change> tick(bool over, bool inside, bool closed, double now);

  std::optional<double> enteredAt() const { return enteredAt_; }
  std::optional<double> leftAt() const { return leftAt_; }

 private:
  std::optional<double> enteredAt_;
  std::optional<double> leftAt_;
};

}  // namespace qv
