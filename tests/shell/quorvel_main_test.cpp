// The built program, run as a user would: start-up lines, refused settings and data folders,
// the hand-off to a running instance, SIGHUP.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "native/platform/headless/headless_application.h"
#include "native/shell/local_backend.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::countLines;
using test::kHanded;
using test::kReady;
using test::ProgramRun;
using test::stepsLogged;

std::string environmentValue(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  return {};
}

// Run by hand, from another folder and without the test runner's variables, the tests still
// find the built program and the development backend.
TEST(TestPaths, FoundWithoutTheRunnersVariablesFromAnyFolder) {
  test::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  Environment saved;
  for (const char* name : {"QV_SOURCE_DIR", "QV_BINARY_DIR"})
    if (const char* v = std::getenv(name)) saved[name] = v;
  for (const char* name : {"QV_SOURCE_DIR", "QV_BINARY_DIR"}) ::unsetenv(name);
  std::filesystem::current_path(dir.path());
  std::filesystem::path program = test::binaryDir() / "native" / "app" / "quorvel", server;
  try {
    server = test::developmentResources() / "server.py";
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  std::filesystem::current_path(cwd);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(program)) << program;
  EXPECT_TRUE(program.is_absolute()) << program;
  EXPECT_TRUE(server.is_absolute() && std::filesystem::is_regular_file(server)) << server;
}

TEST(QuorvelProgram, RefusesADataFolderItCannotUse) {
  test::ShortTempDir dir;
  ASSERT_TRUE(atomicWrite(dir / "plain-file", "not a folder").ok());
  std::filesystem::create_directories(dir / "read-only");
  ::chmod((dir / "read-only").c_str(), 0500);
  struct Case {
    std::filesystem::path folder;
    std::string reason;
  } cases[] = {{dir / "plain-file", "it is not a folder"},
               {dir / "missing", "it does not exist"},
               {dir / "plain-file" / "below", "it does not exist"},
               {dir / "read-only", "it cannot be written"}};
  for (const auto& c : cases) {
    if (c.reason == "it cannot be written" && ::geteuid() == 0) continue;  // root writes anywhere
    ProgramRun run(dir, c.folder.string(), test::freeLoopbackPort());
    ASSERT_GT(run.pid(), 0);
    auto status = run.waitForExit(30);
    ASSERT_TRUE(status) << c.folder;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << c.folder;
    EXPECT_NE(run.errors().find("Quorvel cannot use the data folder " + c.folder.string() + ": " + c.reason),
              std::string::npos)
        << run.errors();
    EXPECT_TRUE(test::childrenOf(run.pid()).empty());
  }
  ::chmod((dir / "read-only").c_str(), 0700);
}

