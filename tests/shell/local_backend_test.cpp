/*
 * Checks how the port setting is read, what a launch token looks like, and how a LocalBackend
 * starts its child, polls /api/state until it is ready or gives up, and reaps or stops that child.
 * Most cases build a Harness, whose manual clock and executor drive retries and reaping checks in
 * virtual time, while HTTP replies and real processes take real time. The launcher handed to
 * `make` decides whether a launch is only recorded or really run. Hooks write alerts, readiness
 * and the give-up into the harness, so a case pumps the queue until one of them changes. Starting
 * the child and waiting for an answer are separate calls, which lets several cases poll a test
 * server with no child at all.
 */
#include "native/shell/local_backend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "native/platform/headless/headless_application.h"
#include "native/platform/headless/recording_process_launcher.h"
#include "native/platform/posix_process_launcher.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_backend_test_access.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_executor.h"
#include "tests/support/processes.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Unset or empty keeps the default; any other value that is not a port is refused (nothing).
TEST(BackendPort, Rule) {
  // An absent `value` leaves QV_PORT out of the environment, which is a different input from the
  // row with an empty string. An absent `port` means the value must be refused.
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> port;
  } cases[] = {{std::nullopt, 4174},
               {"", 4174},
               {"8080", 8080},
               {"+8080", 8080},
               {"1024", 1024},
               {"65535", 65535},
               {"1023", std::nullopt},
               {"65536", std::nullopt},
               {"70000", std::nullopt},
               {"-1", std::nullopt},
               {" 8080", std::nullopt},
               {"8080 ", std::nullopt},
               {"80a0", std::nullopt},
               {"abc", std::nullopt},
               {"+", std::nullopt},
               {"99999999999999999999", std::nullopt},
               // Leading zeros pad the number whatever their count; the value decides.
               {"000000000000000000004175", 4175},
               {"+0000000000000000000065535", 65535},
               {"0000000000000000000065536", std::nullopt},
               {"-000000000000000000001024", std::nullopt},
               {"100000000000000000000000000000000008080", std::nullopt},
               {"00000000000000000000080a0", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "unset");
    Environment env;
    if (c.value) env["QV_PORT"] = *c.value;
    auto port = backendPort(env);
    // Ends the test on a mismatch, because the branch below reads `*c.port`, which has no value in
    // a row that expects a refusal.
    ASSERT_EQ(port.ok(), c.port.has_value());
    if (port)
      EXPECT_EQ(*port, *c.port);
    else
      EXPECT_EQ(port.error(), "it is not a port number from 1024 to 65535");
  }
}

// The length is checked beside the digits because an empty string would pass the search for a
// foreign character.
TEST(LaunchToken, ThirtyTwoUpperHexDigitsFreshEachTime) {
  std::string a = launchToken(), b = launchToken();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos) << t;
  }
}

// The real launcher, running `interpreter` in place of the one asked for.
class OtherInterpreter final : public ProcessLauncher {
 public:
  std::string interpreter;
  Result<std::unique_ptr<ChildProcess>, std::string> launch(const ProcessSpec& spec) override {
    // The spec is const, so a copy is changed. Only the executable differs: arguments, environment
    // and flags reach the real launcher as LocalBackend set them.
    ProcessSpec changed = spec;
    changed.executable = interpreter;
    return posix_.launch(changed);
  }

 private:
  PosixProcessLauncher posix_;
};

// The clock is declared before the executor that is built on it. Tests declare the harness before
// the backend, so the backend, whose hooks point into the harness, is destroyed first.
struct Harness {
  ManualClock clock;
  ManualExecutor main{clock};
  HttpClient http;
  RecordingProcessLauncher recorder;
  PosixProcessLauncher posix;
  OtherInterpreter other;
  std::vector<std::string> alerts;
  int readyCount = 0;
  // How many alerts were shown when the give-up was told.
  std::optional<size_t> gaveUpAfterAlerts;

