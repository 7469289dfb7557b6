// Instances of the program whose browsers' profiles share a temporary folder: in another pid
// namespace, and past their program's kill.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "native/platform/chromium/browser_profile.h"
#include "tests/shell/browser_runs.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::ProgramRun;

// Whether `unshare` makes a pid namespace here; the reason when it cannot.
std::string pidNamespaceUnavailable() {
  if (!std::filesystem::exists("/usr/bin/unshare")) return "/usr/bin/unshare is not installed";
  const int status = std::system("/usr/bin/unshare --pid --fork --mount-proc /bin/true >/dev/null 2>&1");
  if (status != 0) return "unshare cannot make a pid namespace here (status " + std::to_string(status) + ")";
  return {};
}

// Instances of the program, each with its own settings, sharing a temporary folder of 50
// bytes, where the browsers' socket folders lie beside their profiles.
class SharedTemporaryFolder {
 public:
  struct Instance {
    std::unique_ptr<ProgramRun> run;
    std::filesystem::path profile, socketFolder;
    // Its browser: the program's child that was given the profile.
    int browser() const {
      const auto named = test::browserProcesses(profile);
      for (int child : test::childrenOf(run->programPid()))
        if (std::find(named.begin(), named.end(), child) != named.end()) return child;
      return 0;
    }
    // What its profile lacks of a whole one, one a line: its owner file beside it, which records
    // the browser's socket, the browser's lock and its socket.
    std::string unwhole() const {
      std::string lacks = unleft();
      for (const char* entry : {"SingletonLock", "SingletonSocket"})
        if (!std::filesystem::exists(std::filesystem::symlink_status(profile / entry)))
          lacks += "no " + (profile / entry).string() + "\n";
      if (!std::filesystem::is_directory(socketFolder)) lacks += "no socket folder " + socketFolder.string() + "\n";
      return lacks;
    }
    // What it lacks of what no kill takes: the profile folder and its owner file, with the socket
    // recorded.
    std::string unleft() const {
      std::string lacks;
      if (!std::filesystem::is_directory(profile)) lacks += "no profile folder " + profile.string() + "\n";
      const auto owner = profileOwnerFile(profile);
      const auto record = readFile(owner).value_or("");
      if (socketFolder.empty() ||
          record.find("\n" + (socketFolder / "SingletonSocket").string() + "\n") == std::string::npos)
        lacks += "no socket in " + owner.string() + ": " + record + "\n";
      return lacks;
    }
    void expectWhole() const { EXPECT_EQ(unwhole(), ""); }
    void expectLeft() const { EXPECT_EQ(unleft(), ""); }
  };

  const std::filesystem::path& path() const { return shared_.path(); }

  std::set<std::filesystem::path> profiles() const { return test::profileFolders(path()); }