// Start-up names the data folder and the port (never a token); the launch, ready and
// termination sequences run in their fixed order; a hang-up ends the program through its
// termination sequence, which stops the backend.
TEST(QuorvelProgram, AnnouncesItselfAndStopsTheBackendOnHangUp) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  uint16_t port = test::freeLoopbackPort();
  ProgramRun run(dir, (dir / "data").string(), port);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors("Quorvel backend port: " + std::to_string(port) + "\n", 30)) << run.errors();
  EXPECT_NE(run.errors().find("Quorvel data folder: " + (dir / "data").string() + "\n"), std::string::npos)
      << run.errors();
  ASSERT_TRUE(test::waitForListener(port, 30));
  auto children = test::childrenOf(run.pid());
  ASSERT_EQ(children.size(), 1u);
  int backend = children[0];
  for (const char* name : {"QV_TOKEN", "QV_REMOTE_TOKEN"}) {
    std::string token = environmentValue(backend, name);
    ASSERT_EQ(token.size(), 32u) << name;
    EXPECT_EQ(run.errors().find(token), std::string::npos) << name << " was printed";
  }
  // The workspace reports to the backend: the path monitor's first report is a heartbeat,
  // and the agent poll is answered within its 5 s period once the backend is up.
  EXPECT_TRUE(run.waitForErrors("Quorvel: runtime heartbeat sent\n", 10)) << run.errors();
  EXPECT_TRUE(run.waitForErrors("Quorvel: agent poll answered with 2 agents\n", 10)) << run.errors();

  ASSERT_TRUE(run.waitForErrors(kReady, 10)) << run.errors();

  // A second copy without addresses runs its own launch sequence with its own backend.
  {
    std::filesystem::create_directories(dir / "data2");
    uint16_t port2 = test::freeLoopbackPort();
    ProgramRun second(dir, (dir / "data2").string(), port2, {}, {}, "second-copy.txt");
    ASSERT_TRUE(second.waitForErrors("Quorvel: launch: waitForBackend done\n", 30)) << second.errors();
    EXPECT_TRUE(test::waitForListener(port2, 30)) << second.errors();
    EXPECT_EQ(second.errors().find("already running"), std::string::npos) << second.errors();
    ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
    auto status = second.waitForExit(30);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.errors();
  }

  // A later launch with an address, its scheme in any case, hands it to this instance and
  // ends; other arguments are refused with the usage.
  {
    const std::string opened = "Quorvel: link opened: open\n";
    auto count = [](const std::string& text, const std::string& line) {
      size_t n = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      return n;
    };
    for (const char* address : {"quorvel://open/integrations", "QUORVEL://open/integrations"}) {
      SCOPED_TRACE(address);
      const size_t before = count(run.errors(), opened);
      ProgramRun second(dir, (dir / "data").string(), port, {}, {address}, "second.txt");
      auto status = second.waitForExit(30);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.errors();
      EXPECT_NE(second.errors().find(kHanded), std::string::npos) << second.errors();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (count(run.errors(), opened) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(count(run.errors(), opened), before + 1) << run.errors();
    }
    ProgramRun third(dir, (dir / "data").string(), port, {}, {"--port=1"}, "third.txt");
    auto status = third.waitForExit(30);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    EXPECT_NE(third.errors().find("usage: quorvel [quorvel:ADDRESS ...]"), std::string::npos);
  }

  run.expectCleanQuitOn(SIGHUP);
  EXPECT_TRUE(test::waitUntilGone(backend, 10, true));

  // Every step of every phase of the assembled program, between the shell's own steps: the
  // order constants decide within a phase, whatever order the subsystems attach in.
  using Steps = std::vector<std::string>;
  EXPECT_EQ(stepsLogged(run.errors(), "launch"),
            (Steps{"setActivationPolicy", "installEventSinks", "startBackend", "configureRemoteLink", "buildBarWindow",
                   "positionBar", "setUpStatusItem", "registerShortcut", "createCompanion", "startCompanionMonitoring",
                   "startWorkspaceMonitoring", "configureSuggestions", "registerObservers", "workspaceObservers",
                   "waitForBackend"}));
  EXPECT_EQ(stepsLogged(run.errors(), "ready"), (Steps{"loadBarPage", "orderFrontBar", "releaseDeepLinks",
                                                       "startSuggestions", "startRemoteLinkIfSignedIn"}));
  // The phone link and desktop sharing end on their own at quit; their place among these
  // steps is free.
  EXPECT_EQ(stepsLogged(run.errors(), "quit"),
            (Steps{"savePosition", "reportSleep", "remoteLinkWillTerminate", "closePairing", "stopWorkspaceTimers",
                   "stopTovikSession", "shutdownCompanion", "hideWorkspace", "removeWorkspaceListeners",
                   "stopLiveVoice", "stopDesktopSharing", "stopDesktopAutomation", "stopSpeech", "unregisterHotKey",
                   "sendWaitingRequests", "terminateBackend"}));
}

