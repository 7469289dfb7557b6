// The live voice subsystem in the application, against the development backend: the bar
// page's voice actions and the events the pages receive.

#include <gtest/gtest.h>

#include "native/bridge/page_calls.h"
#include "native/platform/headless/headless_platform.h"
#include "native/shell/app_delegate.h"
#include "native/voice/live_voice_subsystem.h"
#include "tests/support/app_delegate_test_access.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_executor.h"
#include "tests/support/pump.h"
#include "tests/support/recorded_operations.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Runs the application against a real backend process, follows a voice start from the page's
// message to the failure event, then shuts everything down. The backend needs the system Python,
// so the test is skipped where that is absent.
TEST(LiveVoiceApp, VoiceStartAgainstTheDevelopmentBackendEndsWithTheConnectionFailure) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::TempDir dir;
  uint16_t port = test::freeLoopbackPort();
  ManualClock clock;
  // Work for the main thread runs only when the test pumps this executor, so handlers run on the
  // test's own thread and at known points.
  ManualExecutor main{clock};
  HttpClient http;
  HeadlessPlatform::Options o;
  o.facts.bundlePath = dir / "Quorvel.app";
  o.facts.resourceFolder = test::developmentResources();
  o.facts.environment = processEnvironment();
  o.facts.environment["QV_DATA_DIR"] = (dir / "data").string();
  // The backend is told the same port that the test waits on below.
  o.facts.environment["QV_PORT"] = std::to_string(port);
  std::filesystem::create_directories(dir / "data");
  HeadlessPlatform platform(o);
  platform.webViews.configure(main, httpPageLoader(http, main));
  AppDelegate delegate({platform.platform(), main, clock, http});
  auto subsystem = std::make_unique<LiveVoiceSubsystem>();
  // Taken before ownership moves to the delegate; it stays usable only as long as the delegate
  // keeps the subsystem.
  LiveVoiceSubsystem& voice = *subsystem;
  delegate.attach(std::move(subsystem));
  // The readiness retries pass in virtual time, while the backend starts in real time.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    return test::pumpUntil(main, done, {.realSeconds = 30, .step = 0.2, .stepEvery = 0.05});
  };
  delegate.applicationDidFinishLaunching();
  // The order counts: first the backend listens, then the delegate notices it, then the bar page
  // finishes loading. Only after that is a message posted from the page.
  ASSERT_TRUE(test::waitForListener(port, 30));
  ASSERT_TRUE(pumpUntil([&] { return AppDelegateTestAccess::isReady(delegate); }));
  auto& web = static_cast<HeadlessWebView&>(*delegate.barWebView());
  ASSERT_TRUE(pumpUntil([&] { return !web.isLoading(); }));

  // Recovers the events from the scripts the page was asked to evaluate. The payload is JSON text
  // held as a string in a one-element JSON array, so it is parsed twice. Scripts that don't fit
  // are skipped, so a malformed event shows up as a missing one.
  auto voiceEvents = [&] {
    std::vector<Json> out;
    const std::string prefix = "window.nativeVoice";
    for (const auto& script : web.evaluatedScripts()) {
      if (!script.starts_with(prefix)) continue;
      // window.nativeVoice && window.nativeVoice((["<json text>"])[0])
      auto open = script.find("(("), close = script.rfind(")[0])");
      if (open == std::string::npos || close == std::string::npos) continue;
      // Cuts out what lies between the first "((" and the last ")[0])": a call ending in
      // ((["x"])[0]) yields ["x"].
      auto array = parseJson(script.substr(open + 2, close - open - 2));
      if (!array || !array->is_array() || array->empty() || !(*array)[0].is_string()) continue;
      if (auto payload = parseJson((*array)[0].get<std::string>())) out.push_back(*payload);
    }
    return out;
  };
  // Tool events go to the assistant session only.
  voice.liveVoice()->event(Json{{"status", "analysis"}, {"callID", "c"}});
  EXPECT_TRUE(voiceEvents().empty());

  // The bar's session first ends the companion's session and page dictation.
  std::vector<test::RecordedOperation> ended;
  // Recording starts before the message is posted, so both stops are caught in the order they are
  // performed.
  test::recordOperations<op::StopTovikSession, op::StopSpeech>(delegate.operations(), ended);
  test::perform(delegate.operations(), op::SetVoiceTalkKeys{.keys = "Fn"});
  EXPECT_EQ(voice.liveVoice()->talkKeys, "Fn");
  web.postMessage("quorvel", {{"action", "voiceStart"}}, web.mainFrame());
  main.runUntilIdle();
  // Both stops are due as soon as the queued work has run, before any wait for the connection's
  // outcome.
  EXPECT_EQ(ended, (std::vector<test::RecordedOperation>{op::StopTovikSession{.cancelHold = true},
                                                         op::StopSpeech{.deliver = false}}));
  ASSERT_TRUE(pumpUntil([&] { return voiceEvents().size() >= 2; }));
  auto events = voiceEvents();
  // The wait accepts two or more events, so the exact count is checked separately to catch an
  // extra one.
  ASSERT_EQ(events.size(), 2u) << web.evaluatedScripts().back();
  EXPECT_EQ(events[0]["status"], "connecting");
  EXPECT_EQ(events[0]["detail"], "Connecting live voice…");
  // The whole object is compared, so an additional or missing key fails as well; the flags must
  // all be off after the failure.
  EXPECT_EQ(events[1], (Json{{"status", "error"},
                             {"detail", "Could not connect live voice. Check your connection and AI settings."},
                             {"microphoneMuted", false},
                             {"connected", false},
                             {"capturing", false},
                             {"holdActive", false}}));
  EXPECT_FALSE(voice.liveVoice()->active());
  EXPECT_EQ(test::ask(delegate.operations(), op::VoiceActive{}), false);

  delegate.applicationWillTerminate();
  auto steps = AppDelegateTestAccess::terminationSteps(delegate);
  // The stop step is expected even though the voice session has already ended by itself.
  EXPECT_NE(std::find(steps.begin(), steps.end(), "stopLiveVoice"), steps.end());
  // Shutdown must also end the backend process, within the limit given here.
  EXPECT_TRUE(AppDelegateTestAccess::localBackend(delegate).backend()->waitForExit(10));
}

}  // namespace
}  // namespace qv
