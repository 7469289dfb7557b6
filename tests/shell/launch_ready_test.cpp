// A later launch's addresses against an instance that ends or is not ready to open them, run as
// processes: a launch beside the instance that takes its place when it ends, only once it opens
// addresses itself; an instance whose backend never answers, until a start beside it can open
// them; launches held while the instance starts; and an instance that quits before its ready
// step, or while its quit waits. Each address is opened by an instance that runs, or the launch
// ends with status 1 naming it; never "handed" for nothing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "native/base/file.h"
#include "tests/shell/door_peer.h"
#include "tests/shell/program_run.h"
#include "tests/support/http_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::countLines;
using test::exitedWith;
using test::kReady;
using test::ProgramRun;

constexpr const char* kOpened = "Quorvel: link opened: open\n";
constexpr const char* kGaveUp = "Alert: Quorvel — The local workspace could not start.";
constexpr const char* kNotDelivered = "; this address was not delivered: quorvel://open/integrations.\n";
const std::vector<std::string> kIntegrations{"quorvel://open/integrations"};
constexpr const char* kInPlace = "open.sock) in place of the instance that took them.\n";

fs::path doorOf(const test::TempDir& dir) { return test::settingsOf(dir) / "open.sock"; }

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Another program on the backend's port, so the program's own backend cannot take it: it ends
// every connection at once, so the readiness wait soon gives up, or takes none, so the wait
// goes on for its bound of a minute an attempt.
class PortTaken {
 public:
  PortTaken(uint16_t port, bool answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 64), 0);
    if (answers)
      ender_ = std::thread([this] {
        for (int visitor; (visitor = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(visitor);
      });
  }
  ~PortTaken() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (ender_.joinable()) ender_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread ender_;
};

// How many connections process `pid` holds that its door at `door` took in: connected local
// sockets bound to the door's path.
size_t visitsHeld(int pid, const fs::path& door) {
  std::map<std::string, std::string> connectedAt;  // inode -> path
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (state == "03") connectedAt[inode] = path;
  }
  size_t held = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!target.starts_with("socket:[")) continue;
    auto it = connectedAt.find(target.substr(8, target.size() - 9));
    held += it != connectedAt.end() && it->second == door.string();
  }
  return held;
}

// The readiness answer of a backend of the test's own, held until the test releases it, so that
// the test decides when the instance becomes ready.
test::HttpReply heldReadiness() { return test::HttpReply::heldBack({200, {}, "{}"}); }

// A plain launch beside the instance runs on its own, without the lock; once the instance ended
// it takes the lock and the door, so a later launch hands it the address instead of running as
// a second instance beside it.
TEST(LaunchReady, APlainLaunchBesideTheInstanceTakesItsPlaceWhenItEnds) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  for (const char* data : {"data", "beside-data"}) std::filesystem::create_directories(dir / data);
  ProgramRun instance(dir, (dir / "data").string(), test::freeLoopbackPort());
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  ProgramRun beside(dir, (dir / "beside-data").string(), test::freeLoopbackPort(), {}, {}, "beside.txt");
  ASSERT_TRUE(beside.waitForErrors(kReady, 60)) << beside.errors();
  EXPECT_NE(beside.errors().find("open.sock): another instance takes them\n"), std::string::npos) << beside.errors();

  instance.expectCleanQuitOn(SIGTERM);
  ASSERT_TRUE(beside.waitForErrors(kInPlace, 30)) << beside.errors();
  ProgramRun later(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {"quorvel://open/integrations"},
                   "later.txt");
  EXPECT_TRUE(exitedWith(later.waitForExit(40), 0)) << later.errors();
  EXPECT_TRUE(beside.waitForErrors(kOpened, 10)) << beside.errors();
  beside.expectCleanQuitOn(SIGTERM);
}

