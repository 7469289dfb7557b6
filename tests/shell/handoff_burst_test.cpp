// A burst of invitations handed to the running instance through its door, which runs under a
// low descriptor limit: every invitation reaches the backend, once, and none fails unseen.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "tests/shell/door_peer.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::countLines;
using test::kHanded;
using test::kReady;
using test::ProgramRun;

std::vector<std::string> sortedLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(file).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The invitations the backend received, once all of `codes` arrived or the wait ran out.
std::vector<std::string> receivedOnceAll(const std::filesystem::path& file, std::vector<std::string> codes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sortedLines(file).size() < codes.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // one posted twice would show now
  return sortedLines(file);
}

// Two hundred visits at once, each handing one invitation, the way a crowd of later launches
// does (a launch costs over a second of processor time in the checked build, so the crowd is
// made of visits); then a few real later launches. The instance under a limit of 64
// descriptors takes them all and posts each to the development backend exactly once.
TEST(HandoffBurst, EveryInvitationHandedInABurstReachesTheBackendOnce) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::TempDir dir;
  const std::string data = (dir / "data").string();
  std::filesystem::create_directories(data);
  const uint16_t port = test::freeLoopbackPort();
  const auto received = dir / "received.txt";
  const Environment environment{{"QV_RECEIVED_REFERRALS", received.string()}};

  // The instance, and the development backend it starts, inherit the limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ProgramRun instance(dir, data, port, environment);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();

  std::vector<std::string> codes;
  for (int i = 0; i < 200; ++i) codes.push_back("burst_" + std::to_string(i));
  std::vector<std::optional<std::string>> answers(codes.size());
  {
    std::vector<std::jthread> visitors;
    for (size_t i = 0; i < codes.size(); ++i)
      visitors.emplace_back([&, i] {
        answers[i] = test::handOff(dir / "xdg" / "quorvel" / "open.sock", "quorvel://referral/" + codes[i]);
      });
  }
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(answers[i], std::optional<std::string>("ok\n")) << codes[i];

  std::vector<std::unique_ptr<ProgramRun>> later;
  for (int i = 0; i < 6; ++i) {
    codes.push_back("later_" + std::to_string(i));
    later.push_back(std::make_unique<ProgramRun>(dir, data, port, environment,
                                                 std::vector<std::string>{"quorvel://referral/" + codes.back()},
                                                 codes.back() + ".txt"));
  }
  for (auto& run : later) {
    auto status = run->waitForExit(60);
    ASSERT_TRUE(status) << run->errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << run->errors();
    EXPECT_NE(run->errors().find(kHanded), std::string::npos) << run->errors();
  }

  std::sort(codes.begin(), codes.end());
  const auto posted = receivedOnceAll(received, codes);
  std::vector<std::string> missing, extra;
  std::set_difference(codes.begin(), codes.end(), posted.begin(), posted.end(), std::back_inserter(missing));
  std::set_difference(posted.begin(), posted.end(), codes.begin(), codes.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << codes.size() << " never reached the backend, "
                               << missing.front() << " among them";
  EXPECT_TRUE(extra.empty()) << extra.size() << " posted more than once, " << extra.front() << " among them";
  const std::string log = instance.errors();
  EXPECT_EQ(countLines(log, "Quorvel: link opened: invitation"), codes.size());
  EXPECT_EQ(countLines(log, "Quorvel: local request /api/referral "), 0u) << log;
  instance.expectCleanQuitOn(SIGTERM);
}

}  // namespace
}  // namespace qv
