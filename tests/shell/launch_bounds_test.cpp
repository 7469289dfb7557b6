// A door that does not serve later launches, run as processes: a stopped instance, whose later
// launches end within their bounds, and idle visitors, who neither spin the door nor shut out a
// hand-off.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/base/process_stat.h"
#include "tests/shell/door_peer.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::connectTo;
using test::countLines;
using test::exitedWith;
using test::kReady;
using test::ProgramRun;
using test::settingsOf;

constexpr const char* kOpened = "Quorvel: link opened: ";

// Clock ticks the process has run for; nothing once it is gone.
std::optional<long> cpuTicks(int pid) {
  auto stat = readProcessStat(pid);
  if (!stat) return std::nullopt;
  return stat->userTicks + stat->systemTicks;
}

// A stopped instance still holds its door: later launches end within their bounds saying
// what was not delivered, a plain launch runs on its own without touching the door, and once
// the instance goes on it takes the next hand-off and opens only that one.
TEST(LaunchBounds, AStoppedInstanceKeepsItsDoorAndLaterLaunchesEndInTime) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  ASSERT_EQ(::kill(instance.pid(), SIGSTOP), 0);

  std::vector<std::unique_ptr<ProgramRun>> later;
  for (int i = 0; i < 8; ++i)
    later.push_back(std::make_unique<ProgramRun>(dir, (dir / "data").string(), port, Environment{},
                                                 std::vector<std::string>{"quorvel://open/integrations"},
                                                 "later" + std::to_string(i) + ".txt"));
  std::filesystem::create_directories(dir / "plain-data");
  ProgramRun plain(dir, (dir / "plain-data").string(), test::freeLoopbackPort(), {}, {}, "plain.txt");
  // Ten seconds to be taken in, or 25 for the answer, and room for a loaded machine.
  for (auto& run : later) {
    auto status = run->waitForExit(60);
    EXPECT_TRUE(exitedWith(status, 1)) << run->errors();
    EXPECT_NE(run->errors().find("this address was not delivered: quorvel://open/integrations."), std::string::npos)
        << run->errors();
  }
  ASSERT_TRUE(plain.waitForErrors("Quorvel: launch: waitForBackend done\n", 60)) << plain.errors();
  EXPECT_NE(plain.errors().find("open.sock): another instance takes them\n"), std::string::npos) << plain.errors();
  ASSERT_EQ(::kill(plain.pid(), SIGKILL), 0);
  ASSERT_TRUE(plain.waitForExit(10));
  EXPECT_TRUE(std::filesystem::exists(settingsOf(dir) / "open.sock"));

  ASSERT_EQ(::kill(instance.pid(), SIGCONT), 0);
  ProgramRun next(dir, (dir / "data").string(), port, {}, {"quorvel://open/integrations"}, "next.txt");
  EXPECT_TRUE(exitedWith(next.waitForExit(40), 0)) << next.errors();
  ASSERT_TRUE(instance.waitForErrors(kOpened, 10)) << instance.errors();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a visit taken late would open now
  EXPECT_EQ(countLines(instance.errors(), kOpened), 1u) << instance.errors();
  instance.expectCleanQuitOn(SIGTERM);
}

// Visitors that connect and send nothing are sent away after a few seconds, and never use up
// the program's descriptors: it stays idle, and a real hand-off still gets through.
TEST(LaunchBounds, IdleVisitorsNeitherSpinTheDoorNorShutOutAHandOff) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  // A low descriptor limit, inherited by the program: a hundred visitors held at once would
  // exhaust it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();

  std::vector<int> idle;
  // As many of a hundred as get in within a few seconds.
  const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (idle.size() < 100 && std::chrono::steady_clock::now() < connectBy) {
    if (int fd = connectTo(settingsOf(dir) / "open.sock", false); fd >= 0)
      idle.push_back(fd);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(idle.size(), 32u);
  const auto before = cpuTicks(instance.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto after = cpuTicks(instance.pid());
  ASSERT_TRUE(before && after) << instance.errors();
  const long spent = *after - *before;
  // A door that retries at once runs a whole core: about 100 ticks a second.
  EXPECT_LT(spent, 90) << "ticks in 3 s";

  ProgramRun later(dir, (dir / "data").string(), port, {}, {"quorvel://open/integrations"}, "later.txt");
  EXPECT_TRUE(exitedWith(later.waitForExit(40), 0)) << later.errors();
  EXPECT_TRUE(instance.waitForErrors(kOpened, 10)) << instance.errors();
  // The idle visitors were sent away.
  size_t closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    closed += ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    ::close(fd);
  }
  EXPECT_GE(closed, 32u);
  instance.expectCleanQuitOn(SIGTERM);
}

}  // namespace
}  // namespace qv