// A later launch while the quit waits for the backend is not taken by the quitting instance,
// which would drop its address after saying it took it: the door is gone from the quit's start,
// and the later launch waits for the lock and runs as the next instance with the address.
TEST(LaunchReady, ALaterLaunchDuringTheQuitRunsAsTheNextInstance) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  const auto received = dir / "received.txt";
  // The backend holds the invitation below, and the quit waits a few seconds for its answer.
  ProgramRun instance(dir, (dir / "data").string(), test::freeLoopbackPort(),
                      {{"QV_RECEIVED_REFERRALS", received.string()}, {"QV_HOLD_REFERRALS", "120"}});
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  const auto door = test::settingsOf(dir) / "open.sock";
  ASSERT_EQ(test::handOff(door, "quorvel://referral/held"), std::optional<std::string>("ok\n"));
  ASSERT_TRUE(waitFor([&] { return !readFile(received).value_or("").empty(); }, 30)) << instance.errors();

  ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
  ASSERT_TRUE(instance.waitForErrors("Quorvel: quit: savePosition done\n", 30)) << instance.errors();
  EXPECT_EQ(test::handOff(door, "quorvel://open/integrations"), std::nullopt);
  ProgramRun later(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {"quorvel://open/integrations"},
                   "later.txt");
  EXPECT_TRUE(exitedWith(instance.waitForExit(30), 0)) << instance.errors();
  EXPECT_EQ(countLines(instance.errors(), "Quorvel: link opened: open"), 0u) << instance.errors();
  ASSERT_TRUE(later.waitForErrors(kReady, 60)) << later.errors();
  EXPECT_TRUE(later.waitForErrors(kOpened, 10)) << later.errors();
  later.expectCleanQuitOn(SIGTERM);
}

// A user's second launch shares the instance's backend port, so its own backend never answers
// and it shows the alert. Once the instance quits, it does not take its place: it could open no
// address. A later launch finds the lock free and runs as the next instance with the address.
TEST(LaunchReady, ALaunchBesideWhoseBackendGaveUpNeverTakesTheDoor) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  ProgramRun beside(dir, (dir / "data").string(), port, {}, {}, "beside.txt");
  ASSERT_TRUE(beside.waitForErrors(kGaveUp, 90)) << beside.errors();

  instance.expectCleanQuitOn(SIGTERM);
  // A launch beside that took the door would have it within a tenth of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProgramRun later(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, kIntegrations, "later.txt");
  ASSERT_TRUE(later.waitForErrors(kReady, 60)) << later.errors();
  EXPECT_TRUE(later.waitForErrors(kOpened, 10)) << later.errors();
  EXPECT_EQ(beside.errors().find(kInPlace), std::string::npos) << beside.errors();
  later.expectCleanQuitOn(SIGTERM);
  beside.expectCleanQuitOn(SIGTERM);
}

// An instance whose backend never answers, because another program holds its port, hands
// nothing over and shows its alert once: a launch while it starts waits and is then told why,
// and so is one after it gave up. Once the port is free and a new start runs ready beside it,
// that start takes its place, and a later launch's address is opened.
TEST(LaunchReady, AnInstanceWhoseBackendGaveUpTellsLaterLaunchesWhyUntilAStartBesideCanOpenThem) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  std::optional<PortTaken> taken(std::in_place, port, true);
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(waitFor([&] { return fs::exists(doorOf(dir)); }, 30)) << instance.errors();
  ProgramRun starting(dir, (dir / "data").string(), port, {}, kIntegrations, "starting.txt");
  ASSERT_TRUE(instance.waitForErrors(kGaveUp, 90)) << instance.errors();
  ProgramRun after(dir, (dir / "data").string(), port, {}, kIntegrations, "after.txt");
  const std::string refused = "Quorvel is already running, but it did not take the addresses: ";
  EXPECT_TRUE(exitedWith(after.waitForExit(30), 1)) << after.errors();
  EXPECT_EQ(after.errors(), refused + "its local workspace could not start" + kNotDelivered);
  // Told so at the give-up, or, on a machine too busy to give up within the hold, then.
  EXPECT_TRUE(exitedWith(starting.waitForExit(40), 1)) << starting.errors();
  EXPECT_TRUE(starting.errors().starts_with(refused) && starting.errors().ends_with(kNotDelivered))
      << starting.errors();
  EXPECT_EQ(countLines(instance.errors(), "Quorvel: link opened"), 0u) << instance.errors();
  EXPECT_EQ(countLines(instance.errors(), "Alert: "), 1u) << instance.errors();

  taken.reset();
  ProgramRun beside(dir, (dir / "data").string(), port, {}, {}, "beside.txt");
  ASSERT_TRUE(beside.waitForErrors(kReady, 60)) << beside.errors();
  ASSERT_TRUE(beside.waitForErrors(kInPlace, 30)) << beside.errors();
  EXPECT_TRUE(instance.waitForErrors("Quorvel lets a launch that runs beside it take addresses from later launches (" +
                                         doorOf(dir).string() + "): its own local workspace could not start.\n",
                                     10))
      << instance.errors();
  ProgramRun later(dir, (dir / "data").string(), port, {}, kIntegrations, "later.txt");
  EXPECT_TRUE(exitedWith(later.waitForExit(40), 0)) << later.errors();
  EXPECT_TRUE(beside.waitForErrors(kOpened, 10)) << beside.errors();
  EXPECT_EQ(countLines(instance.errors(), "Alert: "), 1u) << instance.errors();
  beside.expectCleanQuitOn(SIGTERM);
  instance.expectCleanQuitOn(SIGTERM);
}

