// A burst of invitations handed to the running instance through its door, which runs under a
// low descriptor limit: every invitation reaches the backend, once, and none fails unseen,
// nor is dropped unsaid by a quit that follows at once; so do the sign-in callbacks handed by
// later launches among them.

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
#include "native/bridge/local_service.h"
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

// The lines the backend wrote for what it received, once all of `expected` arrived or the wait
// ran out.
std::vector<std::string> receivedOnceAll(const std::filesystem::path& file, const std::vector<std::string>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sortedLines(file).size() < expected.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // one posted twice would show now
  return sortedLines(file);
}

// Two hundred visits at once, each handing one invitation, the way a crowd of later launches
// does (a launch costs over a second of processor time in the checked build, so the crowd is
// made of visits); then a few real later launches, two of them with sign-in callbacks. The
// instance under a limit of 64 descriptors takes them all and posts each to the development
// backend exactly once: a callback whose description does not decode completes its attempt
// too, without the description, which no completion carries.
TEST(HandoffBurst, EveryLinkHandedInABurstReachesTheBackendOnce) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  const std::string data = (dir / "data").string();
  std::filesystem::create_directories(data);
  const uint16_t port = test::freeLoopbackPort();
  const auto received = dir / "received.txt";
  const auto completed = dir / "completed.txt";
  const Environment environment{{"QV_RECEIVED_REFERRALS", received.string()},
                                {"QV_RECEIVED_COMPLETIONS", completed.string()}};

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
  struct Callback {
    std::string attempt, description;
  };
  const Callback callbacks[] = {
      {"0123abcd-4567-89ab-cdef-0123456789ab", "%FF"},
      {"0123abcd-4567-89ab-cdef-0123456789ac", "Access%20denied"},
  };
  std::vector<std::string> completions;
  for (const auto& c : callbacks) {
    later.push_back(std::make_unique<ProgramRun>(
        dir, data, port, environment,
        std::vector<std::string>{"quorvel://integrations-auth-callback?attempt=" + c.attempt +
                                 "&status=failed&error_description=" + c.description},
        c.attempt + ".txt"));
    completions.push_back(R"({"action":"complete","attempt_id":")" + c.attempt + R"(","status":"failed"})");
  }
  std::sort(completions.begin(), completions.end());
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
  EXPECT_EQ(receivedOnceAll(completed, completions), completions);
  const std::string log = instance.errors();
  EXPECT_EQ(countLines(log, "Quorvel: link opened: invitation"), codes.size());
  EXPECT_EQ(countLines(log, "Quorvel: local request /api/referral "), 0u) << log;
  instance.expectCleanQuitOn(SIGTERM);
}

// How many requests to `path` the quit's line says the backend did not answer; none without
// the line.
size_t unansweredAtQuit(const std::string& log, const std::string& path) {
  const std::string prefix = "Quorvel quit before the backend answered ";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    const std::string named = " " + path + " (\u00d7";
    auto at = line.find(named);
    return at == std::string::npos ? 0 : std::stoul(line.substr(at + named.size()));
  }
  return 0;
}

// `visits` visits of ten invitations each, handed to the instance in `dir` from ten threads;
// the codes handed, sorted.
std::vector<std::string> handInvitations(const test::TempDir& dir, int visits) {
  constexpr int kPerVisit = 10;
  std::vector<std::optional<std::string>> answers(static_cast<size_t>(visits));
  {
    std::vector<std::jthread> visitors;
    for (int v = 0; v < 10; ++v)
      visitors.emplace_back([&, v] {
        for (int i = v; i < visits; i += 10) {
          std::string addresses;
          for (int k = 0; k < kPerVisit; ++k)
            addresses += (k ? "\n" : "") + std::string("quorvel://referral/quit_") + std::to_string(i * kPerVisit + k);
          answers[size_t(i)] = test::handOff(dir / "xdg" / "quorvel" / "open.sock", addresses);
        }
      });
  }
  for (int i = 0; i < visits; ++i) EXPECT_EQ(answers[size_t(i)], std::optional<std::string>("ok\n")) << i;
  std::vector<std::string> codes;
  for (int i = 0; i < visits * kPerVisit; ++i) codes.push_back("quit_" + std::to_string(i));
  std::sort(codes.begin(), codes.end());
  return codes;
}

// Three hundred visits of ten invitations each, then a quit at once, while most of them still
// wait for the backend: the quit sends them before it stops the backend, for a bounded time,
// and one line counts those the backend did not answer. Each invitation reached the backend
// or is counted; one that reached it without an answer in time is both.
TEST(HandoffBurst, AQuitSendsTheWaitingInvitationsOrCountsThoseItCouldNot) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  const std::string data = (dir / "data").string();
  std::filesystem::create_directories(data);
  const auto received = dir / "received.txt";
  ProgramRun instance(dir, data, test::freeLoopbackPort(), {{"QV_RECEIVED_REFERRALS", received.string()}});
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();

  const auto codes = handInvitations(dir, 300);
  ASSERT_FALSE(::testing::Test::HasFailure());
  instance.expectCleanQuitOn(SIGTERM);

  const std::string log = instance.errors();
  ASSERT_EQ(countLines(log, "Quorvel: link opened: invitation"), codes.size()) << log;
  const auto posted = sortedLines(received);
  std::vector<std::string> strange;
  std::set_difference(posted.begin(), posted.end(), codes.begin(), codes.end(), std::back_inserter(strange));
  EXPECT_EQ(strange, std::vector<std::string>{}) << "posted twice, or never handed";
  const size_t unanswered = unansweredAtQuit(log, "/api/referral");
  EXPECT_LE(unanswered, codes.size());
  EXPECT_GE(posted.size() + unanswered, codes.size())
      << posted.size() << " reached the backend, " << unanswered << " counted\n"
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// A backend that holds every invitation unanswered keeps the quit sending and waiting up to its
// bounds; a second signal meanwhile (an impatient Ctrl-C) ends that wait at once. The program
// ends with status 0 long before the bound on sending runs out, and its line counts every
// invitation, none of which was answered.
TEST(HandoffBurst, ASecondSignalEndsTheQuitsWaitForTheBackend) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  const std::string data = (dir / "data").string();
  std::filesystem::create_directories(data);
  const auto received = dir / "received.txt";
  ProgramRun instance(dir, data, test::freeLoopbackPort(),
                      {{"QV_RECEIVED_REFERRALS", received.string()}, {"QV_HOLD_REFERRALS", "120"}});
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();

  const auto codes = handInvitations(dir, 4);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // As many as may be open at once are with the backend; the rest wait behind them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sortedLines(received).size() < LocalService::kMaxInFlight && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(sortedLines(received).size(), LocalService::kMaxInFlight) << instance.errors();

  const auto quit = std::chrono::steady_clock::now();
  instance.expectCleanQuitOn(SIGTERM, std::chrono::milliseconds(200));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - quit;
  EXPECT_LT(took.count(), LocalService::kQuitSending) << instance.errors();
  EXPECT_EQ(unansweredAtQuit(instance.errors(), "/api/referral"), codes.size()) << instance.errors();
}

}  // namespace
}  // namespace qv
