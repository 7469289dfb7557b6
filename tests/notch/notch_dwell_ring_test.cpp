#include "native/notch/notch_dwell_ring.h"

#include <gtest/gtest.h>

#include "native/platform/headless/headless_windows.h"

namespace qv {
namespace {

TEST(NotchDwellRingTest, ShownOnlyBetweenTheThresholds) {
  HeadlessWindowSystem windows;
  NotchDwellRing ring(windows);
  ring.update(0.05, {500, 500}, Color::systemBlue());
  EXPECT_EQ(ring.panel(), nullptr);  // nothing made for a ring that is not shown
  ring.update(0.3, {500, 500}, Color::systemBlue());
  ASSERT_NE(ring.panel(), nullptr);
  Panel* panel = ring.panel();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->frame(), Rect(512, 466, 24, 24));
  EXPECT_EQ(panel->level(), 28);
  EXPECT_TRUE(panel->ignoresMouseEvents());
  EXPECT_FALSE(panel->hidesOnDeactivate());
  EXPECT_FALSE(panel->isKeyWindow());

  for (double p : {0.12, 1.0}) {
    ring.update(0.5, {0, 0}, Color::systemBlue());
    ring.update(p, {0, 0}, Color::systemBlue());
    EXPECT_FALSE(panel->isVisible()) << p;
  }
  ring.update(0.5, {100, 200}, Color{1, 0, 0, 1});
  EXPECT_EQ(ring.panel(), panel);  // made once
  EXPECT_EQ(panel->frame().origin, (Point{112, 166}));
  EXPECT_EQ(ring.ring()->progress(), 0.5);
}

TEST(NotchDwellRingTest, HalfRingDrawsClockwiseFromTheTop) {
  HeadlessWindowSystem windows;
  NotchDwellRing ring(windows);
  ring.update(0.5, {0, 0}, Color{1, 0, 0, 1});
  Canvas c = ring.render(2);
  ASSERT_EQ(c.pixelWidth(), 48);
  // Radius 9 around (12, 12): the right half carries the red arc, the left half only the track.
  Pixel right = c.pixelAt({21, 12});
  Pixel left = c.pixelAt({3, 12});
  EXPECT_GT(right.red, 200);
  EXPECT_LT(right.green, 60);
  EXPECT_EQ(right.alpha, 255);
  EXPECT_LT(left.red, 255);
  EXPECT_GT(left.alpha, 0);
  EXPECT_GT(left.green, 100);  // the white inner line over the dark track
  EXPECT_NEAR(left.red, left.green, 2);
  // Top and bottom of the ring hold the arc's ends; the centre stays clear.
  EXPECT_GT(c.pixelAt({12, 21}).red, 200);
  EXPECT_EQ(c.pixelAt({12, 12}).alpha, 0);
  EXPECT_EQ(c.pixelAt({1, 1}).alpha, 0);
}

}  // namespace
}  // namespace qv