// A user's second launch, beside the instance and sharing its backend port, can never open
// addresses: its backend cannot bind, and it gives up within seconds. The instance quits before
// that, and the copy does not take its place: a launch with an address a second later runs as
// the next instance and opens it, and so does one made after the copy's alert.
TEST(LaunchReady, ACopyThatCanNeverOpenAddressesNeverKeepsTheDoor) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  ProgramRun copy(dir, (dir / "data").string(), port, {}, {}, "copy.txt");
  ASSERT_TRUE(copy.waitForErrors("Quorvel: launch: startBackend done\n", 60)) << copy.errors();
  // Its backend, started by then, found the port taken and ended.
  ASSERT_TRUE(waitFor(
      [&] {
        for (int child : test::childrenOf(copy.pid()))
          if (test::processState(child) != 'Z') return false;
        return true;
      },
      30))
      << copy.errors();
  instance.expectCleanQuitOn(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProgramRun first(dir, (dir / "data").string(), port, {}, kIntegrations, "first.txt");
  ASSERT_TRUE(first.waitForErrors(kReady, 60)) << first.errors();
  EXPECT_TRUE(first.waitForErrors(kOpened, 10)) << first.errors();
  ASSERT_TRUE(copy.waitForErrors(kGaveUp, 90)) << copy.errors();
  ProgramRun second(dir, (dir / "data").string(), port, {}, kIntegrations, "second.txt");
  EXPECT_TRUE(exitedWith(second.waitForExit(40), 0)) << second.errors();
  EXPECT_TRUE(waitFor([&] { return countLines(first.errors(), "Quorvel: link opened") == 2; }, 10)) << first.errors();
  EXPECT_EQ(copy.errors().find(kInPlace), std::string::npos) << copy.errors();
  first.expectCleanQuitOn(SIGTERM);
  copy.expectCleanQuitOn(SIGTERM);
}

