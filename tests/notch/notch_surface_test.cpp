/*
 * Checks how the notch's outline, its shadow and the web page inside it move together when the
 * surface is given a new outline. An update either applies at once or starts spring animations,
 * and it lays out the page straight away when opening but part-way through the spring when
 * shrinking. Delayed steps run when the manual clock advances, and a generation number lets a
 * newer outline cancel the older one's pending step. Queries such as webAlpha and presentedPath
 * take a time, so a test can look ahead without moving the clock. An update has to come before
 * show for there to be an outline to display.
 */
#include "native/notch/notch_surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "native/notch/notch_geometry.h"
#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_system_events.h"
#include "native/platform/headless/headless_web_view.h"
#include "native/platform/headless/headless_windows.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

// Members are built in declaration order, and that order matters: the executor needs the clock,
// the web view needs the executor, and the surface needs them all. The layout callback captures
// this rig's address, so a rig has to stay where it was built.
struct SurfaceRig {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessWindowSystem windows;
  HeadlessScreens screens;
  HeadlessSystemEvents events;
  std::shared_ptr<HeadlessWebView> web =
      std::make_shared<HeadlessWebView>(WebViewConfiguration{}, main, [](const std::string&, auto) {});
  NotchSurface surface{web, {windows, main, clock, &screens, &events}};
  int layouts = 0;
  std::optional<NotchSilhouette> laidOut;
  NotchMetrics metrics{HeadlessScreens::notchedDisplay(1)};

  SurfaceRig() {
    screens.setScreens({HeadlessScreens::notchedDisplay(1), HeadlessScreens::notchedDisplay(2, 1512)});
    surface.onLayout = [this](const NotchSilhouette& s, const NotchMetrics&) {
      ++layouts;
      laidOut = s;
    };
  }
  double now() const { return clock.uptime(); }
  NotchSilhouette closed() const { return NotchGeometry::closed(metrics); }
  NotchSilhouette flush() const { return NotchGeometry::flush(metrics, Size{460, 582}); }
  NotchSilhouette sheet() const { return NotchGeometry::sheet(metrics, Size{875, 559}); }
  // The outline's views as the panel shows them.
  template <class V>
  const V& shown() const {
    // Searches the content view's direct children by type and returns the first match. A missing
    // view throws, so a test fails with a message instead of following a null pointer.
    for (const auto& view : surface.panel().contentView()->subviews()) {
      if (const auto* found = dynamic_cast<const V*>(view.get())) return *found;
    }
    throw std::logic_error("the panel shows no such view");
  }
  const NotchShapeView& shapeView() const { return shown<NotchShapeView>(); }
  const NotchClipView& clipView() const { return shown<NotchClipView>(); }
};

TEST(NotchMotion, SpringsFollowResponseAndDamping) {
  for (bool opening : {true, false}) {
    SCOPED_TRACE(opening);
    // With a mass of 1, stiffness is (2π / response)² and damping is 4π × ratio / response.
    // Opening gives about 234.9 and 25.7; closing, with the shorter response, gives about 304.6
    // and 30.7.
    double response = opening ? 0.41 : 0.36, ratio = opening ? 0.84 : 0.88;
    NotchAnimation a = NotchMotion::spring("path", opening);
    ASSERT_TRUE(a.spring);
    EXPECT_EQ(a.keyPath, "path");
    EXPECT_DOUBLE_EQ(a.spring->mass, 1);
    EXPECT_NEAR(a.spring->stiffness, std::pow(2 * std::numbers::pi / response, 2), 1e-9);
    EXPECT_NEAR(a.spring->damping, 4 * std::numbers::pi * ratio / response, 1e-9);
    EXPECT_DOUBLE_EQ(a.duration, a.spring->settlingDuration());
    // Starts at rest, overshoots a little (under-damped), and has settled by its duration.
    EXPECT_DOUBLE_EQ(a.spring->fraction(0), 0);
    double peak = 0;
    for (double t = 0; t < a.duration; t += 0.001) peak = std::max(peak, a.spring->fraction(t));
    EXPECT_GT(peak, 1);
    // An under-damped spring overshoots by exp(-π × ratio / √(1 - ratio²)): roughly 0.8 % at a
    // ratio of 0.84 and 0.3 % at 0.88, so 2 % bounds both.
    EXPECT_LT(peak, 1.02);
    EXPECT_NEAR(a.spring->fraction(a.duration), 1, 0.001);
  }
  EXPECT_NEAR(NotchMotion::spring("path", true).duration, 0.584, 0.01);
}

