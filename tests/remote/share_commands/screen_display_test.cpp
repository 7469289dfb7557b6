/*
 * Checks how a display is described in JSON and how its bounds are turned into pointer positions,
 * flipped rectangles and capture sizes. The expected values pin down rounding, clamping and the
 * treatment of bounds that are empty, negative, huge or not a number. Each geometry call gets its
 * bounds as an argument, so the cases are independent of one another.
 */
#include "native/remote/share_commands/screen_display.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

TEST(ScreenDisplay, Json) {
  ScreenDisplay d{69732800, "Studio Display", Rect(0, 0, 1512.5, 981.4), 2, true};
  EXPECT_EQ(d.idText(), "69732800");
  // Sizes round to the nearest whole number: 1512.5 becomes 1513 and 981.4 becomes 981.
  EXPECT_EQ(d.json(),
            Json::parse(R"({"id":"69732800","name":"Studio Display","w":1513,"h":981,"scale":2.0,"main":true})"));
  EXPECT_TRUE(d.json()["id"].is_string());
  // JSON numbers compare by value, so 1513.0 would pass the comparison above; the integer type
  // needs its own check.
  EXPECT_TRUE(d.json()["w"].is_number_integer());

  EXPECT_EQ((ScreenDisplay{1, "", Rect(10, 10, -1511.4, 900), 1, false}.json()["w"]), 1511);  // standardised
  // The largest unsigned 32-bit id; going through a signed 32-bit type would print -1.
  EXPECT_EQ((ScreenDisplay{4294967295u, "", Rect(), 1, false}.idText()), "4294967295");

  // Names are cut after the 64th user-perceived character, never inside one.
  EXPECT_EQ((ScreenDisplay{1, std::string(70, 'a'), Rect(), 1, false}.json()["name"]), std::string(64, 'a'));
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "e\xCC\x81";  // e + combining acute
  // Each character here is three bytes, so 64 of them keep 192 bytes.
  EXPECT_EQ((ScreenDisplay{1, accented, Rect(), 1, false}.json()["name"]), accented.substr(0, 64 * 3));
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
  std::string emoji;
  // One cluster more than the limit, each made of five code points in 18 bytes.
  for (int i = 0; i < 65; ++i) emoji += family;
  EXPECT_EQ((ScreenDisplay{1, emoji, Rect(), 1, false}.json()["name"]), emoji.substr(0, 64 * family.size()));

  // Not-a-number or huge bounds must not reach an undefined conversion.
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ((ScreenDisplay{1, "", Rect(0, 0, 1e300, nan), 1, false}.json()["w"]), INT64_MAX);
}

TEST(ScreenGeometry, Point) {
  struct Case {
    double x, y;
    Rect bounds;
    Point expected;
  };
  // A fraction is scaled by the size, added to the origin and held within the display, whose last
  // pixel is one short of its far edge. For x = 1 on the first display, -1440 + 1440 = 0 lies
  // outside, so the result is -1. Fractions outside 0 to 1 end at the nearest edge.
  const Case cases[] = {
      {0, 0, Rect(-1440, 0, 1440, 900), {-1440, 0}},      {1, 1, Rect(-1440, 0, 1440, 900), {-1, 899}},
      {0.5, 0.5, Rect(0, 0, 1920, 1080), {960, 540}},     {-3, 7, Rect(0, 0, 1920, 1080), {0, 1079}},
      {7, -3, Rect(1920, -200, 1280, 800), {3199, -200}}, {0.25, 0.75, Rect(100, 50, 400, 200), {200, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenGeometry::point(c.x, c.y, c.bounds), c.expected) << c.x << "," << c.y;
}

TEST(ScreenGeometry, GlobalRect) {
  // Only y changes, measured from the opposite edge: 900 - 0 - 40 = 860.
  EXPECT_EQ(ScreenGeometry::globalRect(Rect(0, 0, 200, 40), 900), Rect(0, 860, 200, 40));
  EXPECT_EQ(ScreenGeometry::globalRect(Rect(100, 900, 300, 50), 900), Rect(100, -50, 300, 50));  // above the primary
}

TEST(ScreenGeometry, CaptureSize) {
  struct Case {
    Rect bounds;
    double scale;
    int64_t maxWidth;
    ScreenCaptureSize expected;
  };
  double nan = std::numeric_limits<double>::quiet_NaN();
  // Bounds are multiplied by the scale, shrunk to the maximum width in proportion, then made even.
  // In the first row 1512 × 2 = 3024 is cut to 1920, and the height 1246.98 rounds to 1247 and
  // drops to 1246. A scale below 1 counts as 1, small displays are not enlarged, and unusable
  // bounds give 2 by 2.
  const Case cases[] = {
      {Rect(0, 0, 1512, 982), 2, 1920, {1920, 1246}},  {Rect(0, 0, 1920, 1080), 1, 2560, {1920, 1080}},
      {Rect(0, 0, 2560, 1440), 1, 640, {640, 360}},    {Rect(0, 0, 1001, 601), 1, 2560, {1000, 600}},
      {Rect(0, 0, 1000, 500), 0.5, 2560, {1000, 500}}, {Rect(0, 0, 1, 1), 1, 2560, {2, 2}},
      {Rect(0, 0, 3000, 1000), 1, 1921, {1920, 640}},  {Rect(), 1, 1920, {2, 2}},
      {Rect(0, 0, 1920, 0), 1, 1920, {2, 2}},          {Rect(0, 0, nan, 900), 1, 1920, {2, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenGeometry::captureSize(c.bounds, c.scale, c.maxWidth), c.expected)
        << c.bounds.width() << "x" << c.bounds.height();
  EXPECT_EQ(ScreenGeometry::even(1247), 1246);
  EXPECT_EQ(ScreenGeometry::even(1246.5), 1246);  // 1247 rounded, then made even
  EXPECT_EQ(ScreenGeometry::even(nan), 2);
  // INT64_MAX is odd, so the clamped value still has to drop by one.
  EXPECT_EQ(ScreenGeometry::even(1e300), INT64_MAX - 1);
}

}  // namespace
}  // namespace qv