// Launches held while the instance starts are told their addresses were taken only once the
// instance opens each as it comes: after the ready step released those that waited, of which it
// keeps ten. Three launches of five addresses each have all fifteen opened.
TEST(LaunchReady, LaunchesHeldWhileTheInstanceStartsHaveEveryAddressOpened) {
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  test::HttpTestServer backend;
  backend.setReply("/api/state", heldReadiness());
  ProgramRun instance(dir, (dir / "data").string(), backend.port());
  ASSERT_TRUE(waitFor([&] { return backend.heldReplies() == 1; }, 60)) << instance.errors();
  std::vector<std::unique_ptr<ProgramRun>> launches;
  for (int i = 0; i < 3; ++i)
    launches.push_back(std::make_unique<ProgramRun>(dir, (dir / "data").string(), backend.port(), Environment{},
                                                    std::vector<std::string>(5, kIntegrations.front()),
                                                    "launch" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(waitFor([&] { return visitsHeld(instance.pid(), doorOf(dir)) == 3; }, 30))
      << "the door did not take the visits\n"
      << instance.errors();
  backend.release();
  for (auto& launch : launches) EXPECT_TRUE(exitedWith(launch->waitForExit(40), 0)) << launch->errors();
  EXPECT_TRUE(waitFor([&] { return countLines(instance.errors(), "Quorvel: link opened") == 15; }, 10))
      << instance.errors();
  instance.expectCleanQuitOn(SIGTERM);
  EXPECT_EQ(countLines(instance.errors(), "Quorvel: link opened"), 15u) << instance.errors();
}

// A backend whose first answer comes while the quit waits for it starts nothing after the quit
// began: no ready step runs, so neither the bar nor the links nor the phone link start, and the
// quit ends cleanly.
TEST(LaunchReady, AnAnswerThatComesWhileTheQuitWaitsRunsNoReadyStep) {
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  test::HttpTestServer backend;
  backend.setReply("/api/state", heldReadiness());
  // What the quit tells the backend waits for its bound, so the answer comes within the wait.
  backend.setReply("/api/agent-runtime", test::HttpReply::silence());
  ProgramRun instance(dir, (dir / "data").string(), backend.port(), {}, kIntegrations);
  ASSERT_TRUE(waitFor([&] { return backend.heldReplies() == 1; }, 60)) << instance.errors();
  ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
  ASSERT_TRUE(instance.waitForErrors("Quorvel: quit: savePosition done\n", 30)) << instance.errors();
  backend.release();
  EXPECT_TRUE(exitedWith(instance.waitForExit(30), 0)) << instance.errors();
  EXPECT_EQ(test::stepsLogged(instance.errors(), "ready"), std::vector<std::string>{}) << instance.errors();
  EXPECT_EQ(countLines(instance.errors(), "Quorvel: the backend answered"), 0u) << instance.errors();
  EXPECT_EQ(countLines(instance.errors(), "Quorvel: link opened"), 0u) << instance.errors();
}

// A quit signal as soon as the door opened ends the program cleanly: its quit is heard from
// before the door opens, and taken once the launch sequence ran.
TEST(LaunchReady, AQuitAsTheDoorOpensEndsCleanly) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  ProgramRun instance(dir, (dir / "data").string(), test::freeLoopbackPort());
  const auto start = std::chrono::steady_clock::now();
  while (!fs::exists(doorOf(dir)) && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
  EXPECT_TRUE(exitedWith(instance.waitForExit(30), 0)) << instance.errors();
  EXPECT_FALSE(fs::exists(doorOf(dir)));
}

// An instance told to quit between taking a visit and its ready step, which its backend holds
// back, drops nothing it said it took: the launch is told it is quitting and names the address.
TEST(LaunchReady, AQuitBeforeTheReadyStepTellsTheWaitingLaunch) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  PortTaken taken(port, false);
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(waitFor([&] { return fs::exists(doorOf(dir)); }, 30)) << instance.errors();
  ProgramRun waiting(dir, (dir / "data").string(), port, {}, kIntegrations, "waiting.txt");
  ASSERT_TRUE(waitFor([&] { return visitsHeld(instance.pid(), doorOf(dir)) == 1; }, 30))
      << "the door did not take the visit\n"
      << instance.errors() << waiting.errors();
  EXPECT_FALSE(waiting.waitForExit(0.5)) << "answered before the ready step\n" << waiting.errors();
  instance.expectCleanQuitOn(SIGTERM);
  EXPECT_TRUE(exitedWith(waiting.waitForExit(30), 1)) << waiting.errors();
  EXPECT_EQ(
      waiting.errors(),
      std::string("Quorvel is already running, but it did not take the addresses: it is quitting") + kNotDelivered);
  EXPECT_EQ(countLines(instance.errors(), "Quorvel: ready"), 0u) << instance.errors();
}

}  // namespace
}  // namespace qv
