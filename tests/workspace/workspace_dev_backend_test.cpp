// The application with the workspace attached, run against the development backend
// (server.py as a real child process): the agent poll, the heartbeat and one toast shown and
// ended appear in the log. The bar page is played by the test: it reports a profile change
// and answers the profile script with a user who finished onboarding.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/app_delegate_test_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/page_message.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

double realNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

TEST(WorkspaceDevelopmentBackend, LogsThePollTheHeartbeatAndAToast) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::LogCapture log;
  auto logged = [&](const std::string& line) { return log.contains(line); };
  {
    test::TempDir dir;
    uint16_t port = test::freeLoopbackPort();
    ManualClock clock(realNow());  // the backend's events carry real times
    ManualExecutor main(clock);
    HttpClient http;
    HeadlessPlatform::Options o;
    o.facts.bundlePath = dir / "Quorvel.app";
    o.facts.resourceFolder = test::developmentResources();
    o.facts.environment = processEnvironment();
    o.facts.environment["QV_DATA_DIR"] = (dir / "data").string();
    o.facts.environment["QV_PORT"] = std::to_string(port);
    std::filesystem::create_directories(dir / "data");
    HeadlessPlatform platform(o);
    platform.webViews.configure(main, httpPageLoader(http, main));
    platform.screens.setScreens({HeadlessScreens::notchedDisplay(1)});
    AppDelegate delegate({platform.platform(), main, clock, http});
    auto owned = std::make_unique<WorkspaceController>();
    WorkspaceController& ws = *owned;
    delegate.attach(std::move(owned));

    // Virtual time moves `virtualStep` for every 20 ms of real time (or stands still at 0).
    auto until = [&](const std::function<bool()>& done, double virtualStep, double realSeconds) {
      return test::pumpUntil(main, done, {.realSeconds = realSeconds, .step = virtualStep, .stepEvery = 0.02});
    };

    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(test::waitForListener(port, 30));
    ASSERT_TRUE(until([&] { return AppDelegateTestAccess::isReady(delegate); }, 0.25, 30));

    // The bar page tells us its profile changed; the profile says onboarding is complete.
    auto& bar = static_cast<HeadlessWebView&>(*delegate.barWebView());
    ASSERT_TRUE(until([&] { return !bar.isLoading(); }, 0, 10));
    bar.scriptResults({ScriptResult(std::make_shared<const Json>(
        R"({"full_name":"Ada","username":"ada","avatar":"","onboarding_complete":true})"))});
    bar.postMessage(PageMessages::handlerName, {{"action", "workspaceProfileChanged"}},
                    test::pageFrame(PageMessages::Sender::bar, port));
    ASSERT_TRUE(until([&] { return WorkspaceControllerTestAccess::available(ws); }, 0, 10));

    // Polls every 5 s bring the backend's announcement; it shows, runs its 12 s and ends.
    EXPECT_TRUE(until([&] { return logged("Quorvel: toast shown: integration-connected"); }, 0.5, 30));
    EXPECT_TRUE(until([&] { return logged("Quorvel: toast ended: integration-connected"); }, 0.5, 30));
    EXPECT_TRUE(until([&] { return logged("Quorvel: runtime heartbeat reported"); }, 1, 30));
    EXPECT_TRUE(logged("Quorvel: agent poll answered with 2 agents"));
    EXPECT_EQ(WorkspaceControllerTestAccess::agents(ws).size(), 2u);

    // The quit waits for the sleep report's answer before it stops the backend.
    bool quit = false;
    delegate.applicationWillTerminate([&] { quit = true; });
    ASSERT_TRUE(until([&] { return quit; }, 0, 10));
    ASSERT_TRUE(AppDelegateTestAccess::localBackend(delegate).backend());
    EXPECT_TRUE(AppDelegateTestAccess::localBackend(delegate).backend()->waitForExit(10));
  }
}

}  // namespace
}  // namespace qv