  // Starts an instance, in a pid namespace of its own when `sandboxed`, and waits until its
  // profile is whole: its browser runs there, and the socket is recorded. Its pages need not
  // have run, which takes until their first poll of the backend.
  Instance start(const std::string& name, bool sandboxed) {
    Instance instance;
    const auto before = profiles();
    std::filesystem::create_directories(dir_ / name / "data");
    test::ProgramLaunch launch;
    if (sandboxed) launch.wrapper = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    instance.run = std::make_unique<ProgramRun>(dir_, (dir_ / name / "data").string(), test::freeLoopbackPort(),
                                                Environment{{"QV_WEB_VIEW", "chromium"},
                                                            {"TMPDIR", path().string()},
                                                            {"HOME", (dir_ / name / "home").string()},
                                                            {"XDG_DATA_HOME", (dir_ / name / "xdg").string()}},
                                                std::vector<std::string>{}, name + ".txt", false, launch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      for (const auto& profile : profiles())
        if (!before.count(profile)) instance.profile = profile;
      std::error_code ec;
      if (!instance.profile.empty())
        instance.socketFolder = std::filesystem::read_symlink(instance.profile / "SingletonSocket", ec).parent_path();
      if (!instance.profile.empty() && instance.unwhole().empty()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << name << "'s profile was not made whole: " << instance.profile << "\n"
                      << instance.unwhole() << instance.run->errors();
        instance.profile.clear();
        return instance;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(instance.socketFolder.parent_path(), path()) << name;
    return instance;
  }

 private:
  test::ShortTempDir dir_;
  const test::FolderOfLength shared_{50};
};

// One instance runs in a pid namespace of its own, as a sandbox runs it, where the other's ids
// name other processes or none. Neither start takes the other's live profile for a stale one,
// whichever started first; once the sandboxed one is killed with its namespace (its browser may
// have begun to take its profile down meanwhile), the next start clears what is left of its
// profile with its socket folder.
TEST(QuorvelBrowser, InstancesInAnotherPidNamespaceKeepTheirProfilesUntilTheyEnd) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  if (auto why = pidNamespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  SharedTemporaryFolder shared;
  auto sandboxed = shared.start("sandboxed", true);
  auto host = shared.start("host", false);
  ASSERT_FALSE(sandboxed.profile.empty() || host.profile.empty());
  sandboxed.expectWhole();
  ASSERT_EQ(::kill(sandboxed.run->programPid(), SIGKILL), 0);
  ASSERT_TRUE(sandboxed.run->waitForExit(30));
  sandboxed.expectLeft();
  auto next = shared.start("next", true);
  ASSERT_FALSE(next.profile.empty());
  host.expectWhole();
  EXPECT_FALSE(std::filesystem::exists(sandboxed.profile));
  EXPECT_FALSE(std::filesystem::exists(profileOwnerFile(sandboxed.profile)));
  EXPECT_FALSE(std::filesystem::exists(sandboxed.socketFolder));
  for (auto* instance : {&host, &next}) {
    instance->run->expectCleanQuitOn(SIGTERM);
    EXPECT_EQ(instance->run->errors().find("Quorvel: the browser (process"), std::string::npos)
        << instance->run->errors();
  }
  EXPECT_EQ(test::namesIn(shared.path()), std::vector<std::string>{});
}

// Every thread of a process held in a stop under this thread's trace until this is destroyed:
// no signal that comes meanwhile (a parent's death signal, the hang-up and continue sent to a
// process group orphaned with a stopped member) makes it run before.
class Held {
 public:
  explicit Held(int pid) {
    // Threads started before their starter was held are found at the next look.
    for (bool found = true; found;) {
      found = false;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const int tid = std::stoi(task.path().filename());
        if (std::find(tids_.begin(), tids_.end(), tid) != tids_.end()) continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
        tids_.push_back(tid);
        found = true;
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || ::waitpid(tid, &status, __WALL) != tid)
          ADD_FAILURE() << "thread " << tid << " could not be held: " << std::strerror(errno);
      }
    }
  }
  ~Held() {
    for (int tid : tids_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool holds() const { return !tids_.empty(); }

 private:
  std::vector<int> tids_;
};

// A browser can outlive its killed program for a while (held up, on a loaded machine), and then
// writes into its profile in its orderly exit. The profile stays in use until the browser ends,
// whatever start comes meanwhile; the next quit after its end clears it with its socket folder.
TEST(QuorvelBrowser, AProfileStaysWhileItsBrowserOutlivesItsProgramAndGoesOnceItEnded) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  SharedTemporaryFolder shared;
  auto killed = shared.start("killed", false);
  ASSERT_FALSE(killed.profile.empty());
  const int browser = killed.browser();
  ASSERT_GT(browser, 0);
  SharedTemporaryFolder::Instance next;
  {
    Held held(browser);
    if (!held.holds()) GTEST_SKIP() << "no process can be traced here";
    ASSERT_EQ(::kill(killed.run->programPid(), SIGKILL), 0);
    ASSERT_TRUE(killed.run->waitForExit(30));
    next = shared.start("next", false);
    ASSERT_FALSE(next.profile.empty());
    killed.expectWhole();
  }
  // Its processes end, the last of them after it, and write no more.
  EXPECT_TRUE(test::waitUntilGone(browser, 30, true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!test::browserProcesses(killed.profile).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test::browserProcesses(killed.profile), std::vector<int>{});
  next.run->expectCleanQuitOn(SIGTERM);
  EXPECT_EQ(test::namesIn(shared.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv
