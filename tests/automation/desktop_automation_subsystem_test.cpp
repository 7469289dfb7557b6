#include "native/automation/desktop_automation_subsystem.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/page_actions.h"
#include "tests/automation/fake_app.h"
#include "tests/support/page_message.h"
#include "tests/support/recorded_operations.h"
#include "tests/support/stub_app_host.h"

namespace qv {
namespace {

using testing_automation::FakeApp;
using testing_automation::kAppPid;

struct DesktopActionsTest : ::testing::Test {
  FakeApp fx;
  test::StubAppHost host{fx.platform(), fx.main, fx.clock};
  AppLifecycle lifecycle;
  PageActions actions;
  DesktopAutomationSubsystem subsystem;
  std::vector<op::ShowDesktopHighlight> highlights;
  int hides = 0;

  DesktopActionsTest() {
    host.operations().offer<op::ShowDesktopHighlight>(
        [this](const op::ShowDesktopHighlight& a) { highlights.push_back(a); });
    host.operations().offer<op::HideGuidance>([this](const op::HideGuidance&) { ++hides; });
    subsystem.attach(host, lifecycle, actions);
  }
  void post(Json body) {
    EXPECT_TRUE(actions.dispatch(test::pageMessage(body, PageMessages::Sender::bar), PageMessages::Sender::bar,
                                 test::kPagePort))
        << body.dump();
    fx.clock.runUntilIdle();
  }
  const Json& last() { return host.sent.back().second; }
  std::string lastSnapshot() {
    for (auto it = host.sent.rbegin(); it != host.sent.rend(); ++it)
      if (it->second["kind"] == "observation") return it->second["snapshotID"];
    return "";
  }
};

TEST_F(DesktopActionsTest, MalformedMembersAreRefused) {
  const Json refused[] = {
      {{"action", "desktopStart"}, {"pid", kAppPid}},                            // no id
      {{"action", "desktopStart"}, {"id", 7}, {"pid", kAppPid}},                 // id not text
      {{"action", "desktopStart"}, {"id", "r"}, {"pid", "4242"}},                // pid as text
      {{"action", "desktopStart"}, {"id", "r"}, {"pid", 4242.5}},                // not integral
      {{"action", "desktopStart"}, {"id", "r"}, {"pid", kAppPid}, {"mode", 1}},  // mode not text
      {{"action", "desktopPermission"}, {"permission", true}},                   // not text
  };
  for (const auto& body : refused) {
    post(body);
    EXPECT_TRUE(host.sent.empty()) << body.dump();
    EXPECT_FALSE(subsystem.desktop()->runID()) << body.dump();
  }

  EXPECT_EQ(test::ask(host.operations(), op::DesktopRunning{}), false);

  post({{"action", "desktopStart"}, {"id", "r"}, {"pid", kAppPid}});  // mode defaults to tutorial
  ASSERT_EQ(host.sent.back().first, "nativeDesktop");
  EXPECT_EQ(test::ask(host.operations(), op::DesktopRunning{}), true);
  std::string s = lastSnapshot();
  ASSERT_FALSE(s.empty());
  size_t before = host.sent.size();
  const Json step = {{"x", 0.5}, {"y", 0.5}};
  const Json refusedSteps[] = {
      {{"action", "desktopGuide"}, {"id", "r"}, {"step", step}},                    // no snapshot id
      {{"action", "desktopGuide"}, {"id", "r"}, {"snapshotID", s}, {"step", "x"}},  // step not an object
      {{"action", "desktopAct"}, {"id", "r"}, {"snapshotID", s}},                   // no step
      {{"action", "desktopAct"}, {"id", "r"}, {"snapshotID", s}, {"step", step}, {"approved", "yes"}},
  };
  for (const auto& body : refusedSteps) post(body);
  EXPECT_EQ(host.sent.size(), before);
  EXPECT_TRUE(highlights.empty());

  post({{"action", "desktopGuide"}, {"id", "r"}, {"snapshotID", s}, {"step", step}});
  ASSERT_EQ(highlights.size(), 1u);
  EXPECT_EQ(highlights[0], (op::ShowDesktopHighlight{.frame = Rect(580, 434, 40, 32), .label = "Click here"}));
  EXPECT_EQ(last()["kind"], "waiting");
}

TEST_F(DesktopActionsTest, AWholeNumberThatIsNoProcessIdEndsTheRunWithTheRefusal) {
  for (Json pid : {Json(0), Json(-1), Json(PageMessages::kMaxProcessID + 1), Json(4294971538LL), Json(1e300)}) {
    post({{"action", "desktopStart"}, {"id", "r"}, {"pid", kAppPid}});
    ASSERT_TRUE(subsystem.desktop()->runID());
    post({{"action", "desktopStart"}, {"id", "r2"}, {"pid", pid}});
    EXPECT_FALSE(subsystem.desktop()->runID()) << pid;
    EXPECT_EQ(last()["kind"], "error") << pid;
    EXPECT_EQ(last()["message"], "Choose a supported app. Shells and system security apps are excluded.") << pid;
  }
}

TEST_F(DesktopActionsTest, StopsThroughThePageTheOperationAndTermination) {
  post({{"action", "desktopStart"}, {"id", "r"}, {"pid", kAppPid}, {"mode", "control"}});
  post({{"action", "desktopStop"}});
  EXPECT_EQ(last()["kind"], "stopped");
  EXPECT_GE(hides, 1);

  post({{"action", "desktopStart"}, {"id", "r"}, {"pid", kAppPid}, {"mode", "control"}});
  test::perform(host.operations(), op::StopDesktop{.notify = true});
  EXPECT_EQ(last()["kind"], "stopped");

  post({{"action", "desktopStart"}, {"id", "r"}, {"pid", kAppPid}, {"mode", "control"}});
  size_t before = host.sent.size();
  EXPECT_EQ(lifecycle.run(AppPhase::quitBeforeHotKey), std::vector<std::string>{"stopDesktopAutomation"});
  EXPECT_EQ(host.sent.size(), before);
  EXPECT_FALSE(subsystem.desktop()->runID());

  post({{"action", "desktopApps"}});
  EXPECT_EQ(last()["kind"], "apps");
}

}  // namespace
}  // namespace qv