TEST(NotchSurface, FirstUpdateIsImmediateAndSetsThePanel) {
  SurfaceRig rig;
  Panel& panel = rig.surface.panel();
  EXPECT_EQ(panel.level(), 27);
  EXPECT_TRUE(panel.ignoresMouseEvents());
  EXPECT_TRUE(panel.acceptsMouseMovedEvents());
  EXPECT_FALSE(panel.hasShadow());
  EXPECT_FALSE(panel.isVisible());
  // No outline has been set yet, so no point is inside.
  EXPECT_FALSE(rig.surface.contains(Point{756, 975}));

  // Animation is asked for, but with no earlier outline to move from the update applies at once,
  // as the empty animation list shows.
  rig.surface.update(rig.flush(), rig.metrics, true);
  EXPECT_EQ(panel.frame(), rig.metrics.frame);
  EXPECT_EQ(rig.surface.generation(), 1);
  EXPECT_EQ(rig.layouts, 1);
  EXPECT_TRUE(rig.shapeView().shape.animations.empty());
  EXPECT_EQ(rig.shapeView().shape.contentsScale, 2);
  EXPECT_EQ(rig.web->frame(), rig.flush().body().offsetBy(0, 0));
  EXPECT_EQ(rig.surface.webAlpha(rig.now()), 1);
  // Hidden panels hold nothing.
  EXPECT_FALSE(rig.surface.contains(Point{756, 900}));
  rig.surface.show();
  EXPECT_TRUE(rig.surface.contains(Point{756, 900}));
}

TEST(NotchSurface, SameOutlineOnlyLaysOutAndKeepsPendingCompletions) {
  SurfaceRig rig;
  rig.surface.update(rig.closed(), rig.metrics, false);
  rig.surface.show();
  rig.surface.update(rig.flush(), rig.metrics, true);  // opening: fade-in pending
  int generation = rig.surface.generation();
  // An equal outline lays out again, the third layout, but must leave the generation alone.
  // Pending completions compare against it, so a new number would cancel the fade-in and leave the
  // page invisible.
  rig.surface.update(rig.flush(), rig.metrics, true);
  EXPECT_EQ(rig.surface.generation(), generation);
  EXPECT_EQ(rig.layouts, 3);
  rig.clock.advance(0.05);
  // The alpha is asked for a minute ahead, long after the fade must have ended, without running
  // more delayed work.
  EXPECT_EQ(rig.surface.webAlpha(rig.now() + 60), 1);  // the earlier fade-in still ran
}

TEST(NotchSurface, OpeningShowsThePageAtOnceThenFadesItIn) {
  SurfaceRig rig;
  rig.surface.update(rig.closed(), rig.metrics, false);
  rig.surface.show();
  double t0 = rig.now();
  rig.surface.update(rig.flush(), rig.metrics, true);
  const NotchLayer& shape = rig.shapeView().shape;
  ASSERT_TRUE(shape.animation("morph"));
  ASSERT_TRUE(shape.animation("shadowMorph"));
  ASSERT_TRUE(rig.clipView().mask.animation("morph"));
  EXPECT_FALSE(shape.animation("shadowFade"));  // a flush tab has no shadow either
  EXPECT_NEAR(shape.animation("morph")->spring->stiffness, std::pow(2 * std::numbers::pi / 0.41, 2), 1e-9);
  // The page has its final frame and is laid out at once, invisible.
  EXPECT_EQ(rig.web->frame(), rig.flush().body());
  EXPECT_EQ(rig.layouts, 2);
  EXPECT_EQ(rig.surface.webAlpha(rig.now()), 0);
  // The outline morphs from the pill: on screen it lies between the two, then arrives.
  auto mid = shape.presentedPath(t0 + 0.1);
  ASSERT_TRUE(mid);
  EXPECT_GT(mid->width, rig.closed().width);
  EXPECT_LT(mid->height, rig.flush().height);
  EXPECT_EQ(shape.presentedPath(t0 + 1), rig.flush());
  // The fade-in waits 0.05 s. One millisecond before that the page is still fully transparent.
  rig.clock.advance(0.049);
  EXPECT_EQ(rig.surface.webAlpha(rig.now()), 0);
  rig.clock.advance(0.001);
  // The fade starts at 0.05 s and lasts 0.2 s, so it is half done at 0.15 and complete at 0.25.
  EXPECT_NEAR(rig.surface.webAlpha(t0 + 0.15), 0.5, 1e-9);
  EXPECT_EQ(rig.surface.webAlpha(t0 + 0.25), 1);
}