// Ctrl-C in a terminal interrupts the program's whole process group. The backend, in a group
// of its own, is not interrupted with it: the program's quit reports to it and then stops it.
TEST(QuorvelProgram, CtrlCEndsTheProgramThroughItsQuitWhichStopsTheBackend) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  uint16_t port = test::freeLoopbackPort();
  ProgramRun run(dir, (dir / "data").string(), port, {}, {}, "stderr.txt", true);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors("Quorvel: the backend answered; ready\n", 60)) << run.errors();
  auto children = test::childrenOf(run.pid());
  ASSERT_EQ(children.size(), 1u);
  const int backend = children[0];
  ASSERT_EQ(::getpgid(run.pid()), run.pid());
  EXPECT_NE(::getpgid(backend), run.pid()) << "the backend would be interrupted with the program";

  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  auto status = run.waitForExit(30);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_TRUE(test::waitUntilGone(backend, 10, true)) << "the backend outlived the program";
  const auto quit = stepsLogged(run.errors(), "quit");
  ASSERT_FALSE(quit.empty()) << run.errors();
  EXPECT_NE(std::find(quit.begin(), quit.end(), "reportSleep"), quit.end()) << run.errors();
  EXPECT_EQ(quit.back(), "terminateBackend") << run.errors();
  EXPECT_NE(run.errors().find("Quorvel: runtime sleep sent\n"), std::string::npos) << run.errors();
}

