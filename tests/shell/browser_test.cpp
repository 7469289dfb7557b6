// The browser the pages run in, as the program starts it: what it may send out of its own
// accord, a temporary folder it cannot use, and temporary folders of every length it takes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "tests/shell/program_run.h"
#include "tests/support/accounts.h"
#include "tests/support/full_folder.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::kReady;
using test::ProgramRun;

// The owner file beside a profile folder.
std::filesystem::path ownerOf(const std::filesystem::path& profile) { return profile.string() + ".owner"; }

// A proxy on loopback that forwards nothing: it records the first line of every request it
// is sent (a CONNECT names the host a tunnel was asked for) and closes the connection.
class RecordingProxy {
 public:
  RecordingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "the proxy cannot listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    if (thread_.joinable()) {
      char byte = 0;
      ssize_t ignored = ::write(wake_[1], &byte, 1);
      (void)ignored;
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int visitor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (visitor < 0) continue;
      std::string line = firstLine(visitor);
      ::close(visitor);
      std::lock_guard guard(mutex_);
      requests_.push_back(line.empty() ? "(a connection that sent no request)" : line);
    }
  }
  // The request line, read for at most a few seconds.
  static std::string firstLine(int visitor) {
    std::string received;
    char chunk[1024];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received.find("\r\n") == std::string::npos && received.size() < 8192) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{visitor, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) != 1) break;
      ssize_t n = ::read(visitor, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, size_t(n));
    }
    return received.substr(0, received.find("\r\n"));
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Removes a variable from this process's environment, which the program inherits, until the
// end of the scope.
struct Unset {
  std::string name;
  std::optional<std::string> saved;
  explicit Unset(std::string variable) : name(std::move(variable)) {
    if (const char* value = std::getenv(name.c_str())) saved = value;
    ::unsetenv(name.c_str());
  }
  ~Unset() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
  }
};

bool browserAvailable() {
  return std::filesystem::exists("/usr/bin/python3") && std::filesystem::exists("/usr/bin/chromium");
}

