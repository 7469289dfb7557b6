// The 60 Hz tick on virtual time with a scripted pointer, and the panel it drives.

#include <gtest/gtest.h>

#include "native/base/file.h"
#include "native/notch/notch_geometry.h"
#include "tests/support/kept_files.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

using P = NativeWorkspacePresentation;

// What the tick's consumers show, sampled after every tick.
struct Observed {
  bool clickable = false;  // the workspace panel takes mouse events
  bool ring = false;       // the dwell ring is on screen
  P presentation = P::hidden;
  std::string toast;
  friend bool operator==(const Observed&, const Observed&) = default;
};

TEST(WorkspaceTick, TenSecondsWithAScriptedPointer) {
  test::WorkspaceRig rig;
  rig.makeWorkspaceAvailable();
  ASSERT_TRUE(rig.launchReady());

  std::vector<std::pair<double, std::string>> trace;
  double start = rig.clock.uptime();
  Observed last;
  auto observe = [&] {
    Observed o;
    Panel* panel = rig.ws->workspacePanel();
    o.clickable = panel && !panel->ignoresMouseEvents();
    o.ring = WorkspaceControllerTestAccess::notchRing(*rig.ws)->panel() &&
             WorkspaceControllerTestAccess::notchRing(*rig.ws)->panel()->isVisible();
    o.presentation = WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation;
    const auto& toast = WorkspaceControllerTestAccess::activeToast(*rig.ws);
    o.toast = toast ? jsonString(*toast, "id").value_or("?") : "";
    double t = std::round((rig.clock.uptime() - start) * 60) / 60;
    if (o.presentation != last.presentation) trace.emplace_back(t, std::string(rawValue(o.presentation)));
    if (o.clickable != last.clickable) trace.emplace_back(t, o.clickable ? "clickable" : "click-through");
    if (o.ring != last.ring) trace.emplace_back(t, o.ring ? "ring" : "no ring");
    if (o.toast != last.toast) trace.emplace_back(t, o.toast.empty() ? "toast over" : "toast " + o.toast);
    last = o;
  };
  auto run = [&](double until) {
    while (rig.clock.uptime() - start < until - 1e-9) {
      rig.clock.advance(WorkspaceController::tickInterval);
      observe();
    }
  };

  // The resting notch appears on the first tick.
  run(1);
  ASSERT_TRUE(WorkspaceControllerTestAccess::workspaceSurface(*rig.ws));
  NotchSilhouette resting = NotchGeometry::closed(NotchMetrics(HeadlessScreens::notchedDisplay(1)));
  // Over the housing: the panel takes the mouse at once, the ring fills, then the peek opens.
  rig.platform->screens.setPointer(Point{756, resting.top - resting.height / 2});
  run(2);
  // A toast cannot show while the panel peeks; it waits in the queue.
  rig.ws->enqueueToast(Json{{"id", "t1"}, {"kind", "integration-connected"}}, 2);
  EXPECT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 1u);
  run(3);
  // The pointer leaves: click-through again, the peek lingers, returns to rest, and in that
  // same tick the queued toast takes the notch for its two seconds.
  rig.platform->screens.setPointer(Point{100, 100});
  run(10);

  auto at = [&](const std::string& what) {
    for (auto& [t, w] : trace)
      if (w == what) return t;
    ADD_FAILURE() << "never saw " << what;
    return -1.0;
  };
  EXPECT_NEAR(at("idle"), 1.0 / 60, 1e-9);
  EXPECT_NEAR(at("clickable"), 1 + 1.0 / 60, 1e-9);
  EXPECT_GT(at("ring"), at("clickable"));
  EXPECT_NEAR(at("peek"), 1.6, 0.05);
  EXPECT_GT(at("no ring"), at("ring"));
  EXPECT_NEAR(at("click-through"), 3 + 1.0 / 60, 1e-9);
  EXPECT_NEAR(at("toast t1"), 3.25, 0.05);
  EXPECT_NEAR(at("toast"), at("toast t1"), 1e-9);
  EXPECT_NEAR(at("toast over"), at("toast t1") + 2, 0.05);
  std::vector<std::string> order;
  for (auto& [t, w] : trace) order.push_back(w);
  EXPECT_EQ(order, (std::vector<std::string>{"idle", "clickable", "ring", "peek", "no ring", "click-through", "toast",
                                             "toast t1", "idle", "toast over"}));
  EXPECT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 0u);
}

TEST(WorkspaceTick, BlockedNotchNeitherDwellsNorOpensAndHides) {
  struct Case {
    const char* name;
    std::function<void(test::WorkspaceRig&)> block;
  } cases[] = {
      {"bar expanded", [](test::WorkspaceRig& r) { r.delegate->position(true); }},
      {"asleep", [](test::WorkspaceRig& r) { r.platform->systemEvents.post(SystemEvent::willSleep); }},
      {"onboarding visible", [](test::WorkspaceRig& r) { r.ws->showOnboarding(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WorkspaceRig rig;
    rig.makeWorkspaceAvailable();
    rig.launch();
    rig.advance(0.1);
    ASSERT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::idle);
    c.block(rig);
    NotchSilhouette resting = NotchGeometry::closed(NotchMetrics(HeadlessScreens::notchedDisplay(1)));
    rig.platform->screens.setPointer(Point{756, resting.top - 2});
    rig.advance(2);
    EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::hidden);
    EXPECT_FALSE(rig.ws->workspacePanel()->isVisible());
    EXPECT_FALSE(WorkspaceControllerTestAccess::notchRing(*rig.ws)->panel() &&
                 WorkspaceControllerTestAccess::notchRing(*rig.ws)->panel()->isVisible() &&
                 !WorkspaceControllerTestAccess::onboardingSurface(*rig.ws));
  }
}

TEST(WorkspaceTick, EscapeHeldWhileDictatingCancelsItOnce) {
  test::WorkspaceRig rig;
  rig.launch();
  bool dictating = true;
  int escapes = 0;
  auto& ops = rig.delegate->operations();
  ops.offer<op::DictationRunning>([&](const op::DictationRunning&) { return dictating; });
  ops.offer<op::EscapeDictation>([&](const op::EscapeDictation&) {
    ++escapes;
    dictating = false;
  });
  rig.advance(0.5);
  EXPECT_EQ(escapes, 0);
  rig.platform->keyboard.keyDown(53);
  rig.advance(0.5);
  rig.platform->keyboard.keyUp(53);
  EXPECT_EQ(escapes, 1);
}

TEST(WorkspaceTick, RestingNotchFollowsThePointerToAnotherDisplay) {
  test::WorkspaceRig rig;
  rig.platform->screens.setScreens({HeadlessScreens::notchedDisplay(1), HeadlessScreens::notchedDisplay(2, 1512)});
  rig.makeWorkspaceAvailable();
  rig.launch();
  rig.advance(0.1);
  EXPECT_EQ(WorkspaceControllerTestAccess::displayID(*rig.ws), 1u);
  // Low on the second display: nothing moves; near its top edge (the edge itself counts): it moves.
  rig.platform->screens.setPointer(Point{2000, 500});
  rig.advance(0.1);
  EXPECT_EQ(WorkspaceControllerTestAccess::displayID(*rig.ws), 1u);
  rig.platform->screens.setPointer(Point{2000, 982});
  rig.advance(0.1);
  EXPECT_EQ(WorkspaceControllerTestAccess::displayID(*rig.ws), 2u);
  EXPECT_EQ(rig.ws->workspacePanel()->frame(), HeadlessScreens::notchedDisplay(2, 1512).frame);
  // An open panel stays where it is.
  rig.ws->showWorkspace();
  rig.platform->screens.setPointer(Point{100, 980});
  rig.advance(0.1);
  EXPECT_EQ(WorkspaceControllerTestAccess::displayID(*rig.ws), 2u);
}

TEST(WorkspaceTick, SavedSizeIsReadAtLaunchWithinItsBounds) {
  struct Case {
    const char* file;
    Size size;
  } cases[] = {{R"({"width":5000,"height":100})", {1400, 430}},
               {R"({"width":0,"height":500})", {875, 559}},
               {R"({"width":"900","height":500})", {875, 559}},
               {R"({"width":900})", {875, 559}},
               {R"({"width":900,"height":600})", {900, 600}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::WorkspaceRig rig;
    ASSERT_TRUE(atomicWrite(rig.dir / "data" / "workspace-size.json", c.file).ok());
    rig.launch();
    EXPECT_EQ(WorkspaceControllerTestAccess::desiredSize(*rig.ws), c.size);
    // A file that gives no size is kept, not written over by the next saved size.
    auto kept = test::keptCopies(rig.dir / "data", "workspace-size.json");
    bool refused = c.size == Size{875, 559};
    ASSERT_EQ(kept.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(readFile(kept[0]), c.file);
    }
  }
}

TEST(WorkspaceTick, ShowAndHideFollowThePresentation) {
  test::WorkspaceRig rig;
  rig.launch();
  rig.ws->showWorkspace();
  NotchSurface* surface = WorkspaceControllerTestAccess::workspaceSurface(*rig.ws);
  ASSERT_TRUE(surface);
  EXPECT_EQ(rig.workspaceWeb()->url(), rig.server.url("/workspace.html?native=1"));
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::compact);
  EXPECT_TRUE(surface->isVisible());
  EXPECT_TRUE(surface->isKey());
  EXPECT_EQ(surface->silhouette()->kind, NotchSilhouette::Kind::flush);

  // Not yet available: hiding takes the panel away; available: it rests in the notch.
  rig.ws->hideWorkspace();
  EXPECT_FALSE(surface->isVisible());
  rig.makeWorkspaceAvailable();
  rig.ws->showWorkspace(false, true, P::peek);
  EXPECT_FALSE(surface->isKey());
  rig.ws->hideWorkspace();
  EXPECT_TRUE(surface->isVisible());
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::idle);
  EXPECT_EQ(surface->silhouette()->kind, NotchSilhouette::Kind::closed);

  // A click into a peeking panel makes it a focused compact panel.
  rig.ws->showWorkspace(false, true, P::peek);
  surface->makeKey();
  rig.main.runUntilIdle();
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::compact);

  // belowModal lowers the panels for the modal and restores their levels after.
  int during = 0;
  rig.ws->belowModal([&] { during = surface->panel().level(); });
  EXPECT_EQ(during, WindowLevel::floating);
  EXPECT_EQ(surface->panel().level(), 27);
}

}  // namespace
}  // namespace qv
