/*
 * Drives a hover gate by hand with invented timestamps in seconds and checks what tick answers:
 * open, close or nothing. The flags passed to tick say whether the pointer is on the outline,
 * whether it is in the panel, and whether the panel is at rest. Samples on the outline build up a
 * dwell that opens a peek; once the panel is open, samples away from both build up a linger that
 * closes it. Calls must run forward in time, since the gate measures from earlier samples.
 */
#include "native/notch/notch_hover_gate.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Change = NotchHoverGate::Change;

TEST(NotchHoverGateTest, DwellOpensAtSixTenthsAndProgressRises) {
  NotchHoverGate g;
  double t0 = 1000;
  std::optional<Change> answer;
  double previous = -1;
  int opened = -1;
  // The bound of 40 samples, about 0.67 s, ends the loop if the gate stays shut; opened then keeps
  // -1 and the checks below fail.
  for (int i = 0; i <= 40 && opened < 0; ++i) {
    double now = t0 + i / 60.0;
    answer = g.tick(true, false, true, now);
    if (answer) {
      opened = i;
      break;
    }
    EXPECT_GE(g.progress(now), previous);
    EXPECT_LT(g.progress(now), 1);
    previous = g.progress(now);
  }
  EXPECT_EQ(answer, Change::open);
  EXPECT_EQ(opened, 36);  // the first sample at or after 0.6 s
  EXPECT_TRUE(g.peeking);
  EXPECT_EQ(g.progress(t0 + 1), 0);

  // Exact boundaries on a fresh gate.
  NotchHoverGate h;
  EXPECT_EQ(h.tick(true, false, true, 0), std::nullopt);  // the first sample never opens
  EXPECT_DOUBLE_EQ(h.progress(0.3), 0.5);
  EXPECT_EQ(h.tick(true, false, true, 0.59), std::nullopt);
  EXPECT_EQ(h.tick(true, false, true, 0.6), Change::open);
}

TEST(NotchHoverGateTest, LeavingRestartsTheDwell) {
  NotchHoverGate g;
  g.tick(true, false, true, 0);
  g.tick(true, false, true, 0.5);
  // Leaving at 0.55 throws away the half second gathered so far. The dwell starts again at 0.7, so
  // 1.29 is 0.59 s in and 1.3 opens.
  g.tick(false, false, true, 0.55);
  EXPECT_EQ(g.progress(0.55), 0);
  EXPECT_EQ(g.tick(true, false, true, 0.7), std::nullopt);
  EXPECT_EQ(g.tick(true, false, true, 1.29), std::nullopt);
  EXPECT_EQ(g.tick(true, false, true, 1.3), Change::open);
}

TEST(NotchHoverGateTest, SuppressHoldsUntilThePointerLeavesBoth) {
  NotchHoverGate g;
  g.tick(true, false, true, 0);
  g.suppress();
  for (double t = 0; t < 5; t += 0.5) EXPECT_EQ(g.tick(true, false, true, t), std::nullopt);
  EXPECT_EQ(g.progress(5), 0);
  // Inside the panel still counts as not away.
  g.tick(false, true, true, 5);
  EXPECT_TRUE(g.suppressed);
  g.tick(false, false, true, 5.1);
  EXPECT_FALSE(g.suppressed);
  EXPECT_EQ(g.tick(true, false, true, 6), std::nullopt);
  EXPECT_EQ(g.tick(true, false, true, 6.5), std::nullopt);
  // The new dwell began at 6, so 6.5 is 0.5 s in and 6.625 is the first sample past 0.6 s.
  EXPECT_EQ(g.tick(true, false, true, 6.625), Change::open);
}

TEST(NotchHoverGateTest, LingerClosesAPeekAfterAQuarterSecond) {
  auto peeking = [] {
    NotchHoverGate g;
    g.tick(true, false, true, 0);
    EXPECT_EQ(g.tick(true, false, true, 0.6), Change::open);
    return g;
  };
  {
    // Moving from the outline into the panel never closes it.
    NotchHoverGate g = peeking();
    EXPECT_EQ(g.tick(false, true, false, 1), std::nullopt);
    EXPECT_EQ(g.tick(false, true, false, 10), std::nullopt);
  }
  {
    NotchHoverGate g = peeking();
    EXPECT_EQ(g.tick(false, false, false, 1), std::nullopt);
    EXPECT_EQ(g.tick(false, false, false, 1.125), std::nullopt);
    EXPECT_EQ(g.tick(false, true, false, 1.125), std::nullopt);  // back before the linger ends
    EXPECT_EQ(g.tick(false, false, false, 1.25), std::nullopt);  // the linger starts afresh
    EXPECT_EQ(g.tick(false, false, false, 1.4375), std::nullopt);
    // The linger restarted at 1.25, so 1.4375 is 0.1875 s in and 1.5 is exactly a quarter second.
    // These times are exact in binary, so the boundary is hit without rounding.
    EXPECT_EQ(g.tick(false, false, false, 1.5), Change::close);
    EXPECT_FALSE(g.peeking);
  }
  {
    NotchHoverGate g = peeking();
    g.pin();
    EXPECT_FALSE(g.peeking);
    // Pinning ended the peek, so being away, even until 100, has nothing to close.
    EXPECT_EQ(g.tick(false, false, false, 1), std::nullopt);
    EXPECT_EQ(g.tick(false, false, false, 100), std::nullopt);
  }
  {
    // The owner returned the panel to rest itself: the flag clears, no close is answered.
    NotchHoverGate g = peeking();
    g.tick(false, false, false, 1);
    EXPECT_EQ(g.tick(false, false, true, 1.5), std::nullopt);
    EXPECT_FALSE(g.peeking);
    EXPECT_EQ(g.leftAt(), std::nullopt);
  }
}

}  // namespace
}  // namespace qv