// With every proxy variable naming a proxy that records what it is sent, and no exception
// for any host, the browser sends it nothing while the pages run: no update check, time
// query or account check leaves the machine. The pages' own requests go to the backend on
// loopback, which the browser never sends through a proxy.
TEST(QuorvelBrowser, SendsNothingOfItsOwnWhileThePagesRun) {
  if (!browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "tmp");
  RecordingProxy proxy;
  Unset noProxy("no_proxy"), noProxyUpper("NO_PROXY");
  Environment settings{{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", (dir / "tmp").string()}};
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    settings[name] = proxy.address();
  ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(), settings);
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
  ASSERT_NE(run.errors().find("Quorvel runs its pages in Chromium.\n"), std::string::npos) << run.errors();
  // The pages loaded in the browser; what it sends by itself starts within seconds of its start.
  ASSERT_TRUE(run.waitForErrors("Quorvel: agent poll answered with 2 agents\n", 60)) << run.errors();
  std::this_thread::sleep_for(std::chrono::seconds(25));
  std::string sent;
  for (const auto& request : proxy.requests()) sent += request + "\n";
  EXPECT_EQ(sent, "");
  // Silence from a browser that stopped would prove nothing.
  EXPECT_EQ(run.errors().find("Quorvel: the browser (process"), std::string::npos) << run.errors();
  run.expectCleanQuitOn(SIGTERM);
}

// A temporary folder too full to take a profile folder's owner record cannot hold the
// browser's profile: the program says so in one line at the start and runs its pages
// without the browser, leaving nothing in that folder.
TEST(QuorvelBrowser, AFullTemporaryFolderIsToldAndThePagesLoadWithoutChromium) {
  if (!browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  test::FullFolder full(dir / "full");
  if (!full.unavailable().empty()) GTEST_SKIP() << full.unavailable();
  ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(),
                 {{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", full.path().string()}});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
  const std::string said = "Quorvel cannot run its pages in Chromium: The temporary folder " + full.path().string() +
                           " cannot be used: No space left on device. The pages load without running.\n";
  EXPECT_NE(run.errors().find(said), std::string::npos) << run.errors();
  EXPECT_EQ(run.errors().find("Quorvel runs its pages in Chromium."), std::string::npos) << run.errors();
  run.expectCleanQuitOn(SIGTERM);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(full.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"filler"});
}

// Temporary folders of the lengths a user may have, as short as /tmp's or as long as a
// per-user one under a long home, up to the longest Chromium alone starts with: the socket
// it keeps in a folder of its own there (".../org.chromium.Chromium.XXXXXX/SingletonSocket",
// 45 bytes below it) takes a path of at most 107 bytes. In each the pages run in Chromium,
// started once, and nothing is left there after the quit. One byte longer, Chromium cannot
// start: the program says why in its one line and the pages load without it, starting
// no browser at all.
TEST(QuorvelBrowser, PagesRunInChromiumInEveryTemporaryFolderItTakes) {
  if (!browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  constexpr const char* kInChromium = "Quorvel runs its pages in Chromium.\n";
  // Only a page that runs in Chromium signs in and shows the backend's announcement.
  constexpr const char* kPagesRan = "Quorvel: toast shown: integration-connected\n";
  struct Row {
    size_t length;  // 0: the shortest a folder of its own can be
    bool takes;
  } rows[] = {{0, true}, {35, true}, {50, true}, {62, true}, {63, false}};
  for (const auto& row : rows) {
    const size_t length = row.length ? row.length : test::FolderOfLength::shortest();
    SCOPED_TRACE("a temporary folder of " + std::to_string(length) + " bytes");
    const test::FolderOfLength own(length);
    const std::filesystem::path& temporary = own.path();
    ASSERT_EQ(temporary.string().size(), length) << temporary;
    const std::string log = "run-" + std::to_string(length) + ".txt";
    ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(),
                   {{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", temporary.string()}}, {}, log);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
    if (row.takes) {
      EXPECT_NE(run.errors().find(kInChromium), std::string::npos) << run.errors();
      EXPECT_TRUE(run.waitForErrors(kPagesRan, 60)) << run.errors();
      EXPECT_EQ(run.errors().find("Quorvel: the browser (process"), std::string::npos) << run.errors();
    } else {
      const std::string said = "Quorvel cannot run its pages in Chromium: The temporary folder " + temporary.string() +
                               " cannot be used: its path is " + std::to_string(length) +
                               " bytes long, and Chromium needs one of at most 62 bytes, as the path of its socket "
                               "there must fit in 107 bytes. The pages load without running.\n";
      EXPECT_NE(run.errors().find(said), std::string::npos) << run.errors();
      EXPECT_EQ(run.errors().find(kInChromium), std::string::npos) << run.errors();
      EXPECT_EQ(test::childrenOf(run.pid()).size(), 1u) << "only the backend runs beside it";
    }
    run.expectCleanQuitOn(SIGTERM);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Another local user can make folders in a shared temporary folder named as the program's
// browser profiles, whose owners are gone and whose links name the socket folders of the
// user's everyday browser there: directly, and through a link of their own to the temporary
// folder. A start of the program, with its pages in Chromium, clears the user's own stale
// profile with its socket folder and leaves everything else alone.
TEST(QuorvelBrowser, AnotherUsersPlantedProfilesLeadItToRemoveNothing) {
  if (!browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another account, which needs root";
  namespace fs = std::filesystem;
  const uid_t user = test::freeAccountId(2), planter = user + 1;
  test::ShortTempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto made = [&](const fs::path& folder, uid_t owner) {
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0) << folder;
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0) << folder;
  };
  auto linked = [&](const fs::path& target, const fs::path& link, uid_t owner) {
    fs::create_symlink(target, link);
    EXPECT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
  };
  for (const char* folder : {"home", "xdg", "data"}) made(dir / folder, user);
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  // The user's everyday browser keeps its sockets there, and a run of this program that was
  // killed left its profile and socket folder.
  const fs::path everyday = shared / "org.chromium.Chromium.every1",
                 alsoEveryday = shared / "org.chromium.Chromium.every2";
  const fs::path stale = shared / "quorvel-chromium-stale", staleSocket = shared / "org.chromium.Chromium.stale1";
  for (const auto& folder : {everyday, alsoEveryday, stale, staleSocket}) made(folder, user);
  // Its owner file, whose lock no program holds any more.
  ASSERT_TRUE(atomicWrite(ownerOf(stale), "1\n").ok());
  ASSERT_EQ(::chown(ownerOf(stale).c_str(), user, user), 0);
  linked(staleSocket / "SingletonSocket", stale / "SingletonSocket", user);
  // The other user's plants.
  const fs::path direct = shared / "quorvel-chromium-x", through = shared / "quorvel-chromium-y";
  linked(shared, shared / "via", planter);
  for (const auto& [plant, target] :
       {std::pair{direct, everyday / "SingletonSocket"},
        std::pair{through, shared / "via" / alsoEveryday.filename() / "SingletonSocket"}}) {
    made(plant, planter);
    ::chmod(plant.c_str(), 0755);
    ASSERT_TRUE(atomicWrite(ownerOf(plant), "1\n", 0644).ok());
    ASSERT_EQ(::chown(ownerOf(plant).c_str(), planter, planter), 0);
    linked(target, plant / "SingletonSocket", planter);
  }

  ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(),
                 {{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", shared.string()}, {"HOME", (dir / "home").string()}}, {},
                 "stderr.txt", false, {.unset = {}, .account = std::pair{user, gid_t(user)}});
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
  ASSERT_NE(run.errors().find("Quorvel runs its pages in Chromium.\n"), std::string::npos) << run.errors();
  run.expectCleanQuitOn(SIGTERM);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(ownerOf(stale)));
  EXPECT_FALSE(fs::exists(staleSocket));
  for (const auto& kept : {everyday, alsoEveryday, direct, through, shared / "via", ownerOf(direct), ownerOf(through)})
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
}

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
  static constexpr const char* kPagesRan = "Quorvel: toast shown: integration-connected\n";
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
    // Whether its profile is whole: its owner file beside it, which records the browser's
    // socket, the browser's lock and its socket.
    void expectWhole() const {
      for (const char* entry : {"SingletonLock", "SingletonSocket"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(profile / entry))) << profile / entry;
      expectLeft();
      EXPECT_TRUE(std::filesystem::exists(socketFolder)) << socketFolder;
    }
    // What no kill takes: the profile folder and its owner file, with the socket recorded.
    void expectLeft() const {
      EXPECT_TRUE(std::filesystem::is_directory(profile)) << profile;
      const auto record = readFile(ownerOf(profile)).value_or("");
      EXPECT_NE(record.find("\n" + (socketFolder / "SingletonSocket").string() + "\n"), std::string::npos)
          << ownerOf(profile) << ": " << record;
    }
  };

  const std::filesystem::path& path() const { return shared_.path(); }

  std::set<std::filesystem::path> profiles() const {
    std::set<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(path()))
      if (entry.path().filename().string().starts_with("quorvel-chromium-") && entry.is_directory())
        found.insert(entry.path());
    return found;
  }

  std::vector<std::string> left() const {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(path())) left.push_back(entry.path().filename());
    return left;
  }

  // Starts an instance, in a pid namespace of its own when `sandboxed`, and waits until its
  // pages ran.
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
    if (!instance.run->waitForErrors(kPagesRan, 90)) {
      ADD_FAILURE() << name << "'s pages did not run\n" << instance.run->errors();
      return instance;
    }
    for (const auto& profile : profiles())
      if (!before.count(profile)) instance.profile = profile;
    std::error_code ec;
    instance.socketFolder = std::filesystem::read_symlink(instance.profile / "SingletonSocket", ec).parent_path();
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
  if (!browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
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
  EXPECT_FALSE(std::filesystem::exists(ownerOf(sandboxed.profile)));
  EXPECT_FALSE(std::filesystem::exists(sandboxed.socketFolder));
  for (auto* instance : {&host, &next}) {
    instance->run->expectCleanQuitOn(SIGTERM);
    EXPECT_EQ(instance->run->errors().find("Quorvel: the browser (process"), std::string::npos)
        << instance->run->errors();
  }
  EXPECT_EQ(shared.left(), std::vector<std::string>{});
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
  if (!browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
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
  EXPECT_EQ(shared.left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv
