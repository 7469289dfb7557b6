/*
 * Checks how far the notch may widen beside the display's housing before it meets menu bar items.
 * The first test feeds spans straight into clearWing; the others go through wing, which gathers
 * spans from status item windows and from the frontmost application's menus and hands back the
 * desired width when nothing limits it. The fixture supplies headless screens, windows,
 * accessibility and workspace plus a manual clock, so a test changes one of them and asks again.
 * Request counters show when a source was read and when a cached answer served.
 */
#include "native/notch/notch_menu_bar_probe.h"

#include <gtest/gtest.h>

#include "native/platform/headless/headless_accessibility.h"
#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_window_list.h"
#include "native/platform/headless/headless_workspace.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

using Span = NotchMenuBarProbe::Span;

// The wing is the gap to the nearest item less 14 points, held between 0 and the desired width. An
// item ending at 570 leaves 600 - 570 - 14 = 16; one ending at 590 gives -4, so 0; one ending at
// 550 gives 36, cut to 35.5.
TEST(NotchMenuBarProbeTest, ClearWingAgainstItemsBesideTheHousing) {
  // Housing from x 600 to 800, desired 35.5.
  struct Case {
    const char* name;
    std::vector<Span> spans;
    double wing;
  } cases[] = {
      {"nothing in the way", {}, 35.5},
      {"left item 14+16 away", {{520, 570}}, 16},
      {"left item too close", {{500, 590}}, 0},
      {"item over the housing is ignored", {{700, 760}}, 35.5},
      {"right item", {{830, 900}}, 16},
      {"far items leave the full wing", {{100, 550}, {850, 1000}}, 35.5},
      {"nearest side decides", {{520, 570}, {820, 900}}, 6},
      {"touching the housing's edge within a point counts as beside it", {{560, 601}}, 0},
      {"overlapping the left edge is ignored", {{590, 610}}, 35.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(NotchMenuBarProbe::clearWing(600, 800, 35.5, c.spans), c.wing);
  }
}

class ProbeFixture : public ::testing::Test {
 protected:
  static constexpr int32_t ownPid = 100;
  static constexpr int32_t appPid = 500;

  ProbeFixture() {
    // Primary: 1400 × 900 with a 200-wide housing centred at x 700 (600...800), 37-point bar.
    ScreenInfo primary;
    primary.displayID = 1;
    primary.frame = Rect(0, 0, 1400, 900);
    primary.visibleFrame = Rect(0, 0, 1400, 863);
    primary.safeAreaTop = 32;
    primary.auxiliaryTopLeftArea = Rect(0, 863, 600, 37);
    primary.auxiliaryTopRightArea = Rect(800, 863, 600, 37);
    // This display is 180 points taller than the primary and shares its bottom edge, so its top is
    // at 900 - 1080 = -180 in window-list coordinates, where y runs down from the primary's top.
    ScreenInfo second = HeadlessScreens::plainDisplay(2, Rect(1400, 0, 1920, 1080));
    screens.setScreens({primary, second});
    metrics = NotchMetrics(primary);
    probe = std::make_unique<NotchMenuBarProbe>(
        NotchMenuBarProbe::Services{&screens, &windows, &ax, clock, &workspace, ownPid});
  }

  // By default the window touches the primary display's top and is 24 points high, well inside the
  // 37-point bar.
  static WindowListEntry status(double x, double width, double y = 0, double height = 24) {
    WindowListEntry w;
    w.layer = WindowLevel::statusBar;
    w.bounds = Rect(x, y, width, height);
    return w;
  }

  // The frontmost application's menu bar with items at these spans (accessibility y = 0).
  void menus(int32_t pid, std::vector<Span> items) {
    AXElement app = ax.applicationElement(pid);
    AXElement bar = ax.makeElement(pid);
    std::vector<AXElement> children;
    for (const auto& s : items) {
      AXElement item = ax.makeElement(pid);
      ax.put(item, AXAttribute::position, AXValue(Point{s.left, 0}));
      ax.put(item, AXAttribute::size, AXValue(Size{s.right - s.left, 24}));
      children.push_back(item);
    }
    ax.setChildren(bar, children);
    ax.put(app, AXAttribute::menuBar, AXValue(bar));
  }

  void front(int pid) {
    RunningApplication app;
    app.pid = pid;
    workspace.setFrontmost(app);
  }

  HeadlessScreens screens;
  HeadlessWindowList windows;
  HeadlessAccessibility ax;
  ManualClock clock;
  HeadlessWorkspace workspace;
  NotchMetrics metrics;
  // Declared last so that it is destroyed first, before the fakes whose addresses it was given.
  std::unique_ptr<NotchMenuBarProbe> probe;
};

TEST_F(ProbeFixture, DisplaysWithoutAHousingOrMenuBarKeepTheDesiredWing) {
  windows.setWindows({status(560, 20)});
  EXPECT_EQ(probe->wing(NotchMetrics(screens.screens()[1]), 35.5), 35.5);
  // The visible frame equals the whole frame, which leaves no band for a menu bar although the
  // housing is there.
  NotchMetrics hiddenBar(Rect(0, 0, 1400, 900), Rect(0, 0, 1400, 900), 32, Rect(0, 863, 600, 37),
                         Rect(800, 863, 600, 37));
  EXPECT_EQ(probe->wing(hiddenBar, 35.5), 35.5);
  // Neither call reached the window list: displays like these are answered before the list is
  // read.
  EXPECT_EQ(windows.reads(), 0);
  EXPECT_EQ(probe->wing(metrics, 35.5), 6);  // 600 - 580 - 14
}

TEST_F(ProbeFixture, StatusItemsThatCount) {
  WindowListEntry noBounds = status(820, 10);
  noBounds.bounds.reset();
  WindowListEntry otherLayer = status(820, 10);
  otherLayer.layer = 24;
  // The limits sit next to each other: a width of 400 is out and 399 in, a height of 37 + 2 = 39
  // is in and 40 out, and a top 2 points down is in and 3 out.
  struct Case {
    const char* name;
    WindowListEntry w;
    bool counts;
  } cases[] = {
      {"plain status item", status(830, 20), true},
      {"400 wide", status(830, 400), false},
      {"399 wide", status(830, 399), true},
      {"band + 2 high", status(830, 20, 0, 39), true},
      {"band + 3 high", status(830, 20, 0, 40), false},
      {"top 2 below the display's top", status(830, 20, 2), true},
      {"top 3 below the display's top", status(830, 20, 3), false},
      {"on the other display", status(1500, 20), false},
      {"other layer", otherLayer, false},
      {"bounds incomplete", noBounds, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows.setWindows({c.w});
    // A counted item starts at 830 whatever its width, so it leaves 830 - 800 - 14 = 16; an
    // ignored one leaves the desired 35.5.
    EXPECT_EQ(probe->wing(metrics, 35.5), c.counts ? 16 : 35.5);
  }
  // A status item on the second display is found at its own top in window-list coordinates.
  windows.setWindows({status(1500, 20, 900 - 1080)});
  EXPECT_EQ(probe->statusItemSpans(NotchMetrics(screens.screens()[1])), (std::vector<Span>{{1500, 1520}}));

  // With an unreadable window list, and further down with no screens at all, the probe falls back
  // to the desired wing instead of narrowing it.
  windows.setUnreadable(true);
  EXPECT_EQ(probe->wing(metrics, 35.5), 35.5);
  windows.setUnreadable(false);
  screens.setScreens({});
  windows.setWindows({status(830, 20)});
  EXPECT_EQ(probe->wing(metrics, 35.5), 35.5);
}

TEST_F(ProbeFixture, MenusOfTheFrontmostApplicationAreCachedForTwoSeconds) {
  // The two applications differ in where their last menu ends, 560 against 578, so the wing of 26
  // or 8 tells whose menus were used.
  menus(appPid, {{10, 60}, {60, 560}});
  menus(600, {{10, 60}, {60, 578}});
  front(appPid);
  EXPECT_EQ(probe->wing(metrics, 35.5), 26);  // 600 - 560 - 14
  size_t reads = ax.requestCount();
  ASSERT_TRUE(probe->cache());
  EXPECT_EQ(probe->cache()->pid, appPid);

  // Same application and display within 2 s: no accessibility reads.
  clock.advance(1.5);
  EXPECT_EQ(probe->wing(metrics, 35.5), 26);
  EXPECT_EQ(ax.requestCount(), reads);
  // Status items are measured on every call.
  windows.setWindows({status(830, 20)});
  EXPECT_EQ(probe->wing(metrics, 35.5), 16);
  windows.setWindows({});

  // After 2 s the menus are read again.
  clock.advance(0.5);
  // The clock now stands exactly 2 s past the first read, so a cached answer has expired at 2 s,
  // not just after it.
  EXPECT_EQ(probe->wing(metrics, 35.5), 26);
  EXPECT_GT(ax.requestCount(), reads);
  reads = ax.requestCount();

  // Another application: read at once.
  front(600);
  EXPECT_EQ(probe->wing(metrics, 35.5), 8);
  EXPECT_GT(ax.requestCount(), reads);
  reads = ax.requestCount();

  // Another display frame: read again.
  NotchMetrics moved = metrics;
  // One point of extra height is enough to make the cached menus stale. Just the number of reads
  // is checked here, not the wing.
  moved.frame = Rect(0, 0, 1400, 901);
  probe->wing(moved, 35.5);
  EXPECT_GT(ax.requestCount(), reads);
}

TEST_F(ProbeFixture, MenusAreSkippedWhenTheyCannotOrNeedNotBeRead) {
  // Both menus would narrow the wing if read, to 6 and to 0, so an answer of 35.5 shows they were
  // left alone.
  menus(appPid, {{60, 580}});
  menus(ownPid, {{60, 590}});
  front(ownPid);
  EXPECT_EQ(probe->wing(metrics, 35.5), 35.5);
  workspace.setFrontmost(0);
  EXPECT_EQ(probe->wing(metrics, 35.5), 35.5);
  front(appPid);
  ax.setTrusted(false);
  EXPECT_EQ(probe->wing(metrics, 35.5), 35.5);
  // None of the three cases above sent an accessibility request, and none left a cache entry
  // behind.
  EXPECT_EQ(ax.requestCount(), 0u);
  EXPECT_FALSE(probe->cache());
  ax.setTrusted(true);

  // An application slower than the short time-out contributes nothing, down to its items.
  ax.setAnswerTime(appPid, 0.2);
  EXPECT_EQ(probe->wing(metrics, 35.5), 35.5);
  // A new probe starts without a cache, so its answer must come from a fresh read of the
  // application, now quick enough.
  NotchMenuBarProbe fresh({&screens, &windows, &ax, clock, &workspace, ownPid});
  ax.setAnswerTime(appPid, 0.01);
  EXPECT_EQ(fresh.wing(metrics, 35.5), 6);

  // Items off the display's top or without a size do not count.
  AXElement app = ax.applicationElement(700);
  AXElement bar = ax.makeElement(700);
  AXElement low = ax.makeElement(700), sizeless = ax.makeElement(700), zero = ax.makeElement(700);
  ax.put(low, AXAttribute::position, AXValue(Point{500, 3}));
  ax.put(low, AXAttribute::size, AXValue(Size{80, 24}));
  ax.put(sizeless, AXAttribute::position, AXValue(Point{500, 0}));
  ax.put(zero, AXAttribute::position, AXValue(Point{500, 0}));
  ax.put(zero, AXAttribute::size, AXValue(Size{0, 24}));
  ax.setChildren(bar, {low, sizeless, zero});
  ax.put(app, AXAttribute::menuBar, AXValue(bar));
  // Asks for the spans directly, so neither the wing calculation nor the frontmost application
  // plays a part. One item sits 3 points down, one has no size and one has zero width.
  EXPECT_TRUE(probe->menuSpans(700, metrics).empty());
  // A menu bar attribute of the wrong type yields no spans rather than an error.
  ax.put(app, AXAttribute::menuBar, AXValue(std::string("not an element")));
  EXPECT_TRUE(probe->menuSpans(700, metrics).empty());
}

}  // namespace
}  // namespace qv
