// What a run of the program leaves behind: nothing in the temporary folder once it quits,
// however it is told to, nor for long after it was killed, and no process once the test leaves
// it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kReady;
using test::ProgramRun;

constexpr const char* kInChromium = "Quorvel runs its pages in Chromium.\n";
// Only a page that runs in Chromium signs in and shows the backend's announcement.
constexpr const char* kPagesRan = "Quorvel: toast shown: integration-connected\n";

bool chromiumAvailable() { return fs::exists("/usr/bin/python3") && fs::exists("/usr/bin/chromium"); }

// Whether every process started with a profile in `tmp` has ended, within 10 s.
bool waitUntilNoBrowser(const fs::path& tmp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!test::browserProcesses(tmp).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// A run with the pages in Chromium and a temporary folder of its own, `dir`/tmp unless named.
struct BrowserRun {
  BrowserRun(const test::TempDir& dir, uint16_t port, const std::string& log, fs::path temporary = {},
             Environment extra = {}, const test::ProgramLaunch& launch = {})
      : run(dir, (dir / "data").string(), port, withBrowser(dir, temporary, std::move(extra)), {}, log, false, launch) {
  }
  static Environment withBrowser(const test::TempDir& dir, const fs::path& temporary, Environment extra) {
    extra["QV_WEB_VIEW"] = "chromium";
    extra["TMPDIR"] = (temporary.empty() ? dir / "tmp" : temporary).string();
    return extra;
  }
  ProgramRun run;
};

// The command the program runs under to slow every kill it and its browser make, and each
// one's first removal of a folder, as a loaded machine slows them: an orderly exit of the
// browser, begun before the kill, has removed the profile's link to its socket but not yet the
// socket's folder when the kill lands.
const std::vector<std::string> kSlowedKills = {"/usr/bin/strace",
                                               "-f",
                                               "-qq",
                                               "--seccomp-bpf",
                                               "-o",
                                               "/dev/null",
                                               "-e",
                                               "trace=kill,rmdir",
                                               "-e",
                                               "inject=kill:delay_enter=700000",
                                               "-e",
                                               "inject=rmdir:delay_enter=1500000:when=1"};

// A run under the slowed kills, as `launch` and `extra` give it.
void slowKills(test::ProgramLaunch& launch, Environment& extra) {
  launch.wrapper = kSlowedKills;
  // The leak checker cannot run under a tracer.
  const char* sanitizers = std::getenv("ASAN_OPTIONS");
  extra["ASAN_OPTIONS"] = std::string(sanitizers ? sanitizers : "") + ":detect_leaks=0";
}

// Each quit a user can ask for, an impatient Ctrl-C (a second SIGINT while the quit runs)
// included, with temporary folders short enough to hold the browser's own and long enough
// that its socket's folder lies beside the profile, also when the kills are slow; and a kill
// of the program with its browser followed by a run that clears what the killed one left: the
// quit ends with status 0, and neither the temporary folder, the settings folder nor the
// process table holds anything of the program's afterwards.
TEST(ProgramTraces, TheTemporaryFolderIsLeftEmptyAfterAQuitAndAfterAKilledRun) {
  if (!chromiumAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  using std::chrono::milliseconds;
  struct Quit {
    const char* name;
    int signal;
    std::optional<milliseconds> again{};
    int runs = 1;
    size_t temporaryLength = 0;  // 0: the shortest a folder of its own can be
    bool slowed = false;
  } quits[] = {{"SIGINT", SIGINT},
               {"SIGTERM, a temporary folder of 35 bytes", SIGTERM, {}, 1, 35},
               {"SIGHUP, a temporary folder of 62 bytes", SIGHUP, {}, 1, 62},
               {"SIGINT twice, 5 ms apart", SIGINT, milliseconds(5), 3},
               {"SIGINT twice, 500 ms apart, a temporary folder of 48 bytes", SIGINT, milliseconds(500), 2, 48},
               {"SIGINT with slowed kills, a temporary folder of 48 bytes", SIGINT, {}, 1, 48, true}};
  for (const auto& quit : quits)
    for (int i = 0; i < quit.runs; ++i) {
      SCOPED_TRACE(std::string(quit.name) + ", run " + std::to_string(i));
      // Each run's own, so that what one leaves shows in no other's.
      const test::FolderOfLength own(quit.temporaryLength ? quit.temporaryLength : test::FolderOfLength::shortest());
      const fs::path& temporary = own.path();
      test::ProgramLaunch launch;
      Environment extra;
      if (quit.slowed) {
        ASSERT_TRUE(fs::exists(kSlowedKills.front())) << kSlowedKills.front() << " is not installed";
        slowKills(launch, extra);
      }
      BrowserRun browser(dir, test::freeLoopbackPort(), "run-" + std::to_string(i) + "-" + quit.name + ".txt",
                         temporary, extra, launch);
      ASSERT_TRUE(browser.run.waitForErrors(kReady, 120)) << browser.run.errors();
      ASSERT_NE(browser.run.errors().find(kInChromium), std::string::npos) << browser.run.errors();
      ASSERT_TRUE(browser.run.waitForErrors(kPagesRan, 60)) << browser.run.errors();
      EXPECT_FALSE(entriesOf(temporary).empty()) << "the browser keeps nothing there: this test shows nothing";
      const auto children = test::childrenOf(browser.run.programPid());
      browser.run.expectCleanQuitOn(quit.signal, quit.again);
      EXPECT_EQ(entriesOf(temporary), std::vector<std::string>{});
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "xdg" / "quorvel" / "open.sock", ec)));
      for (int child : children) EXPECT_TRUE(test::waitUntilGone(child, 10, true)) << "process " << child;
      EXPECT_TRUE(waitUntilNoBrowser(temporary)) << "a browser of the run outlived it";
    }

  // The killed run has a temporary folder as long as Chromium takes (62 bytes), too long for
  // one inside the profile: Chromium's socket folder lies beside the profile, named by the
  // profile's link to the socket, and both are left with the profile's owner file when the
  // program and its browser are killed at once (power lost, say). The next start clears them.
  const test::FolderOfLength longestFolder(62);
  const fs::path& longest = longestFolder.path();
  std::vector<std::string> killedLeft;
  {
    BrowserRun killed(dir, test::freeLoopbackPort(), "killed.txt", longest);
    ASSERT_TRUE(killed.run.waitForErrors(kReady, 90)) << killed.run.errors();
    ASSERT_TRUE(killed.run.waitForErrors(kPagesRan, 60)) << killed.run.errors();
    std::vector<int> browser;
    for (const auto& name : entriesOf(longest))
      if (name.starts_with("quorvel-chromium-") && fs::is_directory(longest / name))
        browser = test::browserProcesses(longest / name);
    ASSERT_FALSE(browser.empty()) << "no browser runs";
    for (int pid : browser) ::kill(pid, SIGSTOP);
    ASSERT_EQ(::kill(killed.run.pid(), SIGKILL), 0);
    for (int pid : browser) ::kill(pid, SIGKILL);
    ASSERT_TRUE(killed.run.waitForExit(10));
    for (int pid : browser) EXPECT_TRUE(test::waitUntilGone(pid, 10, true)) << pid;
    killedLeft = entriesOf(longest);
    std::sort(killedLeft.begin(), killedLeft.end());
    ASSERT_EQ(killedLeft.size(), 3u) << ::testing::PrintToString(killedLeft);
    EXPECT_TRUE(killedLeft[0].starts_with("org.chromium.Chromium.")) << killedLeft[0];
    EXPECT_TRUE(killedLeft[1].starts_with("quorvel-chromium-")) << killedLeft[1];
    EXPECT_EQ(killedLeft[2], killedLeft[1] + ".owner");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(longest / killedLeft[1] / "SingletonSocket", ec),
              longest / killedLeft[0] / "SingletonSocket");
  }
  BrowserRun next(dir, test::freeLoopbackPort(), "next.txt", longest);
  ASSERT_TRUE(next.run.waitForErrors(kReady, 90)) << next.run.errors();
  ASSERT_TRUE(next.run.waitForErrors(kPagesRan, 60)) << next.run.errors();
  // Cleared when its browser started, not at its quit.
  for (const auto& name : killedLeft) EXPECT_FALSE(fs::exists(longest / name)) << name;
  next.run.expectCleanQuitOn(SIGTERM);
  EXPECT_EQ(entriesOf(longest), std::vector<std::string>{});
}