TEST(NotchSurface, ShrinkingWaitsForTheSpringAndALaterUpdateOvertakesIt) {
  SurfaceRig rig;
  rig.surface.update(rig.sheet(), rig.metrics, false);
  rig.surface.show();
  Rect sheetFrame = rig.web->frame();
  double t0 = rig.now();
  rig.surface.update(rig.closed(), rig.metrics, true);
  const NotchLayer& shape = rig.shapeView().shape;
  double settle = shape.animation("morph")->duration;
  EXPECT_NEAR(settle, NotchMotion::spring("path", false).duration, 1e-12);
  // The sheet casts a shadow and the closed outline does not, so this change needs a shadow fade
  // beside the morph, unlike the step from closed to flush.
  ASSERT_TRUE(shape.animation("shadowFade"));
  EXPECT_DOUBLE_EQ(shape.animation("shadowFade")->duration, 0.25);
  EXPECT_NEAR(shape.presentedShadowOpacity(t0), 0.2, 1e-6);
  EXPECT_EQ(shape.presentedShadowOpacity(t0 + 0.25), 0);
  // The page fades out on its old frame and is not laid out yet.
  EXPECT_EQ(rig.layouts, 1);
  EXPECT_EQ(rig.web->frame(), sheetFrame);
  EXPECT_EQ(rig.surface.webAlpha(t0 + 0.08), 0);
  // The page is laid out at 55 % of the spring's duration. The two advances stop 1 ms before and 1
  // ms after that moment.
  rig.clock.advance(settle * 0.55 - 0.001);
  EXPECT_EQ(rig.layouts, 1);
  rig.clock.advance(0.002);
  EXPECT_EQ(rig.layouts, 2);
  EXPECT_EQ(rig.laidOut, rig.closed());
  EXPECT_EQ(rig.web->frame(), rig.closed().body());

  // Reopening during the wait: the shrink's completion finds a newer generation.
  rig.surface.update(rig.sheet(), rig.metrics, true);
  // This shrink queues a delayed layout for the closed outline. Without the generation check it
  // would fire during the final advance and put the page back on the closed frame under the flush
  // outline.
  rig.surface.update(rig.closed(), rig.metrics, true);
  rig.surface.update(rig.flush(), rig.metrics, true);
  int layouts = rig.layouts;
  rig.clock.advance(1);
  EXPECT_EQ(rig.layouts, layouts);
  EXPECT_EQ(rig.laidOut, rig.flush());
}

TEST(NotchSurface, ImmediateWhenMotionIsReducedOrTheDisplayChanges) {
  SurfaceRig rig;
  rig.surface.update(rig.closed(), rig.metrics, false);
  rig.surface.show();
  rig.surface.update(rig.sheet(), rig.metrics, true);
  // The sheet's morph is still running at this point, so the next update has to remove animations
  // already attached as well as add none.
  rig.events.setReduceMotion(true);
  rig.surface.update(rig.flush(), rig.metrics, true);
  EXPECT_TRUE(rig.shapeView().shape.animations.empty());
  EXPECT_TRUE(rig.clipView().mask.animations.empty());
  EXPECT_EQ(rig.surface.webAlpha(rig.now()), 1);
  EXPECT_EQ(rig.web->frame(), rig.flush().body());

  rig.events.setReduceMotion(false);
  NotchMetrics second(HeadlessScreens::notchedDisplay(2, 1512));
  NotchSilhouette moved = NotchGeometry::sheet(second, Size{875, 559});
  rig.surface.update(moved, second, true);
  EXPECT_EQ(rig.surface.panel().frame(), second.frame);
  EXPECT_TRUE(rig.shapeView().shape.animations.empty());
  // The mask uses the panel's own coordinates, so its origin is 0 although the display starts at x
  // 1512.
  EXPECT_EQ(rig.clipView().mask.frame, Rect(0, 0, 1512, 982));
  // Panel coordinates start at the display's origin.
  EXPECT_EQ(rig.web->frame(), moved.body().offsetBy(-1512, 0));
}

