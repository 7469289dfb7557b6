#include "native/notch/notch_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/base/json.h"

namespace qv {
namespace {

using Kind = NotchSilhouette::Kind;

// 1512 × 982 with a camera housing between x 654 and 858 and a 37-point menu bar.
NotchMetrics notched() {
  return NotchMetrics(Rect(0, 0, 1512, 982), Rect(0, 0, 1512, 945), 32, Rect(0, 945, 654, 37), Rect(858, 945, 654, 37));
}
// 1440 × 900 without a housing, 24-point menu bar.
NotchMetrics plain() {
  return NotchMetrics(Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 876), 0, std::nullopt, std::nullopt);
}
// The same with the menu bar hidden.
NotchMetrics plainHidden() {
  return NotchMetrics(Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 900), 0, std::nullopt, std::nullopt);
}

TEST(NotchMetricsTest, DisplayFacts) {
  struct Case {
    const char* name;
    NotchMetrics m;
    bool hasNotch;
    double notchWidth, band;
    bool reserved;
  } cases[] = {
      {"notched", notched(), true, 204, 37, true},
      {"aux areas 100 apart",
       NotchMetrics(Rect(0, 0, 1512, 982), Rect(0, 0, 1512, 945), 32, Rect(0, 945, 700, 37), Rect(800, 945, 712, 37)),
       true, 160, 37, true},
      {"notched, no aux areas",
       NotchMetrics(Rect(0, 0, 1512, 982), Rect(0, 0, 1512, 945), 32, std::nullopt, std::nullopt), true, 190, 37, true},
      {"safe top beats menu bar",
       NotchMetrics(Rect(0, 0, 1512, 982), Rect(0, 0, 1512, 960), 38, std::nullopt, std::nullopt), true, 190, 38, true},
      {"plain", plain(), false, 190, 24, true},
      {"plain, menu bar hidden", plainHidden(), false, 190, 24, false},
      {"aux areas without a housing",
       NotchMetrics(Rect(0, 0, 1440, 900), Rect(0, 0, 1440, 876), 0, Rect(0, 876, 600, 24), Rect(700, 876, 740, 24)),
       false, 190, 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.hasNotch, c.hasNotch);
    EXPECT_EQ(c.m.notchWidth, c.notchWidth);
    EXPECT_EQ(c.m.band, c.band);
    EXPECT_EQ(c.m.menuBarReserved, c.reserved);
  }

  ScreenInfo s;
  s.frame = Rect(0, 0, 1512, 982);
  s.visibleFrame = Rect(0, 0, 1512, 945);
  s.safeAreaTop = 32;
  s.auxiliaryTopLeftArea = Rect(0, 945, 654, 37);
  s.auxiliaryTopRightArea = Rect(858, 945, 654, 37);
  EXPECT_EQ(NotchMetrics(s), notched());
}

