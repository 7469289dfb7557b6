#include "native/dictation/dictation_indicator.h"

#include <gtest/gtest.h>

#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_windows.h"
#include "tests/support/dictation_test_access.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

struct IndicatorRig {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessWindowSystem windows;
  HeadlessScreens screens;
  DictationIndicator pill{{windows, screens, main}};
  const std::vector<double>& levels() { return DictationIndicatorTestAccess::view(pill)->levels; }
};

TEST(DictationIndicator, MakesItsPanelOnFirstUseAndPlacesItBelowTheMenuBar) {
  IndicatorRig rig;
  rig.pill.hide();
  rig.pill.level(0.5f, false);
  EXPECT_EQ(rig.pill.windowID(), std::nullopt);
  EXPECT_TRUE(rig.windows.panels().empty());

  // Pointer on the second display: the pill goes to its top centre and stays there.
  rig.screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, 1440, 900)),
                          HeadlessScreens::plainDisplay(2, Rect(1440, 0, 1920, 1080))});
  rig.screens.setPointer(Point{2000, 500});
  rig.pill.show("Dictating \u00b7 release to type", Color::white());
  const Panel& panel = *DictationIndicatorTestAccess::panel(rig.pill);
  EXPECT_EQ(panel.frame(), Rect(1440 + 960 - 125, 1080 - 24 - 34 - 6, 250, 34));
  EXPECT_EQ(panel.level(), 27);
  EXPECT_TRUE(panel.ignoresMouseEvents());
  EXPECT_FALSE(panel.hidesOnDeactivate());
  EXPECT_TRUE(panel.isVisible());
  EXPECT_TRUE(panel.style().nonActivating);
  EXPECT_TRUE(rig.pill.windowID().has_value());
  rig.screens.setPointer(Point{10, 10});
  rig.pill.level(0.3f, false);
  EXPECT_EQ(panel.frame().minX(), 1440 + 960 - 125);

  rig.pill.hide();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(rig.pill.windowID().has_value());  // kept while hidden
}

TEST(DictationIndicator, LevelsScrollOrMoveTogether) {
  IndicatorRig rig;
  rig.pill.show("x", Color::white());
  for (int i = 1; i <= 9; ++i) rig.pill.level(static_cast<float>(i) / 10, false);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(rig.levels()[i], (i + 1) / 10.0, 1e-6);
  rig.pill.level(1.0f, false);
  EXPECT_NEAR(rig.levels().front(), 0.2, 1e-6);
  EXPECT_NEAR(rig.levels().back(), 1.0, 1e-6);
  rig.pill.level(0.5f, true);
  EXPECT_EQ(rig.levels(), std::vector<double>(9, 0.5));

  // A notice ignores levels; show starts again from nine silent bars at 250 points.
  rig.pill.notify("Hi", 3);
  rig.pill.level(0.9f, false);
  EXPECT_EQ(rig.levels(), std::vector<double>(9, 0.5));
  rig.pill.show("again", Color::white());
  EXPECT_EQ(rig.levels(), std::vector<double>(9, 0.0));
  EXPECT_EQ(DictationIndicatorTestAccess::panel(rig.pill)->frame().width(), 250);

  EXPECT_EQ(DictationIndicatorView::barHeight(34, 0), 3);
  EXPECT_EQ(DictationIndicatorView::barHeight(34, 1), 20);
}

TEST(DictationIndicator, NoticesSizeToTheirTextAndHideOnTime) {
  IndicatorRig rig;
  rig.pill.notify("Hi", 4);
  const Panel& panel = *DictationIndicatorTestAccess::panel(rig.pill);
  EXPECT_EQ(panel.frame().width(), 200);
  EXPECT_TRUE(DictationIndicatorTestAccess::view(rig.pill)->notice);
  rig.clock.advance(3);
  // A second notice replaces the text and restarts the time with its own length.
  rig.pill.notify(std::string(200, 'W'), 2);
  EXPECT_EQ(panel.frame().width(), 520);
  rig.clock.advance(1.9);
  EXPECT_TRUE(panel.isVisible());
  rig.clock.advance(0.1);
  EXPECT_FALSE(panel.isVisible());

  // show during a notice's time cancels the automatic hide.
  rig.pill.notify("Cancelled", 2);
  rig.pill.show("Dictating", Color::white());
  rig.clock.advance(10);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_FALSE(DictationIndicatorTestAccess::view(rig.pill)->notice);
}

TEST(DictationIndicatorView, DrawsBarsInTheTintAndACentredNotice) {
  DictationIndicatorView view(Rect(0, 0, 250, 34));
  view.tint = Color{1, 0, 0, 1};
  view.levels = std::vector<double>(9, 0.0);
  view.levels[8] = 1.0;
  view.label = "Dictating";
  Canvas canvas = view.render();
  // A silent bar is 3 points high around the middle, a full one 20 points.
  EXPECT_EQ(canvas.pixelAt(Point{17.5, 17}).red, 255);
  EXPECT_EQ(canvas.pixelAt(Point{17.5, 20}).red, 0);
  EXPECT_EQ(canvas.pixelAt(Point{16 + 48 + 1.5, 25}).red, 255);
  EXPECT_EQ(canvas.pixelAt(Point{125, 1}).alpha, 255);  // the black capsule
  EXPECT_EQ(canvas.pixelAt(Point{125, 1}).red, 0);

  view.notice = true;
  view.label = "Hi";
  Canvas notice = view.render();
  EXPECT_EQ(notice.pixelAt(Point{17.5, 17}).red, 0);  // no bars
}

}  // namespace
}  // namespace qv

// Text drawing loads fontconfig, whose process-wide cache lives until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
