// The browser the pages run in, as the program starts it: what it may send out of its own
// accord, a temporary folder it cannot use, and another user's plants in a shared one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "native/platform/chromium/browser_profile.h"
#include "tests/shell/browser_runs.h"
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

// With every proxy variable naming a proxy that records what it is sent, and no exception
// for any host, the browser sends it nothing while the pages run: no update check, time
// query or account check leaves the machine. The pages' own requests go to the backend on
// loopback, which the browser never sends through a proxy.
TEST(QuorvelBrowser, SendsNothingOfItsOwnWhileThePagesRun) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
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
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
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
  EXPECT_EQ(test::namesIn(full.path()), std::vector<std::string>{"filler"});
}

// Another local user can make folders in a shared temporary folder named as the program's
// browser profiles, whose owners are gone and whose links name the socket folders of the
// user's everyday browser there: directly, and through a link of their own to the temporary
// folder. A start of the program, with its pages in Chromium, clears the user's own stale
// profile with its socket folder and leaves everything else alone.
TEST(QuorvelBrowser, AnotherUsersPlantedProfilesLeadItToRemoveNothing) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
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
  ASSERT_TRUE(atomicWrite(profileOwnerFile(stale), "1\n").ok());
  ASSERT_EQ(::chown(profileOwnerFile(stale).c_str(), user, user), 0);
  linked(staleSocket / "SingletonSocket", stale / "SingletonSocket", user);
  // The other user's plants.
  const fs::path direct = shared / "quorvel-chromium-x", through = shared / "quorvel-chromium-y";
  linked(shared, shared / "via", planter);
  for (const auto& [plant, target] :
       {std::pair{direct, everyday / "SingletonSocket"},
        std::pair{through, shared / "via" / alsoEveryday.filename() / "SingletonSocket"}}) {
    made(plant, planter);
    ::chmod(plant.c_str(), 0755);
    ASSERT_TRUE(atomicWrite(profileOwnerFile(plant), "1\n", 0644).ok());
    ASSERT_EQ(::chown(profileOwnerFile(plant).c_str(), planter, planter), 0);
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
  EXPECT_FALSE(fs::exists(profileOwnerFile(stale)));
  EXPECT_FALSE(fs::exists(staleSocket));
  for (const auto& kept :
       {everyday, alsoEveryday, direct, through, shared / "via", profileOwnerFile(direct), profileOwnerFile(through)})
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
}

}  // namespace
}  // namespace qv
