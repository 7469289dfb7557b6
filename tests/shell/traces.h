#pragma once
// What the tests of what a run leaves behind share: runs with their pages in Chromium, each
// with a temporary folder of its own, and the quits a user can ask for.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "tests/shell/browser_runs.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

// Whether every process started with a profile in `tmp` has ended, within 10 s.
inline bool waitUntilNoBrowser(const std::filesystem::path& tmp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!browserProcesses(tmp).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The browser's profile in a run's temporary folder, as a quit or a kill finds it.
struct ProfileState {
  // What it lacks of what a quit or a kill must take away, one a line, or nothing: the profile
  // folder with the browser's lock and socket linked from it, the socket, and the owner file
  // beside it, which records the socket when its folder lies beside the profile.
  std::string lacks;
  // Whether the socket's folder lies beside the profile: the run's temporary folder, too long to
  // hold the browser's own inside the profile, is the browser's too.
  bool socketBeside = false;
};

// The browser's profile folder in `temporary` that is not one of `earlier`; empty when none is.
inline std::filesystem::path profileFolderIn(const std::filesystem::path& temporary,
                                             const std::vector<std::string>& earlier = {}) {
  std::filesystem::path profile;
  for (const auto& folder : profileFolders(temporary))
    if (std::find(earlier.begin(), earlier.end(), folder.filename()) == earlier.end()) profile = folder;
  return profile;
}

// The state of the profile in `temporary` that is not one of `earlier`.
inline ProfileState profileIn(const std::filesystem::path& temporary, const std::vector<std::string>& earlier = {}) {
  namespace fs = std::filesystem;
  const fs::path profile = profileFolderIn(temporary, earlier);
  if (profile.empty()) return {"no profile in " + temporary.string() + "\n"};
  ProfileState state;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(profile / "SingletonLock", ec))) state.lacks += "no SingletonLock\n";
  const fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
  if (ec || !fs::exists(fs::symlink_status(socket, ec))) {
    state.lacks += "no socket linked from the profile\n";
    return state;
  }
  state.socketBeside = !socket.string().starts_with(profile.string() + "/");
  const auto owner = readFile(profile.string() + ".owner").value_or("");
  if (state.socketBeside && owner.find("\n" + socket.string() + "\n") == std::string::npos)
    state.lacks += "the owner file does not record the socket " + socket.string() + ": " + owner + "\n";
  return state;
}

// A run with the pages in Chromium and a temporary folder of its own, `dir`/tmp unless named.
struct BrowserRun {
  BrowserRun(const TempDir& dir, uint16_t port, const std::string& log, std::filesystem::path temporary = {},
             Environment extra = {}, const ProgramLaunch& launch = {})
      : temporary(temporary.empty() ? dir / "tmp" : temporary),
        earlier(namesIn(this->temporary)),
        run(dir, (dir / "data").string(), port, withBrowser(this->temporary, std::move(extra)), {}, log, false,
            launch) {}
  static Environment withBrowser(const std::filesystem::path& temporary, Environment extra) {
    extra["QV_WEB_VIEW"] = "chromium";
    extra["TMPDIR"] = temporary.string();
    return extra;
  }
  // Asserts that the program is ready with its pages in Chromium and its browser has made its
  // profile whole, which is what a quit or a kill finds to take away. Where the run's temporary
  // folder is the browser's too, it waits until the pages ran, at their first poll of the
  // backend: while they start, the browser makes files there that it unlinks at once, and a kill
  // in that moment leaves one.
  void expectReady(double seconds = 120) {
    ASSERT_TRUE(run.waitForErrors(kReady, seconds)) << run.errors();
    ASSERT_NE(run.errors().find(kInChromium), std::string::npos) << run.errors();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ProfileState profile;
    while (!(profile = profileIn(temporary, earlier)).lacks.empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(profile.lacks, "") << "the browser's profile was not made whole";
    if (profile.socketBeside) {
      ASSERT_TRUE(run.waitForErrors(kPagesRan, 60)) << run.errors();
    }
  }

  std::filesystem::path temporary;
  // What lay in it before the run: a killed run's profile is not this one's.
  std::vector<std::string> earlier;
  ProgramRun run;
};

// The command the program runs under to slow every kill it and its browser make, and each
// one's first removal of a folder, as a loaded machine slows them: an orderly exit of the
// browser, begun before the kill, has removed the profile's link to its socket but not yet the
// socket's folder when the kill lands.
inline const std::vector<std::string> kSlowedKills = {"/usr/bin/strace",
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
inline void slowKills(ProgramLaunch& launch, Environment& extra) {
  launch.wrapper = kSlowedKills;
  // The leak checker cannot run under a tracer.
  const char* sanitizers = std::getenv("ASAN_OPTIONS");
  extra["ASAN_OPTIONS"] = std::string(sanitizers ? sanitizers : "") + ":detect_leaks=0";
}

// A quit a user can ask for, run `runs` times, each in a temporary folder of its own.
struct Quit {
  const char* name;
  int signal;
  // A second SIGINT this long after the first, as an impatient Ctrl-C.
  std::optional<std::chrono::milliseconds> again{};
  int runs = 1;
  size_t temporaryLength = 0;  // 0: the shortest a folder of its own can be
  bool slowed = false;
};

// Each run of `quit` ends with status 0, and leaves neither the temporary folder, the door in
// the settings folder nor a process of its own.
inline void expectQuitLeavesNothing(const ShortTempDir& dir, const Quit& quit) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "data");
  for (int i = 0; i < quit.runs; ++i) {
    SCOPED_TRACE(std::string(quit.name) + ", run " + std::to_string(i));
    // Each run's own, so that what one leaves shows in no other's.
    const FolderOfLength own(quit.temporaryLength ? quit.temporaryLength : FolderOfLength::shortest());
    const fs::path& temporary = own.path();
    ProgramLaunch launch;
    Environment extra;
    if (quit.slowed) {
      ASSERT_TRUE(fs::exists(kSlowedKills.front())) << kSlowedKills.front() << " is not installed";
      slowKills(launch, extra);
    }
    BrowserRun browser(dir, freeLoopbackPort(), "run-" + std::to_string(i) + "-" + quit.name + ".txt", temporary, extra,
                       launch);
    browser.expectReady();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_FALSE(namesIn(temporary).empty()) << "the browser keeps nothing there: this test shows nothing";
    const auto children = childrenOf(browser.run.programPid());
    browser.run.expectCleanQuitOn(quit.signal, quit.again);
    EXPECT_EQ(namesIn(temporary), std::vector<std::string>{});
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "xdg" / "quorvel" / "open.sock", ec)));
    for (int child : children) EXPECT_TRUE(waitUntilGone(child, 10, true)) << "process " << child;
    EXPECT_TRUE(waitUntilNoBrowser(temporary)) << "a browser of the run outlived it";
  }
}

}  // namespace qv::test
