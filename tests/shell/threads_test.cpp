// The built program when a thread cannot start (as under a tight process or memory limit),
// with pthread_create failing from its n-th call on: while it starts, it says so in one
// sentence and ends with status 1 after stopping what it started; once running, what needed
// the thread fails and it runs on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "native/base/asio_executor.h"
#include "native/base/file.h"
#include "native/shell/thread_failure.h"
#include "tests/shell/program_run.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_failures.h"

namespace qv {
namespace {

using test::countLines;
using test::kReady;
using test::ProgramRun;

const std::string kNoBackend = "Alert: Quorvel — The local workspace could not start.";
const std::string kCannotStart =
    "Quorvel cannot start: a thread could not be made: Resource temporarily unavailable.\n";

// The program's threads fail from the `failFrom`-th on; `calls` records every attempt.
Environment failingThreads(std::optional<long> failFrom, const std::filesystem::path& calls = {}) {
  Environment env;
  env["LD_PRELOAD"] = QV_THREAD_FAILURES;
  // The sanitizer's runtime is no longer the first library loaded; the preloaded one forwards
  // to it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
  if (failFrom) env["QV_TEST_FAIL_THREADS_FROM"] = std::to_string(*failFrom);
  if (!calls.empty()) env["QV_TEST_THREAD_CALLS"] = calls.string();
  return env;
}

size_t linesIn(const std::filesystem::path& file) { return countLines(readFile(file).value_or(""), ""); }

class ProgramThreads : public ::testing::Test {
 protected:
  // A process the program leaves behind becomes this one's child, to be seen here.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  }

  // Children of the ended program that still run, after a grace time; the ended ones are
  // reaped, the running ones killed.
  static std::vector<int> leftBehind() {
    std::vector<int> running;
    for (int pid : test::childrenOf(::getpid())) {
      if (!test::waitUntilGone(pid, 10, true)) {
        running.push_back(pid);
        ::kill(pid, SIGKILL);
      }
      ::waitpid(pid, nullptr, 0);
    }
    return running;
  }

  // A data folder of its own for each run.
  std::string dataFolder(const std::string& name) {
    std::filesystem::create_directories(dir / name);
    return (dir / name).string();
  }

  // Waits until the program ended, got ready or told that its backend cannot be reached: its
  // wait status, or nothing while it runs on.
  static std::optional<int> endedOrRunning(ProgramRun& run) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = run.waitForExit(0)) return status;
      const std::string log = run.errors();
      if (log.find(kReady) != std::string::npos || log.find(kNoBackend) != std::string::npos) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "neither ended nor running within 120 s\n" << run.errors();
    return std::nullopt;
  }

  test::ShortTempDir dir;
};

// Every thread the launch starts, made to fail in turn, with those after it: the program
// either ends saying why, with status 1 and no backend left, or it runs on (the request
// that needed the thread failed) and quits cleanly.
TEST_F(ProgramThreads, AThreadTheLaunchCannotStartEndsItInOneSentenceOrFailsWhatNeededIt) {
  size_t launchThreads = 0;
  {
    ProgramRun run(dir, dataFolder("counted"), test::freeLoopbackPort(), failingThreads({}, dir / "calls.txt"), {},
                   "counted.txt");
    ASSERT_TRUE(run.waitForErrors(kReady, 90)) << run.errors();
    launchThreads = linesIn(dir / "calls.txt");
    run.expectCleanQuitOn(SIGTERM);
  }
  ASSERT_GT(launchThreads, 0u) << "the preloaded pthread_create was not called";
  EXPECT_TRUE(leftBehind().empty());

  size_t ended = 0;
  for (size_t n = 1; n <= launchThreads; ++n) {
    SCOPED_TRACE("threads fail from the " + std::to_string(n) + ". on");
    const std::string log = "failing-from-" + std::to_string(n) + ".txt";
    ProgramRun run(dir, dataFolder("data" + std::to_string(n)), test::freeLoopbackPort(), failingThreads(n), {}, log);
    if (auto status = endedOrRunning(run)) {
      ++ended;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status << "\n" << run.errors();
      EXPECT_EQ(countLines(run.errors(), "Quorvel cannot start"), 1u) << run.errors();
      EXPECT_NE(run.errors().find(kCannotStart), std::string::npos) << run.errors();
    } else {
      EXPECT_FALSE(run.waitForExit(1)) << run.errors();
      EXPECT_EQ(run.errors().find("Quorvel cannot start"), std::string::npos) << run.errors();
      run.expectCleanQuitOn(SIGTERM);
    }
    EXPECT_TRUE(leftBehind().empty()) << run.errors();
  }
  // Both are seen: the program's own threads are made before its loop runs, and the name
  // lookup's of its first request, to the backend, fails that request alone.
  EXPECT_GT(ended, 0u);
  EXPECT_LT(ended, launchThreads);
}

// Once running, a browser started again when the threads of its connection cannot start is a
// page that does not open, said in the log; the program runs on and quits cleanly, leaving no
// browser behind.
TEST_F(ProgramThreads, ABrowserWhoseConnectionCannotStartLaterLeavesTheProgramRunning) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  const std::filesystem::path failing = dir / "threads-fail";
  Environment env = failingThreads({});
  env["QV_TEST_FAIL_THREADS_WHILE"] = failing.string();
  env["QV_WEB_VIEW"] = "chromium";
  std::filesystem::create_directories(dir / "tmp");
  env["TMPDIR"] = (dir / "tmp").string();
  ProgramRun run(dir, dataFolder("data"), test::freeLoopbackPort(), env);
  ASSERT_TRUE(run.waitForErrors(kReady, 90)) << run.errors();
  int browser = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!browser && std::chrono::steady_clock::now() < deadline) {
    for (int child : test::childrenOf(run.pid())) {
      auto cmdline = readFile("/proc/" + std::to_string(child) + "/cmdline");
      if (cmdline && cmdline->find("--remote-debugging-pipe") != std::string::npos) browser = child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(browser, 0) << "no browser was started\n" << run.errors();

  std::ofstream(failing).close();
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  EXPECT_TRUE(run.waitForErrors(
      "Quorvel: a web view could not open its page: The browser's connection could not be started: Resource "
      "temporarily unavailable.\n",
      60))
      << run.errors();
  std::filesystem::remove(failing);
  EXPECT_FALSE(run.waitForExit(1)) << run.errors();
  run.expectCleanQuitOn(SIGTERM);
  EXPECT_EQ(run.errors().find("Quorvel cannot start"), std::string::npos) << run.errors();
  EXPECT_TRUE(leftBehind().empty()) << run.errors();
}

// A task on the main loop that cannot start a thread ends the loop through the quit sequence,
// said in one sentence; another failure is not taken for one.
TEST(MainLoop, AThreadThatCannotStartInATaskRunsTheQuitAndAnswersOne) {
  test::LogCapture log;
  int quits = 0;
  {
    EventLoop loop;
    loop.executor().post([] {
      test::FailingThreads failing;
      std::thread([] {}).join();
    });
    EXPECT_EQ(runMainLoop(loop, [&] { ++quits; }), 1);
  }
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kCannotStart.substr(0, kCannotStart.size() - 1)});
  {
    EventLoop loop;
    loop.executor().post([] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); });
    EXPECT_THROW((void)runMainLoop(loop, [&] { ++quits; }), std::system_error);
  }
  {
    EventLoop loop;
    loop.executor().post([&loop] { loop.stop(); });
    EXPECT_EQ(runMainLoop(loop, [&] { ++quits; }), 0);
  }
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace qv
