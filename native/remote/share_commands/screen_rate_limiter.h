#pragma once
// Admits at most `limit` phone input messages in any sliding second.
//
// `now` is monotonic seconds (Clock::uptime()). On a wall clock a step back would keep the
// old stamps counting and freeze input, and a step forward would drop them and let a
// second burst through; a monotonic clock does neither.

#include <cstdint>
#include <deque>

#include "native/remote/share_commands/screen_wire.h"

namespace qv {

class ScreenRateLimiter {
 public:
  explicit ScreenRateLimiter(int64_t limit = ScreenWire::inputPerSecond) : limit_(limit) {}

  // True, and the message counts, when fewer than `limit` admitted messages lie within
  // (now - 1 s, now].
  bool allow(double now);

 private:
  friend struct ScreenRateLimiterTestAccess;

  int64_t limit_;
  std::deque<double> stamps_;  // admitted messages that still count, oldest first
};

}  // namespace qv