  std::unique_ptr<LocalBackend> make(int64_t port, ProcessLauncher& launcher) {
    // The fixed tokens are what the cases look for in the child's environment and in the request
    // header. The last hook saves the number of alerts at that moment, which shows whether the
    // give-up was told before or after its alert.
    return std::make_unique<LocalBackend>(
        port, "TOKEN", "REMOTE", main, http, launcher,
        LocalBackend::Hooks{[this](const std::string& m) { alerts.push_back(m); }, [this] { ++readyCount; },
                            [this] { gaveUpAfterAlerts = alerts.size(); }});
  }
  // Runs the main queue until `done`, stepping virtual time over the retry delays while
  // waiting in real time for replies from the network thread.
  bool pumpUntil(const std::function<bool()>& done, double realSeconds = 20) {
    return test::pumpUntil(main, done, {.realSeconds = realSeconds, .step = LocalBackend::kRetryDelay});
  }
};

TEST(LocalBackend, ChildGetsInterpreterScriptAndOverriddenEnvironment) {
  Harness h;
  // The refused launch still records its spec, so one case can check both what was asked for and
  // the alert that a failure brings.
  h.recorder.failWith("The program could not be started.");
  auto backend = h.make(4174, h.recorder);
  // The stale QV_PORT and QV_TOKEN must be replaced by the values given to the constructor, while
  // KEEP must pass through. The whole environment is compared below, so an extra variable fails
  // too.
  backend->startBackend("/app/Resources", "/data/Quorvel", {{"QV_PORT", "abc"}, {"QV_TOKEN", "old"}, {"KEEP", "1"}});
  ASSERT_EQ(h.recorder.count(), 1u);
  const ProcessSpec s = h.recorder.at(0).spec;
  EXPECT_EQ(s.executable, "/usr/bin/python3");
  EXPECT_EQ(s.arguments, (std::vector<std::string>{"/app/Resources/server.py"}));
  EXPECT_EQ(s.environment, (Environment{{"KEEP", "1"},
                                        {"QV_PORT", "4174"},
                                        {"QV_TOKEN", "TOKEN"},
                                        {"QV_REMOTE_TOKEN", "REMOTE"},
                                        {"QV_DATA_DIR", "/data/Quorvel"}}));
  EXPECT_TRUE(s.discardOutput);
  EXPECT_TRUE(s.ownProcessGroup) << "a Ctrl-C for the application must not reach the backend";
  EXPECT_TRUE(s.endsWithLauncher);
  EXPECT_EQ(h.alerts,
            (std::vector<std::string>{"Could not start the local workspace: The program could not be started."}));
  EXPECT_EQ(backend->backend(), nullptr);
}

TEST(LocalBackend, ReadyOnTheThirtyFirstAttemptWithoutAlert) {
  test::HttpTestServer server;
  std::atomic<int> calls{0};
  server.setHandler("/api/state", [&](const test::RecordedRequest&) {
    test::HttpReply r;
    // Calls 1 to 30 get 500 and call 31 gets 200: the first attempt and 29 retries fail, and the
    // thirtieth retry, the last one allowed, succeeds.
    r.status = ++calls <= 30 ? 500 : 200;
    r.body = R"({"preview_port": 5175})";
    return r;
  });
  Harness h;
  auto backend = h.make(server.port(), h.recorder);
  backend->waitForBackend(0);
  // An alert ends the wait as well, so a give-up shows at once in the checks below instead of
  // using up the real-time bound.
  ASSERT_TRUE(h.pumpUntil([&] { return h.readyCount > 0 || !h.alerts.empty(); }));
  EXPECT_EQ(h.readyCount, 1);
  EXPECT_TRUE(h.alerts.empty());
  EXPECT_EQ(calls.load(), 31);
  EXPECT_EQ(backend->previewPort(), 5175);
  auto requests = server.requests();
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().header("X-QV-Token"), "TOKEN");
  // Nothing more is asked once ready.
  h.main.advance(5);
  EXPECT_EQ(calls.load(), 31);
}

