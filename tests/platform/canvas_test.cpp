#include "native/platform/canvas.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PathTest, ContainsUnderBothFillRules) {
  // Two nested squares drawn the same way round: non-zero fills the hole, even-odd leaves it.
  Path p;
  p.addRect(Rect(0, 0, 10, 10));
  p.addRect(Rect(3, 3, 4, 4));
  EXPECT_TRUE(p.contains({5, 5}, FillRule::nonZero));
  EXPECT_FALSE(p.contains({5, 5}, FillRule::evenOdd));
  EXPECT_TRUE(p.contains({1, 1}, FillRule::evenOdd));
  EXPECT_FALSE(p.contains({11, 5}));
  EXPECT_FALSE(p.contains({5, -0.5}));
}

TEST(PathTest, CurvesAreFollowedNotTheirControlPolygon) {
  // A quadratic bulge from (0,0) to (10,0) through control (5,10) peaks at y = 5.
  Path p;
  p.moveTo({0, 0});
  p.quadTo({5, 10}, {10, 0});
  p.closePath();
  EXPECT_TRUE(p.contains({5, 4.9}));
  EXPECT_FALSE(p.contains({5, 5.1}));
  // An unclosed subpath still fills as if closed.
  Path open;
  open.moveTo({0, 0});
  open.lineTo({10, 0});
  open.lineTo({10, 10});
  EXPECT_TRUE(open.contains({8, 2}));
  EXPECT_FALSE(open.contains({2, 8}));
}

TEST(PathTest, ArcsRunInTheRequestedDirection) {
  Path cw;
  cw.addArc({0, 0}, 10, 90, 0, true);  // a quarter from the top to the right
  Path ccw;
  ccw.addArc({0, 0}, 10, 90, 0, false);  // three quarters the long way round
  auto end = [](const Path& p) { return p.elements().back().to; };
  EXPECT_NEAR(end(cw).x, 10, 1e-9);
  EXPECT_NEAR(end(cw).y, 0, 1e-9);
  EXPECT_EQ(cw.elements().size(), 2u);   // move + one quarter
  EXPECT_EQ(ccw.elements().size(), 4u);  // move + three quarters
  Path circle;
  circle.addArc({50, 50}, 20, 0, 360, false);
  EXPECT_TRUE(circle.contains({50, 69.5}));
  EXPECT_FALSE(circle.contains({64.5, 64.5}));  // just outside the rim on the diagonal
}

TEST(CanvasTest, FillsAndStrokesLandWhereYPointsUp) {
  Canvas c(Size{20, 10}, 2);
  ASSERT_EQ(c.pixelWidth(), 40);
  ASSERT_EQ(c.pixelHeight(), 20);
  c.clear(Color::white());
  Path lowerLeft;
  lowerLeft.addRect(Rect(0, 0, 5, 5));
  c.setFillColor(Color{1, 0, 0, 1});
  c.fill(lowerLeft);
  EXPECT_EQ(c.pixelAt({2, 2}), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(c.pixel(1, 19), (Pixel{255, 0, 0, 255}));  // bottom rows of the bitmap
  EXPECT_EQ(c.pixel(1, 0), (Pixel{255, 255, 255, 255}));

  // Half-transparent blue over white, and a transparent canvas reads back unpremultiplied.
  Canvas t(Size{4, 4});
  Path all;
  all.addRect(Rect(0, 0, 4, 4));
  t.setFillColor(Color{0, 0, 1, 0.5});
  t.fill(all);
  Pixel px = t.pixelAt({1, 1});
  EXPECT_EQ(px.blue, 255);
  EXPECT_NEAR(px.alpha, 128, 1);

  Path line;
  line.moveTo({10, 1});
  line.lineTo({10, 9});
  c.setStrokeColor(Color::black());
  c.setLineWidth(2);
  c.stroke(line);
  EXPECT_EQ(c.pixelAt({10, 5}), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(c.pixelAt({12, 5}), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(c.pixelAt({-1, 5}), Pixel{});
}

}  // namespace
}  // namespace qv