TEST(NotchGeometryTest, ClosedOutlines) {
  struct Case {
    const char* name;
    NotchSilhouette got;
    NotchSilhouette want;
  } cases[] = {
      {"notched, default wing",
       NotchGeometry::closed(notched()),
       {Kind::closed, 982, 756, 275, 10, 756, 275, 37, 10, 0, 0, 17, 35.5, false}},
      {"wing -5 counts as 0",
       NotchGeometry::closed(notched(), -5),
       {Kind::closed, 982, 756, 204, 10, 756, 204, 37, 10, 0, 0, 17, 0, false}},
      {"wing cut at the display width",
       NotchGeometry::closed(notched(), 1000),
       {Kind::closed, 982, 756, 1512, 10, 756, 1512, 37, 10, 0, 0, 17, 654, false}},
      {"plain: the thin bar",
       NotchGeometry::closed(plain()),
       {Kind::closed, 900, 720, 120, 0, 720, 120, 5, 0, 0, 0, 2.5, 0, false}},
      {"plain, menu bar hidden",
       NotchGeometry::closed(plainHidden()),
       {Kind::closed, 900, 720, 190, 0, 720, 190, 24, 0, 0, 0, 12.48, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // A notched display whose menu bar is hidden keeps the housing's size, drawn, without ears.
  NotchMetrics m(Rect(0, 0, 1512, 982), Rect(0, 0, 1512, 982), 32, Rect(0, 945, 654, 37), Rect(858, 945, 654, 37));
  NotchSilhouette s = NotchGeometry::closed(m);
  EXPECT_EQ(s.width, 204);
  EXPECT_EQ(s.ear, 0);
  EXPECT_EQ(s.junction, 0);
  EXPECT_FALSE(s.hiddenAtRest);
}

TEST(NotchGeometryTest, FlushAndSheet) {
  // The floors win over a tiny request.
  EXPECT_EQ(NotchGeometry::flush(notched(), {100, 10}),
            (NotchSilhouette{Kind::flush, 982, 756, 224, 10, 756, 224, 37, 10, 0, 0, 18}));
  EXPECT_EQ(NotchGeometry::flush(notched(), {440, 37 + 445}).height, 482);
  // Height capped 12 points above the bottom of the visible area.
  EXPECT_EQ(NotchGeometry::flush(notched(), {440, 5000}).height, 970);
  // Width bound by the nearer side of the visible area (Dock on the left, 300 wide).
  NotchMetrics dockLeft(Rect(0, 0, 1512, 982), Rect(300, 0, 1212, 945), 32, Rect(0, 945, 654, 37),
                        Rect(858, 945, 654, 37));
  EXPECT_EQ(NotchGeometry::flush(dockLeft, {2000, 400}).width, 2 * (456 - 12));

  NotchSilhouette sheet = NotchGeometry::sheet(notched(), {875, 559});
  EXPECT_EQ(sheet, (NotchSilhouette{Kind::sheet, 982, 756, 206, 37, 756.5, 875, 596, 10, 14, 25.5, 25.5}));

  struct Case {
    const char* name;
    Rect visible;
    Size size;
    double width, bodyX;
  } cases[] = {
      // Visible area narrower than notch width + 127: the cap wins over the floor.
      {"narrow visible area", Rect(606, 0, 300, 945), {875, 559}, 276, 756},
      {"tiny request gets the floor", Rect(0, 0, 1512, 945), {10, 10}, 307, 756.5},
      // Dock on the right: the body moves left to stay 12 points inside, left edge 213.3 rounds to 213.
      {"dock on the right", Rect(0, 0, 1100.3, 945), {875, 559}, 875, 650.5},
      // Far enough that the sideways reach limits the move; the edge 122.5 rounds away from zero.
      {"reach limits the move", Rect(0, 0, 800, 945), {875, 559}, 776, 511},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotchMetrics m(Rect(0, 0, 1512, 982), c.visible, 32, Rect(0, 945, 654, 37), Rect(858, 945, 654, 37));
    NotchSilhouette s = NotchGeometry::sheet(m, c.size);
    EXPECT_DOUBLE_EQ(s.width, c.width);
    EXPECT_DOUBLE_EQ(s.bodyX, c.bodyX);
    EXPECT_EQ(s.stemX, 756);
    EXPECT_EQ(s.body().minX(), std::round(s.body().minX()));
  }
}

TEST(NotchSilhouetteTest, HoverRectangles) {
  EXPECT_EQ(NotchGeometry::closed(notched()).hoverRect(), Rect(606.5, 944, 299, 39));
  EXPECT_EQ(NotchGeometry::closed(plain()).hoverRect(), Rect(656, 890, 128, 11));
  EXPECT_EQ(NotchGeometry::closed(plainHidden()).hoverRect(), Rect());
  // A sheet hovers over its stem only.
  EXPECT_EQ(NotchGeometry::sheet(notched(), {875, 559}).hoverRect(), Rect(641, 944, 230, 39));
  EXPECT_EQ(NotchGeometry::flush(notched(), {100, 10}).hoverRect(), Rect(632, 944, 248, 39));
}

TEST(NotchSilhouetteTest, PathFollowsTheOutline) {
  NotchSilhouette s = NotchGeometry::closed(notched());
  Path p = s.path();
  const auto& e = p.elements();
  ASSERT_EQ(e.size(), 17u);
  using Op = Path::Op;
  const Op ops[] = {Op::move, Op::quad, Op::line, Op::quad, Op::line, Op::quad, Op::line, Op::quad, Op::line,
                    Op::quad, Op::line, Op::quad, Op::line, Op::quad, Op::line, Op::quad, Op::close};
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].op, ops[i]) << i;
  // Left ear from the top edge down the stem side; lower-left corner; right ear back up.
  EXPECT_EQ(e[0].to, (Point{608.5, 982}));
  EXPECT_EQ(e[1].to, (Point{618.5, 972}));
  EXPECT_EQ(e[1].control1, (Point{618.5, 982}));
  EXPECT_EQ(e[7].to, (Point{635.5, 945}));
  EXPECT_EQ(e[7].control1, (Point{618.5, 945}));
  EXPECT_EQ(e[15].to, (Point{903.5, 982}));
  // In panel coordinates the same outline moves with the origin.
  Path local = s.path(Point{0, 100});
  EXPECT_EQ(local.elements()[0].to, (Point{608.5, 882}));

  // A sheet: stem, fillets, shoulders.
  Path sp = NotchGeometry::sheet(notched(), {875, 559}).path();
  EXPECT_EQ(sp.elements()[3].to, (Point{653 - 14, 945}));    // left fillet ends on the body's top edge
  EXPECT_EQ(sp.elements()[5].to, (Point{319, 945 - 25.5}));  // left shoulder

  // Degenerate radii are clamped: zero height draws 1 deep, an oversized radius is half the width.
  NotchSilhouette flat{Kind::flush, 100, 50, 20, 0, 50, 20, 0, 0, 0, 0, 50};
  EXPECT_EQ(flat.path().controlPointBounds().minY(), 99);
  NotchSilhouette round{Kind::flush, 100, 50, 20, 0, 50, 20, 100, 0, 0, 0, 50};
  EXPECT_EQ(round.path().elements()[7].to, (Point{50, 0}));  // lower-left corner ends at the middle
}

TEST(NotchSilhouetteTest, HitTestOnAndJustOffTheOutline) {
  NotchSilhouette closed = NotchGeometry::closed(notched());
  NotchSilhouette sheet = NotchGeometry::sheet(notched(), {875, 559});
  struct Case {
    const char* name;
    const NotchSilhouette& s;
    Point p;
    bool inside;
  } cases[] = {
      {"centre", closed, {756, 960}, true},
      {"1 above the top, within slop", closed, {756, 983}, false},
      {"exactly at the top", closed, {756, 982}, true},
      {"1.5 left of the straight side", closed, {617, 960}, true},
      {"2.5 left of the straight side", closed, {616, 960}, false},
      {"1.5 below the bottom", closed, {756, 943.5}, true},
      {"2.5 below the bottom", closed, {756, 942.5}, false},
      {"inside the left ear's flare", closed, {615, 981.5}, true},
      {"under the left ear's curve", closed, {610, 979}, false},
      {"outside the rounded corner", closed, {619.5, 946}, false},
      {"sheet body", sheet, {400, 600}, true},
      {"sheet beside the stem, above the body", sheet, {500, 970}, false},
      {"sheet just right of the stem", sheet, {860.5, 970}, true},
      {"sheet below the body", sheet, {756, 982 - 596 - 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.contains(c.p), c.inside);
  }
  EXPECT_FALSE(closed.contains({617, 960}, 0));
}

TEST(NotchSilhouetteTest, KindsAndPayload) {
  EXPECT_EQ(NotchSilhouette::kindFromRawValue("sheet"), Kind::sheet);
  EXPECT_EQ(NotchSilhouette::kindFromRawValue("Sheet"), std::nullopt);
  EXPECT_EQ(NotchSilhouette::kindFromRawValue(""), std::nullopt);

  Json p = NotchGeometry::payload(NotchGeometry::closed(notched()), notched());
  EXPECT_EQ(p, Json::parse(R"({"shape":"closed","width":275.0,"height":37.0,"wing":35.5,"ear":10.0,
      "stemWidth":275.0,"band":37.0,"physicalTopInset":37.0,"notchWidth":204.0,"hasNotch":true})"));
  EXPECT_TRUE(p["hasNotch"].is_boolean());
  EXPECT_EQ(NotchGeometry::sheet(notched(), {875, 559}).payload().size(), 6u);
}

}  // namespace
}  // namespace qv
