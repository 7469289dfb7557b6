/*
 * Drops stamps a second or more old, then admits while fewer than the limit remain; refusals leave
 * no stamp.
 */
#include "native/remote/share_commands/screen_rate_limiter.h"

namespace qv {

bool ScreenRateLimiter::allow(double now) {
  while (!stamps_.empty() && !(stamps_.front() > now - 1.0)) stamps_.pop_front();
  if (static_cast<int64_t>(stamps_.size()) < limit_) {
    stamps_.push_back(now);
    return true;
  }
  return false;
}

}  // namespace qv