TEST(LocalBackend, GivesUpAfterThirtyOneFailuresWithTheAlert) {
  test::HttpTestServer server;
  // A 401 counts as a failed attempt just as a 500 does, so something else answering on the port
  // is not taken for the backend.
  server.setReply("/api/state", {401, {}, "{}"});
  Harness h;
  auto backend = h.make(server.port(), h.recorder);
  backend->waitForBackend(0);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.alerts.empty(); }));
  EXPECT_EQ(
      h.alerts,
      (std::vector<std::string>{"The local workspace could not start. Another copy may be running on port 4174."}));
  EXPECT_EQ(server.requests().size(), 31u);
  EXPECT_EQ(h.readyCount, 0);
  EXPECT_TRUE(LocalBackendTestAccess::stoppedAsking(*backend));
  // The hook ran while no alert had been recorded; a 1 here would mean that it came after the
  // alert.
  EXPECT_EQ(h.gaveUpAfterAlerts, 0u) << "told after the alert, which may wait for the user";
  h.main.advance(5);
  EXPECT_EQ(server.requests().size(), 31u);
}

// A wait stopped while an answer is on its way, or while a retry is due, ends for good: an
// answer that comes then runs no ready sequence, and no alert follows.
TEST(LocalBackend, AStoppedWaitEndsWithNeitherReadinessNorAlert) {
  for (const bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "an answer on its way" : "a retry due");
    test::HttpTestServer server;
    server.setReply("/api/state",
                    answering ? test::HttpReply::heldBack({200, {}, "{}"}) : test::HttpReply{500, {}, "{}"});
    Harness h;
    auto backend = h.make(server.port(), h.recorder);
    backend->waitForBackend(0);
    if (answering) {
      ASSERT_TRUE(h.pumpUntil([&] { return server.heldReplies() == 1; }));
    } else {
      // The failure is in, and the next attempt waits for its delay.
      ASSERT_TRUE(test::pumpUntil(h.main, [&] { return h.main.pending() > 0; }));
    }
    // The stop has to come before the release, or the held 200 could arrive first and count as
    // readiness.
    backend->stopWaiting();
    if (answering) server.release();
    // Long enough for the answer to come in, and for virtual time to pass the retry's delay.
    EXPECT_FALSE(h.pumpUntil([&] { return h.readyCount > 0 || !h.alerts.empty(); }, 1));
    EXPECT_EQ(h.readyCount, 0);
    EXPECT_TRUE(h.alerts.empty());
    // The row with a 500 would show a second request here if its retry had survived the stop.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LocalBackend, PreviewPortReadsOnlyAnIntegerFromAnObject) {
  struct Case {
    std::string body;
    std::optional<int64_t> previewPort;
  } cases[] = {{"", std::nullopt},
               {R"({"preview_port": 5175})", 5175},
               {R"({"preview_port": "5175"})", std::nullopt},
               {R"({"preview_port": 5175.5})", std::nullopt},
               {"[1, 2]", std::nullopt},
               {"not json", std::nullopt}};
  test::HttpTestServer server;
  for (const auto& c : cases) {
    // A fresh harness for each row starts `readyCount` at 0 and leaves no preview port from the
    // row before. Every row answers 200, so readiness comes whatever the body holds, and only the
    // preview port depends on it.
    Harness h;
    auto backend = h.make(server.port(), h.recorder);
    server.setReply("/api/state", {200, {}, c.body});
    backend->waitForBackend(0);
    ASSERT_TRUE(h.pumpUntil([&] { return h.readyCount > 0; })) << c.body;
    EXPECT_EQ(backend->previewPort(), c.previewPort) << c.body;
  }
}