// A test cut short (a failed assertion) leaves a run before its quit, and its processes with
// it: the program, its backend and its browser, run plainly and under the slowed kills, whose
// tracer, killed alone, would leave the program it traces running.
TEST(ProgramTraces, ARunLeftBeforeItsQuitLeavesNoProcessBehind) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  for (bool slowed : {false, true}) {
    SCOPED_TRACE(slowed ? "under the slowed kills" : "run plainly");
    if (slowed && !fs::exists(kSlowedKills.front())) GTEST_SKIP() << kSlowedKills.front() << " is not installed";
    test::ShortTempDir dir;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "tmp");
    test::ProgramLaunch launch;
    Environment extra;
    if (slowed) slowKills(launch, extra);
    std::vector<int> ran;
    {
      BrowserRun left(dir, test::freeLoopbackPort(), "left.txt", {}, extra, launch);
      ASSERT_TRUE(left.run.waitForErrors(kReady, 120)) << left.run.errors();
      if (chromiumAvailable()) {
        ASSERT_TRUE(left.run.waitForErrors(kPagesRan, 60)) << left.run.errors();
      }
      ran = test::descendantsOf(left.run.pid());
      ran.push_back(left.run.pid());
      // The program and its backend, and the browser's where it runs, besides a wrapper.
      ASSERT_GE(ran.size(), size_t(2 + slowed + chromiumAvailable())) << ::testing::PrintToString(ran);
    }
    std::vector<std::string> outlived;
    for (int pid : ran)
      if (!test::waitUntilGone(pid, 10, true)) {
        std::string name = readFile("/proc/" + std::to_string(pid) + "/comm").value_or("");
        outlived.push_back(std::to_string(pid) + " " + name.substr(0, name.find('\n')));
        ::kill(pid, SIGKILL);
      }
    EXPECT_EQ(outlived, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qv
