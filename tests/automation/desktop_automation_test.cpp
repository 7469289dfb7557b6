#include "native/automation/desktop_automation.h"

#include <gtest/gtest.h>

#include "native/base/json.h"
#include "tests/automation/fake_app.h"

namespace qv {
namespace {

using testing_automation::FakeApp;
using testing_automation::kAppPid;
using testing_automation::kOwnPid;
using Posted = RecordingSyntheticInput::Posted;

struct DesktopAutomationTest : ::testing::Test {
  FakeApp fx;
  Platform platform = fx.platform();
  DesktopAutomation desktop{platform, fx.main, fx.clock, kOwnPid};
  std::vector<Json> events;
  std::vector<std::pair<Rect, std::string>> highlights;
  int clears = 0;

  DesktopAutomationTest() {
    desktop.event = [this](const Json& p) { events.push_back(p); };
    desktop.highlight = [this](const Rect& r, const std::string& l) { highlights.emplace_back(r, l); };
    desktop.clearHighlight = [this] { ++clears; };
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["kind"]);
    return out;
  }
  // Starts a run and returns the first observation's snapshot id.
  std::string startRun(const std::string& mode = "control", const std::string& id = "r1") {
    desktop.start(id, kAppPid, mode);
    fx.clock.runUntilIdle();
    return lastSnapshot();
  }
  std::string lastSnapshot() {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if ((*it)["kind"] == "observation") return (*it)["snapshotID"];
    return "";
  }
  // Acts and lets the window check answer.
  void act(const std::string& snapshot, const Json& step, bool approved = false, const std::string& id = "r1") {
    desktop.act(id, snapshot, step, approved);
    fx.clock.runUntilIdle();
  }
  // Waits for the re-observation after a performed step.
  std::string next() {
    fx.clock.advance(0.8);
    return lastSnapshot();
  }
};

TEST_F(DesktopAutomationTest, ObservationReportsScreenshotControlsAndSnapshot) {
  fx.ax.put(fx.label, "AXDescription", std::string(" \t"));  // title "Status", description blanks
  std::string snapshot = startRun();
  ASSERT_EQ(kinds(), (std::vector<std::string>{"observing", "observation"}));
  EXPECT_EQ(events[0]["message"], "Looking at Notes");
  const Json& o = events[1]["observation"];
  EXPECT_EQ(events[1]["runID"], "r1");
  EXPECT_EQ(o["pid"], kAppPid);
  EXPECT_EQ(o["app"], "Notes");
  EXPECT_EQ(o["result"], "");
  EXPECT_EQ(o["image"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(o["controls"],
            "AXWindow: Notes \nAXTextField: Subject \nAXStaticText: Status  \t\nAXButton: Save \nAXButton: Cancel ");
  EXPECT_EQ(snapshot.size(), 36u);
  ASSERT_EQ(fx.capture.requests().size(), 1u);
  EXPECT_EQ(fx.capture.requests()[0].window, 11u);
  EXPECT_EQ(fx.capture.requests()[0].width, 1000);
  EXPECT_EQ(fx.capture.requests()[0].height, 800);
}

TEST_F(DesktopAutomationTest, ObservationChoosesTheFocusedWindowAndSizesTheCapture) {
  Rect big(0, 0, 2400, 1200), small(100, 50, 1000, 800);
  fx.capture.setWindows({{3, Rect(0, 0, 80, 500), 0, kAppPid},   // too narrow
                         {4, Rect(0, 0, 900, 900), 3, kAppPid},  // another layer
                         {5, big, 0, kAppPid},
                         {11, small, 0, kAppPid}});
  startRun();
  EXPECT_EQ(fx.capture.requests().back().window, 11u);  // the focused one, though smaller
  fx.ax.put(fx.app, "AXFocusedWindow", std::nullopt);
  desktop.check();
  fx.clock.runUntilIdle();
  EXPECT_EQ(fx.capture.requests().back().window, 5u);
  EXPECT_EQ(fx.capture.requests().back().width, 1600);
  EXPECT_EQ(fx.capture.requests().back().height, 800);
  EXPECT_EQ(events.back()["observation"]["controls"], "Accessibility labels unavailable");

  // A picture of another size than asked is a capture fault: the run ends without sending it.
  RgbaImage odd;
  odd.width = 800;
  odd.height = 400;
  odd.pixels.assign(size_t{800} * 400 * 4, 0xff);
  fx.capture.setWindowImage(odd);
  desktop.check();
  fx.clock.runUntilIdle();
  EXPECT_EQ(events.back()["kind"], "error");
  EXPECT_EQ(events.back()["message"], "Cannot encode app screenshot");
  EXPECT_FALSE(desktop.runID());
  fx.capture.setWindowImage(std::nullopt);

  startRun();
  fx.capture.setWindows({{3, Rect(0, 0, 80, 500), 0, kAppPid}});
  desktop.check();
  fx.clock.runUntilIdle();
  EXPECT_EQ(events.back()["kind"], "error");
  EXPECT_EQ(events.back()["message"], "No visible window in the selected app");
  EXPECT_FALSE(desktop.runID());
}

TEST_F(DesktopAutomationTest, ControlRunPostsExactInputToTheTargetOnly) {
  std::string s = startRun();
  const Json saveClick = {
      {"action", "click"}, {"x", 0.08}, {"y", 0.0525}, {"risk", "navigation"}, {"instruction", "Save it"}};

  // The control under the click is labelled with a risky word: approval first, no input.
  act(s, saveClick);
  EXPECT_EQ(events.back()["kind"], "approval");
  EXPECT_EQ(events.back()["step"], saveClick);
  EXPECT_EQ(events.back()["snapshotID"], s);
  EXPECT_TRUE(fx.input.posted().empty());

  act(s, saveClick, true);
  EXPECT_EQ(events.back()["kind"], "acting");
  EXPECT_EQ(events.back()["message"], "Save it");
  s = next();
  EXPECT_EQ(events.back()["observation"]["result"], "Performed click. Verify success in the new screenshot.");

  const Json type = {{"action", "type"}, {"text", "h\U0001F600" + std::string(18, 'i') + "jk"}, {"risk", "navigation"}};
  act(s, type);
  EXPECT_EQ(events.back()["kind"], "approval");
  act(s, type, true);
  s = next();

  act(s, {{"action", "key"}, {"key", "TAB"}, {"risk", "navigation"}});
  s = next();
  const Json cmdA = {{"action", "key"}, {"key", "CMD+A"}, {"risk", "navigation"}};
  act(s, cmdA);
  EXPECT_EQ(events.back()["kind"], "approval");  // shortcuts are not navigation
  act(s, cmdA, true);
  s = next();
  act(s, {{"action", "scroll"}, {"direction", "down"}, {"risk", "navigation"}});
  s = next();
  act(s, {{"action", "wait"}, {"risk", "navigation"}});
  EXPECT_EQ(events.back()["message"], "wait");

  const Point at{180, 92};
  const std::string chunk1 = "h\U0001F600" + std::string(17, 'i');  // 20 UTF-16 units
  const std::vector<Posted> expected = {
      {kAppPid, SyntheticEvent::mouse(SyntheticEventType::leftMouseDown, at, SyntheticMouseButton::left, 1)},
      {kAppPid, SyntheticEvent::mouse(SyntheticEventType::leftMouseUp, at, SyntheticMouseButton::left, 1)},
      {kAppPid, SyntheticEvent::text(chunk1, true)},
      {kAppPid, SyntheticEvent::text(chunk1, false)},
      {kAppPid, SyntheticEvent::text("ijk", true)},
      {kAppPid, SyntheticEvent::text("ijk", false)},
      {kAppPid, SyntheticEvent::key(48, true, 0)},
      {kAppPid, SyntheticEvent::key(48, false, 0)},
      {kAppPid, SyntheticEvent::key(0, true, SyntheticFlag::command)},
      {kAppPid, SyntheticEvent::key(0, false, SyntheticFlag::command)},
      {kAppPid, SyntheticEvent::scroll({600, 450}, 0, -350)},
  };
  EXPECT_EQ(fx.input.posted(), expected);
}

TEST_F(DesktopAutomationTest, TypingNeverSplitsASurrogatePair) {
  std::string s = startRun();
  const std::string text = std::string(19, 'a') + "\U0001F600" + "b";  // the pair straddles unit 20
  const Json type = {{"action", "type"}, {"text", text}};
  act(s, type);
  act(s, type, true);
  auto posted = fx.input.posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].event, SyntheticEvent::text(std::string(19, 'a'), true));
  EXPECT_EQ(posted[2].event, SyntheticEvent::text("\U0001F600b", true));
}

TEST_F(DesktopAutomationTest, ApprovalCountsOnlyForTheStepTheRunAskedAbout) {
  std::string s = startRun();
  const Json enter = {{"action", "key"}, {"key", "ENTER"}, {"risk", "navigation"}};
  // Approved by the page without being asked: asked first.
  act(s, enter, true);
  EXPECT_EQ(events.back()["kind"], "approval");
  // Approval for another step than the one asked about: asked again.
  act(s, {{"action", "key"}, {"key", "SPACE"}, {"risk", "navigation"}}, true);
  EXPECT_EQ(events.back()["kind"], "approval");
  EXPECT_EQ(events.back()["step"]["key"], "SPACE");
  EXPECT_TRUE(fx.input.posted().empty());

  // Stopped while waiting for approval; a new run under the same id must not take it.
  desktop.stop();
  EXPECT_EQ(events.back()["kind"], "stopped");
  std::string s2 = startRun();
  act(s, enter, true);
  act(s2, enter, true);
  EXPECT_EQ(events.back()["kind"], "approval");
  EXPECT_TRUE(fx.input.posted().empty());
}

TEST_F(DesktopAutomationTest, StepChecksAndTheirOutcomes) {
  std::string s = startRun();
  // Other run, tutorial-only or stale snapshot ids: ignored without an event.
  size_t before = events.size();
  act(s, {{"action", "wait"}, {"risk", "navigation"}}, false, "other");
  act("stale", {{"action", "wait"}, {"risk", "navigation"}});
  EXPECT_EQ(events.size(), before);

  // Expired observation: a fresh look instead of an action.
  fx.clock.advance(20);
  act(s, {{"action", "wait"}, {"risk", "navigation"}});
  EXPECT_EQ(events.back()["observation"]["result"], "Previous action expired without execution. Re-evaluate.");
  s = lastSnapshot();

  // The window moved by one point between observation and action.
  fx.capture.setWindows({{11, Rect(101, 50, 1000, 800), 0, kAppPid}});
  act(s, {{"action", "wait"}, {"risk", "navigation"}});
  EXPECT_EQ(events.back()["kind"], "error");
  EXPECT_EQ(events.back()["message"], "The app window moved. Check again before continuing.");
  EXPECT_EQ(events.back()["runID"], "r1");
  EXPECT_FALSE(desktop.runID());
  fx.capture.setWindows({{11, fx.windowFrame, 0, kAppPid}});

  struct Case {
    Json step;
    const char* message;
  } cases[] = {
      {{{"action", "Click"}}, "Unsupported app action"},
      {{{"action", "click"}, {"x", 1.0001}, {"y", 0.5}, {"risk", "navigation"}}, "Invalid click position"},
      {{{"action", "click"}, {"x", "0.5"}, {"y", 0.5}, {"risk", "navigation"}}, "Invalid click position"},
      {{{"action", "key"}, {"key", "cmd+a"}}, "Unsupported shortcut"},
      {{{"action", "scroll"}, {"direction", "DOWN"}, {"risk", "navigation"}}, "Invalid scroll direction"},
      {{{"action", "type"}, {"text", std::string(3001, 'a')}}, "Review text before typing it."},
  };
  for (const auto& c : cases) {
    std::string snap = startRun();
    act(snap, c.step, false);
    if (events.back()["kind"] == "approval") act(snap, c.step, true);
    EXPECT_EQ(events.back()["kind"], "error") << c.step.dump();
    EXPECT_EQ(events.back()["message"], c.message) << c.step.dump();
  }
  EXPECT_TRUE(fx.input.posted().empty());

  // A password field under the click ends the run even with approval.
  fx.ax.put(fx.field, "AXSubrole", std::string("AXSecureTextField"));
  std::string snap = startRun();
  const Json onField = {{"action", "click"}, {"x", 0.3}, {"y", 0.2}, {"risk", "navigation"}};
  act(snap, onField);
  EXPECT_EQ(events.back()["message"], "This step needs you to enter credentials yourself.");
}

TEST_F(DesktopAutomationTest, ThirtyStepsEndTheRun) {
  std::string s = startRun();
  for (int i = 0; i < 30; ++i) {
    act(s, {{"action", "wait"}, {"risk", "navigation"}});
    s = next();
  }
  act(s, {{"action", "wait"}, {"risk", "navigation"}});
  EXPECT_EQ(events.back()["message"], "Thirty actions reached. Review progress before starting again.");
}

TEST_F(DesktopAutomationTest, StoppingDuringTheWindowCheckOrBeforeTheReobservationDropsTheirResults) {
  std::string s = startRun();
  fx.capture.setHoldAnswers(true);
  desktop.act("r1", s, {{"action", "wait"}, {"risk", "navigation"}}, false);
  desktop.act("r1", s, {{"action", "wait"}, {"risk", "navigation"}}, false);  // busy: ignored
  desktop.stop();
  fx.capture.setHoldAnswers(false);
  fx.capture.releaseHeld();
  fx.clock.runUntilIdle();
  EXPECT_EQ(kinds().back(), "stopped");

  s = startRun();
  act(s, {{"action", "wait"}, {"risk", "navigation"}});
  desktop.stop(false);
  size_t before = events.size();
  fx.clock.advance(1);
  EXPECT_EQ(events.size(), before);
}

TEST_F(DesktopAutomationTest, TutorialHighlightsAndWaitsForTheUsersClick) {
  std::string s = startRun("tutorial");
  desktop.guide("r1", s, {{"x", 0.5}, {"y", 0.5}, {"width", 0.1}, {"height", "tall"}, {"instruction", "Open it"}});
  ASSERT_EQ(highlights.size(), 1u);
  EXPECT_EQ(highlights[0].first, Rect(550, 434, 100, 32));
  EXPECT_EQ(highlights[0].second, "Open it");
  EXPECT_EQ(events.back()["kind"], "waiting");
  desktop.guide("r1", s, {{"x", 1}, {"y", 1}});  // the quarter inside the window
  EXPECT_EQ(highlights.back().first, Rect(1080, 834, 20, 16));
  EXPECT_EQ(highlights.back().second, "Click here");
  desktop.guide("r1", s, {{"x", -0.1}, {"y", 0.5}});  // ignored
  EXPECT_EQ(highlights.size(), 2u);

  // A click outside, then inside the rectangle (pointer space has y upwards on a 900-point screen).
  fx.screens.setPointer({1000, 900 - 840});
  fx.keys.globalLeftMouseUp();
  EXPECT_EQ(events.back()["kind"], "waiting");
  fx.screens.setPointer({1090, 900 - 840});
  fx.keys.globalLeftMouseUp();
  EXPECT_EQ(events.back()["kind"], "checking");
  fx.keys.globalLeftMouseUp();
  EXPECT_EQ(kinds().back(), "checking");
  fx.clock.advance(0.5);
  EXPECT_EQ(events.back()["observation"]["result"],
            "User clicked the highlighted control. Verify the actual new screen state before advancing.");

  // Escape anywhere stops the run and the key still reaches our own window.
  EXPECT_FALSE(fx.keys.keyDown({53, 0, false}));
  EXPECT_EQ(events.back()["kind"], "stopped");
  EXPECT_EQ(fx.keys.monitorCount(), 0u);
}

TEST_F(DesktopAutomationTest, StartRefusalsAndTheAppList) {
  fx.workspace.addRunningApplication({kOwnPid, "com.example.us", "Us"});
  fx.workspace.addRunningApplication({5, "com.apple.Terminal", "Terminal"});
  fx.workspace.addRunningApplication({6, std::nullopt, std::nullopt});
  fx.workspace.addRunningApplication({7, "com.example.helper", "Helper", ActivationPolicy::accessory});
  fx.workspace.addRunningApplication({8, "com.example.gone", "Gone", ActivationPolicy::regular, true});
  const std::string unsupported = "Choose a supported app. Shells and system security apps are excluded.";
  struct Case {
    int pid;
    const char* mode;
  } cases[] = {{kAppPid, "Control"}, {kOwnPid, "control"}, {5, "control"}, {8, "control"}, {999, "tutorial"}};
  for (const auto& c : cases) {
    startRun();
    desktop.start("r2", c.pid, c.mode);
    EXPECT_EQ(events.back()["message"], unsupported) << c.pid << c.mode;
    EXPECT_EQ(events.back()["runID"], "");
    EXPECT_FALSE(desktop.runID());
  }
  fx.permissions.screenGranted = false;
  desktop.start("r2", kAppPid, "control");
  EXPECT_EQ(events.back()["message"], "Allow Screen Recording and Accessibility for Quorvel, then reopen the app.");

  desktop.requestPermission("microphone");
  EXPECT_EQ(events.back(), (Json{{"kind", "apps"},
                                 {"runID", ""},
                                 {"screen", false},
                                 {"accessibility", true},
                                 {"apps",
                                  {{{"pid", kAppPid}, {"name", "Notes"}, {"bundle", "com.example.notes"}},
                                   {{"pid", 6}, {"name", "App"}, {"bundle", ""}},
                                   {{"pid", 8}, {"name", "Gone"}, {"bundle", "com.example.gone"}}}}}));
  EXPECT_EQ(fx.permissions.screenRequests, 0);
}

TEST_F(DesktopAutomationTest, TheRunEndsAfterItsTimeLimit) {
  startRun();
  fx.clock.advance(1799);
  EXPECT_TRUE(desktop.runID());
  fx.clock.advance(1.01);
  EXPECT_EQ(events.back()["kind"], "stopped");
  EXPECT_FALSE(desktop.runID());
}

}  // namespace
}  // namespace qv
