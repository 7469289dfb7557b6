/*
 * Covers holding deep links until the application is ready, and the delays for retrying a failed
 * callback. receive() stores links and returns nothing until markReady() releases them in order;
 * after that it returns each link at once. NativeCallbackRetry::delay() maps an error code and
 * attempt number to seconds, or to nothing when no retry should follow.
 */
#include "native/links/native_deep_link_queue.h"

#include <gtest/gtest.h>

#include "tests/support/manual_executor.h"

namespace qv {
namespace {

// Each number gives a distinct link (3 becomes "c3"), so the order can be checked.
NativeDeepLink referral(int i) {
  return NativeDeepLink{NativeDeepLink::Referral{std::to_string(i).insert(0, 1, 'c'), "deep_link"}};
}

TEST(NativeDeepLinkQueue, HoldsTenLinksUntilReadyThenPassesThrough) {
  NativeDeepLinkQueue q;
  // Once ten links are held, the newest are dropped: c10 and c11 are lost, c0 to c9 stay.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(q.receive(referral(i)).empty());
  EXPECT_EQ(q.pending.size(), NativeDeepLinkQueue::limit);
  auto released = q.markReady();
  ASSERT_EQ(released.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(released[i], referral(i));
  EXPECT_TRUE(q.ready);
  EXPECT_TRUE(q.pending.empty());
  EXPECT_EQ(q.receive(referral(99)), std::vector<NativeDeepLink>{referral(99)});
  EXPECT_TRUE(q.markReady().empty());

  NativeDeepLinkQueue fresh;
  EXPECT_TRUE(fresh.markReady().empty());
  EXPECT_TRUE(fresh.ready);
}

TEST(NativeCallbackRetry, DelayTable) {
  struct Case {
    std::optional<std::string_view> code;
    int attempt;
    std::optional<double> expected;
  };
  // Attempts count from 0 and codes are case sensitive. The delay doubles up to 8, then ends with
  // 15.
  const Case cases[] = {
      {"unreachable", 0, 1},
      {"unreachable", 1, 2},
      {"unreachable", 2, 4},
      {"unreachable", 3, 8},
      {"unreachable", 4, 15},
      {"unreachable", 5, std::nullopt},
      {"unreachable", -1, std::nullopt},
      {"needs_sign_in", 0, 1},
      {"NEEDS_SIGN_IN", 0, std::nullopt},
      {"timeout", 0, std::nullopt},
      {std::nullopt, 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeCallbackRetry::delay(c.code, c.attempt), c.expected)
        << (c.code ? *c.code : "none") << " " << c.attempt;
  }
}

// The sender the application builds on the plan: resend after each failure until the plan
// gives nothing.
TEST(NativeCallbackRetry, PlanOnVirtualTimeSendsSixTimesOverThirtySeconds) {
  ManualClock clock;
  ManualExecutor main(clock);
  std::vector<double> sendTimes;
  double start = clock.uptime();
  std::function<void(int)> send = [&](int attempt) {
    sendTimes.push_back(clock.uptime() - start);
    if (auto d = NativeCallbackRetry::delay("unreachable", attempt)) {
      // The attempt is captured by value because the task runs after this call has returned.
      main.postAfter(*d, [&, attempt] { send(attempt + 1); });
    }
  };
  send(0);
  clock.advance(60);
  // The delays 1, 2, 4, 8 and 15 add up to these times, and the rest of the 60 seconds shows that
  // no seventh send follows.
  EXPECT_EQ(sendTimes, (std::vector<double>{0, 1, 3, 7, 15, 30}));
}

}  // namespace
}  // namespace qv