// As scripts/run.sh runs it: the pages run in Chromium, so the development bar page signs in
// its user, the workspace becomes available and the backend's announcement is shown as a
// toast and ended. Chromium and the backend end with the program.
TEST(QuorvelProgram, DevelopmentRunShowsTheAnnouncementInChromium) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  uint16_t port = test::freeLoopbackPort();
  std::filesystem::create_directories(dir / "tmp");
  ProgramRun run(dir, (dir / "data").string(), port, {{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", (dir / "tmp").string()}});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors("Quorvel runs its pages in Chromium.\n", 30)) << run.errors();
  for (const char* line :
       {"Quorvel: agent poll answered with 2 agents\n", "Quorvel: runtime heartbeat sent\n",
        "Quorvel: toast shown: integration-connected\n", "Quorvel: toast ended: integration-connected\n"})
    EXPECT_TRUE(run.waitForErrors(line, 60)) << line << run.errors();
  auto children = test::childrenOf(run.pid());
  run.expectCleanQuitOn(SIGTERM);
  for (int child : children) EXPECT_TRUE(test::waitUntilGone(child, 10, true)) << child;
}

// Settings the program cannot use stop it with one sentence before it starts anything, as
// a data folder it cannot use does; so does a home where its data folder cannot be made,
// with the reason the system gave.
TEST(QuorvelProgram, RefusesSettingsItCannotUse) {
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "read-only-home");
  ::chmod((dir / "read-only-home").c_str(), 0500);
  // What making a folder in `home` says, the way the program makes its data folder there.
  auto makeError = [](const std::filesystem::path& home) -> std::optional<std::string> {
    const auto folder = home / "Library";
    if (::mkdir(folder.c_str(), 0700) != 0) return std::string(std::strerror(errno));
    ::rmdir(folder.c_str());
    return std::nullopt;  // root writes anywhere
  };
  auto dataFolder = [](const std::filesystem::path& home) {
    return (home / "Library" / "Application Support" / "Quorvel").string();
  };
  struct Case {
    Environment settings;
    std::string line;
  } cases[] = {
      {{{"QV_PORT", "abc"}}, "Quorvel cannot use QV_PORT=abc: it is not a port number from 1024 to 65535."},
      {{{"QV_PORT", "70000"}}, "Quorvel cannot use QV_PORT=70000: it is not a port number from 1024 to 65535."},
      {{{"QV_WEB_VIEW", "bogus"}}, "Quorvel cannot use QV_WEB_VIEW=bogus: it is neither headless nor chromium."},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A folder the system refuses to make even for root, and one only an ordinary user cannot.
  for (const std::filesystem::path& home : {std::filesystem::path("/sys"), dir / "read-only-home"})
    if (auto error = makeError(home); error && std::filesystem::is_directory(home))
      all.push_back(
          {{{"HOME", home.string()}, {"QV_DATA_DIR", ""}},
           "Quorvel cannot use the data folder " + dataFolder(home) + ": it cannot be made: " + *error + "."});
  for (const auto& c : all) {
    std::string settings;
    for (const auto& [name, value] : c.settings) settings += name + "=" + value + " ";
    SCOPED_TRACE(settings);
    ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(), c.settings);
    ASSERT_GT(run.pid(), 0);
    auto status = run.waitForExit(30);
    ASSERT_TRUE(status) << run.errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << run.errors();
    EXPECT_NE(run.errors().find(c.line + "\n"), std::string::npos) << run.errors();
    EXPECT_EQ(countLines(run.errors(), "Quorvel: launch: "), 0u) << run.errors();
  }
  ::chmod((dir / "read-only-home").c_str(), 0700);
}

// Whether bubblewrap can start a program here with /proc hidden; the reason when it cannot.
std::string hiddenProcUnavailable() {
#ifdef __SANITIZE_THREAD__
  return "ThreadSanitizer reads the program's memory map from /proc";
#endif
  if (!std::filesystem::exists("/usr/bin/bwrap")) return "/usr/bin/bwrap is not installed";
  const int status = std::system("/usr/bin/bwrap --dev-bind / / --tmpfs /proc /bin/true >/dev/null 2>&1");
  if (status != 0) return "bwrap cannot hide /proc here (status " + std::to_string(status) + ")";
  return {};
}

// AddressSanitizer reads its options from /proc: without it LeakSanitizer, which cannot list
// the threads there, ends every run with a status of its own, and only the lines tell.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kOwnStatusWithoutProc = false;
#else
constexpr bool kOwnStatusWithoutProc = true;
#endif

// The command lines of the processes below `pid`, each with its arguments joined by spaces.
std::vector<std::string> commandLinesBelow(int pid) {
  std::vector<std::string> lines;
  for (int child : test::descendantsOf(pid)) {
    std::string line = readFile("/proc/" + std::to_string(child) + "/cmdline").value_or("");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty()) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Without /proc, as in a chroot or a sandbox that mounts none, and started in a folder that
// holds a backend script, the program never runs that script. Started by a path, absolute or
// relative to that folder, it runs the backend beside itself; started through a descriptor,
// whose path nothing can follow without /proc, it has no folder of its own and refuses in
// one sentence before it starts anything.
TEST(QuorvelProgram, WithoutProcItNeverRunsABackendFromItsWorkingFolder) {
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  if (auto why = hiddenProcUnavailable(); !why.empty()) GTEST_SKIP() << why;
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const fs::path start = dir / "start", marker = dir / "planted-script-ran";
  fs::create_directories(start / "resources");
  ASSERT_TRUE(
      atomicWrite(start / "resources" / "server.py", "open('" + marker.string() + "', 'w').write('ran')\n").ok());
  const fs::path program = test::binaryDir() / "native" / "app" / "quorvel";
  const std::string ownBackend = std::string(LocalBackend::kInterpreter) + " " +
                                 (fs::canonical(program).parent_path() / "resources" / "server.py").string();
  struct Case {
    std::string name;
    std::vector<std::string> starter;  // before the program's path
    bool runs;
  } cases[] = {
      {"started by its absolute path", {}, true},
      // The shell runs the path as written; the program's path it is given goes unused.
      {"started by a path relative to the working folder",
       {"/bin/sh", "-c", "exec '" + fs::relative(program, start).string() + "'"},
       true},
      {"started through a descriptor",
       {"/usr/bin/python3", "-c",
        "import os, sys; os.dup2(os.open(sys.argv[1], os.O_RDONLY), 9, inheritable=False); "
        "os.execve(9, sys.argv[1:], os.environ)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProgramLaunch launch;
    launch.wrapper = {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--tmpfs", "/proc", "--chdir", start.string()};
    launch.wrapper.insert(launch.wrapper.end(), c.starter.begin(), c.starter.end());
    ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {}, "stderr.txt", false, launch);
    ASSERT_GT(run.pid(), 0);
    if (c.runs) {
      ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
      const auto lines = commandLinesBelow(run.pid());
      EXPECT_NE(std::find(lines.begin(), lines.end(), ownBackend), lines.end()) << ::testing::PrintToString(lines);
      if (kOwnStatusWithoutProc) {
        run.expectCleanQuitOn(SIGTERM);
      } else {
        ASSERT_EQ(::kill(run.programPid(), SIGTERM), 0);
        ASSERT_TRUE(run.waitForExit(30)) << run.errors();
        EXPECT_NE(run.errors().find("Quorvel: quit: terminateBackend done\n"), std::string::npos) << run.errors();
      }
    } else {
      auto status = run.waitForExit(30);
      ASSERT_TRUE(status) << run.errors();
      if (kOwnStatusWithoutProc) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << run.errors();
      }
      EXPECT_NE(run.errors().find("Quorvel cannot start: it cannot find the folder it runs from, which holds its "
                                  "backend: /proc/self/exe cannot be read (No such file or directory), and the path "
                                  "it was started by, /dev/fd/9, cannot be followed (No such file or directory).\n"),
                std::string::npos)
          << run.errors();
      EXPECT_EQ(countLines(run.errors(), "Quorvel: launch: "), 0u) << run.errors();
    }
    EXPECT_FALSE(fs::exists(marker)) << run.errors();
  }
}

// A folder for the door that no local socket can name, or a folder in the door's place, leaves
// the program running without taking addresses from later launches; the address it was given
// is its own to open. (A settings folder below a file is refused: home_test.)
TEST(QuorvelProgram, RunsWhenItsDoorCannotOpen) {
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  const std::string longFolder = (dir / std::string(120, 'x')).string();
  std::filesystem::create_directories(dir / "taken" / "quorvel" / "open.sock");
  ASSERT_TRUE(atomicWrite(dir / "taken" / "quorvel" / "open.sock" / "kept", "a user's file").ok());
  struct Case {
    Environment folders;
    std::string reason;
  } cases[] = {{{{"XDG_DATA_HOME", longFolder}}, "its path is too long for a local socket"},
               {{{"XDG_DATA_HOME", (dir / "taken").string()}}, "a folder is in its place"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(), c.folders, {"quorvel://open/integrations"});
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.waitForErrors("Quorvel: launch: waitForBackend done\n", 60)) << run.errors();
    EXPECT_NE(run.errors().find("Quorvel cannot take addresses from later launches"), std::string::npos)
        << run.errors();
    EXPECT_NE(run.errors().find(c.reason), std::string::npos) << run.errors();
    run.expectCleanQuitOn(SIGTERM);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "taken" / "quorvel" / "open.sock" / "kept"));
}

// A later launch hands each argument as exactly one address, and ends with 0 only when the
// running instance said it took them all: a line break inside an argument is refused at the
// command line, and addresses past what the instance takes at once are not sent.
TEST(QuorvelProgram, HandOffDeliversEveryAddressOrSaysItDidNot) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  uint16_t port = test::freeLoopbackPort();
  ProgramRun running(dir, (dir / "data").string(), port);
  ASSERT_GT(running.pid(), 0);
  ASSERT_TRUE(running.waitForErrors(kReady, 60)) << running.errors();

  // Appended: GCC 12 at -O3 misreads the temporary of a literal joined to a string as an overflow.
  std::string padded = "quorvel://open/integrations?pad=";
  padded.append(1024 - 33, 'p');
  std::vector<std::string> many;
  for (size_t bytes = 0; bytes < 76 * 1024; bytes += 1024) many.push_back(padded);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string line;
  } cases[] = {
      {{"quorvel:x\nquorvel://open/invite"},
       2,
       "Quorvel cannot open argument 1: an address cannot hold a line break or another control character.\n"},
      {many, 1, "Quorvel is already running, but the addresses take "},
      {{"quorvel://open/integrations"}, 0, kHanded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ProgramRun later(dir, (dir / "data").string(), port, {}, c.args, "later.txt");
    auto status = later.waitForExit(30);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exitCode) << later.errors();
    EXPECT_NE(later.errors().find(c.line), std::string::npos) << later.errors();
  }
  // Only the last launch's address was opened.
  ASSERT_TRUE(running.waitForErrors("Quorvel: link opened: ", 10)) << running.errors();
  EXPECT_EQ(countLines(running.errors(), "Quorvel: link opened: "), 1u) << running.errors();
  running.expectCleanQuitOn(SIGTERM);
}