TEST(LocalBackend, MissingInterpreterAlertsAtOnceThenReadinessAlert) {
  Harness h;
  test::TempDir dir;
  // A name inside a new, empty folder, so the launch fails on any machine.
  h.other.interpreter = (dir / "no-python3").string();
  auto backend = h.make(1, h.other);  // nothing listens on port 1
  backend->startBackend(dir.path(), dir.path(), {});
  ASSERT_EQ(h.alerts.size(), 1u);
  // `rfind` with position 0 tests for a prefix; the reason after it comes from the launcher and is
  // not pinned.
  EXPECT_EQ(h.alerts[0].rfind("Could not start the local workspace: ", 0), 0u) << h.alerts[0];
  backend->waitForBackend(0);
  double start = h.clock.uptime();
  ASSERT_TRUE(h.pumpUntil([&] { return h.alerts.size() == 2; }));
  EXPECT_EQ(h.alerts[1], "The local workspace could not start. Another copy may be running on port 4174.");
  // This is virtual time, so refused connections add nothing to it however long they really take.
  EXPECT_NEAR(h.clock.uptime() - start, 6.0, 0.01);  // 30 retries 0.2 s apart
}

// A child that dies while the application runs is reaped then, not left defunct until quit.
TEST(LocalBackend, ReapsAChildThatEndsOnItsOwn) {
  Harness h;
  // It ignores the script argument and exits at once, which gives a real child that ends on its
  // own.
  h.other.interpreter = "/bin/true";
  auto backend = h.make(1, h.other);
  test::TempDir dir;
  backend->startBackend(dir.path(), dir.path(), {});
  ASSERT_NE(backend->backend(), nullptr);
  int pid = backend->backend()->pid();
  ASSERT_TRUE(test::waitUntilGone(pid, 10, true));
  // Ended but not yet waited for: the main queue has not advanced, so the reaping check has not
  // run.
  EXPECT_EQ(test::processState(pid), 'Z');
  h.main.advance(LocalBackend::kReapInterval);
  errno = 0;
  // ECHILD means the pid is no longer a child of this process, so it was already waited for. A
  // return of 0 would mean it still runs, and the pid itself that this very call reaped it.
  // Clearing errno first keeps an older value from passing.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the ended child was not reaped";
  EXPECT_EQ(test::processState(pid), 0);
}

TEST(LocalBackend, AnEndedChildIsReapedAndNotRestarted) {
  Harness h;
  auto backend = h.make(4174, h.recorder);
  backend->startBackend("/app", "/data", {});
  h.main.advance(LocalBackend::kReapInterval);
  // A check that finds the child still running leaves it alone and comes round again.
  EXPECT_FALSE(h.recorder.at(0).reaped);
  h.recorder.end(0);
  h.main.advance(LocalBackend::kReapInterval);
  EXPECT_TRUE(h.recorder.at(0).reaped);
  h.main.advance(10 * LocalBackend::kReapInterval);
  EXPECT_EQ(h.recorder.count(), 1u);
  EXPECT_EQ(h.main.pending(), 0u);  // the check stops once the child is reaped
  EXPECT_TRUE(h.alerts.empty());
}

// The development backend end to end: launch, ready, quit leaves no child behind.
TEST(LocalBackend, DevelopmentBackendStartsAnswersAndStops) {
  std::filesystem::path resources = test::developmentResources();
  // A missing script fails the case, while a missing interpreter only skips it.
  ASSERT_TRUE(std::filesystem::exists(resources / "server.py")) << resources;
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::TempDir data;
  Harness h;
  uint16_t port = test::freeLoopbackPort();
  auto backend = h.make(port, h.posix);
  backend->startBackend(resources, data.path(), processEnvironment());
  ASSERT_NE(backend->backend(), nullptr);
  // Waits in real time for the port before polling starts. The pump steps virtual time over the
  // retry delays, so all 31 attempts could be spent before the interpreter is up.
  ASSERT_TRUE(test::waitForListener(port, 30));
  backend->waitForBackend(0);
  ASSERT_TRUE(h.pumpUntil([&] { return h.readyCount > 0 || !h.alerts.empty(); }, 30));
  EXPECT_EQ(h.readyCount, 1);
  EXPECT_TRUE(h.alerts.empty());
  backend->terminate();
  // The child object is still there after `terminate`, and its exit is awaited here for up to ten
  // seconds.
  EXPECT_TRUE(backend->backend()->waitForExit(10));
}

}  // namespace
}  // namespace qv
