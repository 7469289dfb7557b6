// What a killed run of the program leaves behind: what the next start clears from the temporary
// folder after a kill of the program with its browser, and no process when a test leaves a run
// before its quit.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/shell/traces.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::BrowserRun;

// The killed run has a temporary folder as long as Chromium takes (62 bytes), too long for one
// inside the profile: Chromium's socket folder lies beside the profile, named by the profile's
// link to the socket, and both are left with the profile's owner file when the program and its
// browser are killed at once (power lost, say). The next start clears them as its browser
// starts, and its quit leaves the folder empty.
TEST(ProgramTraces, TheNextStartClearsWhatAKilledRunLeft) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const test::FolderOfLength longestFolder(62);
  const fs::path& longest = longestFolder.path();
  std::vector<std::string> killedLeft;
  {
    BrowserRun killed(dir, test::freeLoopbackPort(), "killed.txt", longest);
    killed.expectReady();
    if (HasFatalFailure()) return;
    const fs::path profile = test::profileFolderIn(longest);
    const std::vector<int> browser = profile.empty() ? std::vector<int>{} : test::browserProcesses(profile);
    ASSERT_FALSE(browser.empty()) << "no browser runs";
    for (int pid : browser) ::kill(pid, SIGSTOP);
    ASSERT_EQ(::kill(killed.run.pid(), SIGKILL), 0);
    for (int pid : browser) ::kill(pid, SIGKILL);
    ASSERT_TRUE(killed.run.waitForExit(10));
    for (int pid : browser) EXPECT_TRUE(test::waitUntilGone(pid, 10, true)) << pid;
    killedLeft = test::namesIn(longest);
    ASSERT_EQ(killedLeft.size(), 3u) << ::testing::PrintToString(killedLeft);
    EXPECT_TRUE(killedLeft[0].starts_with("org.chromium.Chromium.")) << killedLeft[0];
    EXPECT_TRUE(killedLeft[1].starts_with(test::kProfilePrefix)) << killedLeft[1];
    EXPECT_EQ(killedLeft[2], killedLeft[1] + ".owner");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(longest / killedLeft[1] / "SingletonSocket", ec),
              longest / killedLeft[0] / "SingletonSocket");
  }
  BrowserRun next(dir, test::freeLoopbackPort(), "next.txt", longest);
  next.expectReady();
  if (HasFatalFailure()) return;
  // Cleared when its browser started, not at its quit.
  for (const auto& name : killedLeft) EXPECT_FALSE(fs::exists(longest / name)) << name;
  next.run.expectCleanQuitOn(SIGTERM);
  EXPECT_EQ(test::namesIn(longest), std::vector<std::string>{});
}

// A test cut short (a failed assertion) leaves a run before its quit, and its processes with
// it: the program, its backend and its browser, run plainly and under the slowed kills, whose
// tracer, killed alone, would leave the program it traces running.
TEST(ProgramTraces, ARunLeftBeforeItsQuitLeavesNoProcessBehind) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  for (bool slowed : {false, true}) {
    SCOPED_TRACE(slowed ? "under the slowed kills" : "run plainly");
    if (slowed && !fs::exists(test::kSlowedKills.front()))
      GTEST_SKIP() << test::kSlowedKills.front() << " is not installed";
    test::ShortTempDir dir;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "tmp");
    test::ProgramLaunch launch;
    Environment extra;
    if (slowed) test::slowKills(launch, extra);
    std::vector<int> ran;
    {
      BrowserRun left(dir, test::freeLoopbackPort(), "left.txt", {}, extra, launch);
      if (test::browserAvailable()) {
        left.expectReady();
      } else {
        ASSERT_TRUE(left.run.waitForErrors(test::kReady, 120)) << left.run.errors();
      }
      if (HasFatalFailure()) return;
      ran = test::descendantsOf(left.run.pid());
      ran.push_back(left.run.pid());
      // The program and its backend, and the browser's where it runs, besides a wrapper.
      ASSERT_GE(ran.size(), size_t(2 + slowed + test::browserAvailable())) << ::testing::PrintToString(ran);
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