TEST(NotchSurface, HiddenAtRestFadesTheOutlineAway) {
  SurfaceRig rig;
  rig.surface.update(rig.closed(), rig.metrics, false);
  rig.surface.show();
  NotchSilhouette hidden = rig.closed();
  hidden.hiddenAtRest = true;
  rig.surface.update(hidden, rig.metrics, true);
  const NotchLayer& shape = rig.shapeView().shape;
  ASSERT_TRUE(shape.animation("fade"));
  EXPECT_DOUBLE_EQ(shape.animation("fade")->duration, 0.18);
  EXPECT_NEAR(shape.presentedOpacity(rig.now() + 0.09), 0.5, 1e-9);
  // The layer's own value is already final while the presented one is still fading. The pointer
  // test goes by the final state, so the outline stops taking the pointer at once.
  EXPECT_EQ(shape.opacity, 0);
  EXPECT_FALSE(rig.surface.contains(Point{756, 975}));
}

TEST(NotchSurface, ClosedOutlineTakesThePointerOnlyUnderTheHousing) {
  SurfaceRig rig;
  NotchSilhouette closed = rig.closed();
  rig.surface.update(closed, rig.metrics, false);
  rig.surface.show();
  // Screen y grows upwards and the outline hangs from its top, so subtracting the height gives the
  // lower edge.
  double bottom = closed.top - closed.height;
  EXPECT_TRUE(rig.surface.contains(Point{756, bottom + 0.5}));
  // The display is 1512 wide with its centre at 756. This point, x 652, lies within the outline's
  // width but beside the housing, where menu bar items need their clicks.
  EXPECT_FALSE(rig.surface.contains(Point{756 - 94 - 10, bottom + 5}));  // over a wing
  EXPECT_FALSE(rig.surface.contains(Point{756, closed.top + 1}));

  // The panel takes mouse events exactly while the pointer is inside, set once on entry.
  Panel& panel = rig.surface.panel();
  EXPECT_FALSE(rig.surface.trackPointer(Point{100, 100}));
  EXPECT_TRUE(panel.ignoresMouseEvents());
  EXPECT_TRUE(rig.surface.trackPointer(Point{756, bottom + 5}));
  EXPECT_FALSE(panel.ignoresMouseEvents());
  EXPECT_TRUE(rig.surface.trackPointer(Point{757, bottom + 6}));
  EXPECT_FALSE(panel.ignoresMouseEvents());
  rig.surface.trackPointer(Point{100, 100});
  EXPECT_TRUE(panel.ignoresMouseEvents());
}

TEST(NotchSurface, KeyStatusComesAndGoesWithoutHidingThePanel) {
  SurfaceRig rig;
  rig.surface.update(rig.flush(), rig.metrics, false);
  rig.surface.show();
  int fronts = HeadlessWindowSystem::frontOrderings(rig.surface.panel());
  ASSERT_GT(fronts, 0) << "show orders the panel front";
  // Releasing key status that was not held must not order the panel front again, so the count
  // taken after show has to stay the same.
  rig.surface.releaseKey();
  EXPECT_EQ(HeadlessWindowSystem::frontOrderings(rig.surface.panel()), fronts);
  rig.surface.makeKey();
  EXPECT_TRUE(rig.surface.isKey());
  // Taking key status also turns mouse events on, without the pointer having entered the outline.
  EXPECT_FALSE(rig.surface.panel().ignoresMouseEvents());
  rig.surface.releaseKey();
  EXPECT_FALSE(rig.surface.isKey());
  EXPECT_TRUE(rig.surface.isVisible());
  rig.surface.makeKey();
  // Hiding while key gives up key status and mouse events together, so a hidden panel does not
  // catch clicks.
  rig.surface.hide();
  EXPECT_FALSE(rig.surface.isVisible());
  EXPECT_FALSE(rig.surface.isKey());
  EXPECT_TRUE(rig.surface.panel().ignoresMouseEvents());
}

}  // namespace
}  // namespace qv