// Without a usable temporary folder no browser profile can be made: the program says so in
// one line and runs its pages in the headless web view.
TEST(QuorvelProgram, WithoutATemporaryFolderThePagesLoadWithoutChromium) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  const std::string missing = (dir / "missing").string();
  ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(),
                 {{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", missing}});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
  const std::string said =
      "Quorvel cannot run its pages in Chromium: The temporary folder " + missing + " cannot be used: ";
  EXPECT_NE(run.errors().find(said), std::string::npos) << run.errors();
  EXPECT_EQ(run.errors().find("Quorvel runs its pages in Chromium."), std::string::npos) << run.errors();
  run.expectCleanQuitOn(SIGTERM);
}

// A browser killed again and again is started again up to the restart limit; the log says
// "load again" only for the exits that are followed by a start, and the browser given up is
// reaped at once rather than left until quit.
TEST(QuorvelProgram, ABrowserThatKeepsStoppingIsGivenUpSayingOnlyWhatHappens) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "tmp");
  ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(),
                 {{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", (dir / "tmp").string()}});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
  // The running browser: the program's child on the DevTools pipe, another than `previous`.
  auto browserOf = [&](int previous) {
    for (int child : test::childrenOf(run.pid())) {
      auto cmdline = readFile("/proc/" + std::to_string(child) + "/cmdline");
      if (child != previous && cmdline && cmdline->find("--remote-debugging-pipe") != std::string::npos &&
          test::processState(child) != 'Z')
        return child;
    }
    return 0;
  };
  // The default limit: three restarts within a minute, so the fourth exit is the last.
  int browser = 0;
  for (int exit = 1; exit <= 4; ++exit) {
    SCOPED_TRACE(exit);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int next = 0;
    while (!(next = browserOf(browser)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(next, 0) << "no browser was started\n" << run.errors();
    browser = next;
    ASSERT_EQ(::kill(browser, SIGKILL), 0);
    const std::string stopped = "Quorvel: the browser (process " + std::to_string(browser) + ") stopped";
    ASSERT_TRUE(run.waitForErrors(stopped, 30)) << run.errors();
    EXPECT_TRUE(run.waitForErrors(stopped + (exit < 4 ? "; its pages load again.\n" : ".\n"), 10)) << run.errors();
  }
  EXPECT_TRUE(run.waitForErrors("Quorvel cannot run its pages in Chromium: it stopped too often", 10)) << run.errors();
  const std::string log = run.errors();
  size_t again = 0;
  for (size_t at = log.find("load again"); at != std::string::npos; at = log.find("load again", at + 1)) ++again;
  EXPECT_EQ(again, 3u) << log;
  EXPECT_TRUE(test::waitUntilGone(browser, 10)) << "the last browser was not reaped";
  run.expectCleanQuitOn(SIGTERM);
}

}  // namespace
}  // namespace qv
