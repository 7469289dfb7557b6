#include "native/remote/share_commands/screen_rate_limiter.h"

#include <gtest/gtest.h>

namespace qv {

// The limiter's test peer: the admitted messages that still count.
struct ScreenRateLimiterTestAccess {
  static size_t counted(const ScreenRateLimiter& l) { return l.stamps_.size(); }
};
namespace {

TEST(ScreenRateLimiter, Boundary) {
  ScreenRateLimiter limiter;
  const double t = 1000;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(limiter.allow(t)) << i;
  EXPECT_FALSE(limiter.allow(t));
  EXPECT_FALSE(limiter.allow(t + 0.5));  // a refusal does not extend the wait
  EXPECT_FALSE(limiter.allow(t + 0.999));
  EXPECT_TRUE(limiter.allow(t + 1.0));  // exactly one second old no longer counts
  EXPECT_EQ(ScreenRateLimiterTestAccess::counted(limiter), 1u);
}

TEST(ScreenRateLimiter, SlidingWindowHoldsTheLimit) {
  ScreenRateLimiter limiter;
  std::vector<double> admitted;
  // 250 a second for ten seconds, on exact multiples of 4 ms.
  for (int i = 0; i < 2500; ++i) {
    double now = i * 4 / 1000.0;
    if (limiter.allow(now)) admitted.push_back(now);
  }
  EXPECT_NEAR(static_cast<double>(admitted.size()) / 10.0, 200, 20);
  for (size_t i = 200; i < admitted.size(); ++i) EXPECT_GE(admitted[i] - admitted[i - 200], 1.0) << i;
}

TEST(ScreenRateLimiter, ZeroLimitRefusesAll) {
  ScreenRateLimiter limiter(0);
  EXPECT_FALSE(limiter.allow(0));
  EXPECT_FALSE(limiter.allow(100));
}

}  // namespace
}  // namespace qv
