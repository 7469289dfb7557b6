/*
 * Advances hover as a small state machine: tick() turns an unbroken stretch over the resting
 * outline into Change::open, and one away from a peeking panel into Change::close. Timers hold the
 * caller's start times, which suppress() and pin() discard.
 */
#include "native/notch/notch_hover_gate.h"

#include <algorithm>

namespace qv {

void NotchHoverGate::suppress() {
  suppressed = true;
  enteredAt_.reset();
}

void NotchHoverGate::pin() {
  peeking = false;
  enteredAt_.reset();
  leftAt_.reset();
}

double NotchHoverGate::progress(double now) const {
  if (peeking || !enteredAt_) return 0;
  return std::min(1.0, std::max(0.0, (now - *enteredAt_) / NotchHoverTiming::dwell));
}

std::optional<NotchHoverGate::Change> NotchHoverGate::tick(bool over, bool inside, bool closed, double now) {
  bool away = !over && !inside;
  // Must run before the closed branch, so leaving and coming back can start a new dwell.
  if (away) suppressed = false;
  if (closed) {
    peeking = false;
    leftAt_.reset();
    if (over && !suppressed) {
      if (!enteredAt_) enteredAt_ = now;
      if (now - *enteredAt_ >= NotchHoverTiming::dwell) {
        enteredAt_.reset();
        peeking = true;
        return Change::open;
      }
      return std::nullopt;
    }
    enteredAt_.reset();
    return std::nullopt;
  }
  enteredAt_.reset();
  if (peeking && away) {
    if (!leftAt_) leftAt_ = now;
    if (now - *leftAt_ >= NotchHoverTiming::linger) {
      leftAt_.reset();
      peeking = false;
      return Change::close;
    }
    return std::nullopt;
  }
  // Returning before the linger ends restarts the count; a pinned panel never starts one.
  leftAt_.reset();
  return std::nullopt;
}

}  // namespace qv
