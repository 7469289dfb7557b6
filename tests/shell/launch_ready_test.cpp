// A later launch's addresses against an instance that is not ready to open them, or quits, run
// as processes: launches held while the instance starts, an answer from the backend while the
// quit waits, a quit as the door opens, and a launch held or made while the instance quits.
// Each address is opened by an instance that runs, or the launch ends with status 1 naming it;
// never "handed" for nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "tests/shell/door_peer.h"
#include "tests/shell/launch_runs.h"
#include "tests/shell/program_run.h"
#include "tests/support/http_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::countLines;
using test::doorOf;
using test::exitedWith;
using test::kGaveUp;
using test::kInPlace;
using test::kIntegrations;
using test::kNotDelivered;
using test::kOpened;
using test::kReady;
using test::PortTaken;
using test::ProgramRun;
using test::waitFor;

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
  ASSERT_TRUE(fs::exists(doorOf(dir))) << instance.errors();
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

}  // namespace
}  // namespace qv
