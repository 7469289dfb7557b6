// The local service against a loopback backend: how many requests it keeps open at once,
// the order the rest go in, cancels of requests that wait, the log line a failed one leaves,
// and what a quit does with those still waiting.

#include "native/bridge/local_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/base/json.h"
#include "native/net/http_client.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_executor.h"
#include "tests/support/pump.h"

namespace qv {
namespace {

constexpr size_t kBound = LocalService::kMaxInFlight;

class LocalServiceTest : public ::testing::Test {
 protected:
  LocalServiceTest() {
    // Every invitation's reply waits for the test, which names it by its number.
    server.setHandler("/api/referral", [](const test::RecordedRequest& r) {
      return test::HttpReply::heldBack({200, {}, r.body});
    });
  }

  // Sends invitation `n`; its reply, or failure, lands in outcomes[n].
  std::optional<TaskHandle> invite(int n, double timeout = LocalService::kDefaultTimeout) {
    if (outcomes.size() <= size_t(n)) outcomes.resize(n + 1);
    return service.localRequest("/api/referral", Json{{"n", n}}, timeout, [this, n](LocalReply reply) {
      outcomes[n] = std::move(reply);
      finished.push_back(n);
    });
  }
  // The invitations the backend was handed, in the order it took them.
  std::vector<int> received() const {
    std::vector<int> numbers;
    for (const auto& r : server.requests()) numbers.push_back(Json::parse(r.body).at("n").get<int>());
    return numbers;
  }
  // With a `step`, virtual time moves on for the service's own timer.
  bool pumpUntil(const std::function<bool()>& done, double step = 0) {
    return test::pumpUntil(main, done, {.step = step, .stepEvery = 0.002});
  }
  // Lets the backend see whatever else would arrive now.
  void settle() {
    (void)test::pumpUntil(main, [] { return false; }, {.realSeconds = 0.3, .pause = 0.005});
  }
  // Answers the held reply of invitation `n` and waits for whatever that lets through.
  void answer(int n) {
    auto at = std::find(held.begin(), held.end(), n);
    ASSERT_NE(at, held.end()) << n;
    server.release(size_t(at - held.begin()));
    held.erase(at);
    settle();
  }
  // Records the replies now held in the order the server holds them.
  void noteHeld() {
    auto all = received();
    for (size_t i = seen; i < all.size(); ++i) held.push_back(all[i]);
    seen = all.size();
  }

  test::HttpTestServer server;
  ManualClock clock;
  ManualExecutor main{clock};
  HttpClient http;
  LocalService service{server.port(), std::string(32, 'Q'), std::string(32, 'R'), http, main};
  std::vector<std::optional<LocalReply>> outcomes;
  std::vector<int> finished;
  std::vector<int> held;
  size_t seen = 0;
};

// Twice the bound at once: the backend holds at most the bound, the rest go as places free,
// first come first sent, and every one completes.
TEST_F(LocalServiceTest, AtMostTheBoundInFlightAndTheRestGoInOrder) {
  const int total = 2 * kBound + 1;
  for (int n = 0; n < total; ++n) ASSERT_TRUE(invite(n));
  ASSERT_TRUE(pumpUntil([&] { return server.heldReplies() == kBound; }));
  settle();
  EXPECT_EQ(server.requests().size(), kBound);
  for (int n = 0; n < total; ++n) {
    SCOPED_TRACE(n);
    server.release(0);
    const size_t open = std::min<size_t>(kBound, total - n - 1);
    ASSERT_TRUE(pumpUntil([&] { return finished.size() == size_t(n + 1) && server.heldReplies() == open; }));
    settle();
    EXPECT_EQ(server.heldReplies(), open);
  }
  std::vector<int> order;
  for (int n = 0; n < total; ++n) order.push_back(n);
  // The first places fill at once, each over a connection of its own, so those reach the
  // backend in any order; every later one is sent alone, as a place frees.
  auto sent = received();
  ASSERT_EQ(sent.size(), size_t(total));
  std::sort(sent.begin(), sent.begin() + kBound);
  EXPECT_EQ(sent, order);
  EXPECT_EQ(finished, received()) << "each completes as the backend answers it";
  for (int n = 0; n < total; ++n) EXPECT_TRUE(outcomes[n] && *outcomes[n]) << n;
}

// A waiting request cancelled is never sent and never completes; one cancelled once it was
// sent gives its place to the next, whichever handle its caller holds.
TEST_F(LocalServiceTest, CancelledRequestsAreNeitherSentNorCompletedAndFreeTheirPlaces) {
  std::vector<TaskHandle> handles;
  for (int n = 0; n < int(kBound) + 3; ++n) handles.push_back(*invite(n));  // 0-3 sent, 4-6 wait
  ASSERT_TRUE(pumpUntil([&] { return server.heldReplies() == kBound; }));
  noteHeld();
  handles[5].cancel();  // waiting
  answer(0);            // 4 goes
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == kBound + 1; }));
  noteHeld();
  EXPECT_EQ(held, (std::vector<int>{1, 2, 3, 4}));
  handles[4].cancel();  // it waited, then was sent
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == kBound + 2; }, 0.1));
  settle();
  noteHeld();
  EXPECT_EQ(received(), (std::vector<int>{0, 1, 2, 3, 4, 6}));
  handles[1].cancel();  // sent at once
  ASSERT_TRUE(invite(7));
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == kBound + 3; }));
  noteHeld();
  for (int n : {2, 3, 6, 7}) answer(n);
  server.release(0);  // the replies of the cancelled ones, to connections already closed
  server.release(0);
  settle();
  EXPECT_EQ(finished, (std::vector<int>{0, 2, 3, 6, 7}));
  EXPECT_EQ(received(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7}));
}

// A request's time-out counts from when it is sent: one that waited longer than its time-out
// for a place still gets its reply.
TEST_F(LocalServiceTest, TimeOutCountsFromWhenTheRequestIsSent) {
  for (int n = 0; n < int(kBound); ++n) ASSERT_TRUE(invite(n));
  ASSERT_TRUE(invite(int(kBound), 1.5));
  ASSERT_TRUE(pumpUntil([&] { return server.heldReplies() == kBound; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server.release(0);
  ASSERT_TRUE(pumpUntil([&] { return server.heldReplies() == kBound; }));
  server.release(kBound - 1);
  ASSERT_TRUE(pumpUntil([&] { return finished.size() == 2; }));
  ASSERT_TRUE(outcomes[kBound]);
  EXPECT_TRUE(*outcomes[kBound]) << outcomes[kBound]->error().sentence;
  for (size_t i = 0; i < kBound - 1; ++i) server.release(0);
  ASSERT_TRUE(pumpUntil([&] { return finished.size() == kBound + 1; }));
}

// A request that leaves without an answer reaches its caller as unreachable and, once the
// backend has answered any, leaves one line with its path and the reason; the body (the
// user's code) and the tokens stay out. Before that the backend is starting: no line.
TEST(LocalServiceFailures, AFailedRequestIsLoggedWithItsPathAndReason) {
  struct Case {
    const char* what;
    std::string sentence;
    bool logged = true;
  } cases[] = {
      {"nobody listens", "Could not connect to the server."},
      {"no answer in time", "The request timed out."},
      {"no descriptor left", "Could not connect to the server."},
      {"nobody listens yet", "Could not connect to the server.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    ManualClock clock;
    ManualExecutor main{clock};
    HttpClient http;
    std::optional<test::HttpTestServer> server(std::in_place);
    server->setReply("/api/referral", test::HttpReply::silence());
    server->setReply("/api/agents", {200, {}, "{}"});
    LocalService service{server->port(), std::string(32, 'Q'), std::string(32, 'R'), http, main};
    // The client's thread and its lookups are started by one request that succeeds.
    if (c.logged) {
      bool warmed = false;
      ASSERT_TRUE(service.localRequest("/api/agents", std::nullopt, [&](LocalReply r) { warmed = bool(r); }));
      ASSERT_TRUE(test::pumpUntil(main, [&] { return warmed; }));
      // The server closes its end of that connection on its own thread: a descriptor freed
      // after the filling below would let the request connect, and the server, short of one
      // to accept with, would drop it.
      ASSERT_TRUE(server->waitUntilRepliesTaken(5));
    }
    if (what.starts_with("nobody listens")) server.reset();

    test::LogCapture log;
    std::optional<LocalReply> outcome;
    // Every descriptor the limit allows is taken, under a limit low enough to fill at once.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    if (what == "no descriptor left") {
      rlimit low = saved;
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    }
    bool sent = service
                    .localRequest("/api/referral", Json{{"code", "SECRET_CODE"}}, 0.5,
                                  [&](LocalReply r) { outcome = std::move(r); })
                    .has_value();
    bool done = test::pumpUntil(main, [&] { return outcome.has_value(); });
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(done);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().sentence, c.sentence);
    EXPECT_EQ(outcome->error().code, "unreachable");
    EXPECT_EQ(log.lines(), c.logged
                               ? std::vector<std::string>{"Quorvel: local request /api/referral failed: " + c.sentence}
                               : std::vector<std::string>{});
  }
}

// At quit what waits is still sent as places free, and the quit goes on once every request
// has its answer; when the bound passes, or a second request to quit cuts it short, it goes on
// after one line naming the requests left without an answer, and what still waits is never
// sent. Past the bound on sending, a place freed by an answer stays empty, and once those
// open are answered the quit goes on without waiting out the bound on answering. With nothing
// open it goes on at once.
TEST(LocalServiceQuit, WhatWaitsIsSentAndWhatHasNoAnswerIsNamed) {
  enum class Then { answerAll, passTheBound, answerPastTheBound, cutShort };
  const int burst = 2 * kBound + 1;  // the last one asks for the agents
  struct Case {
    const char* what;
    int requests;
    Then then;
    size_t received;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing open", 0, Then::answerAll, 0, {}},
      {"every one answered", burst, Then::answerAll, burst, {}},
      {"the bound passes",
       burst,
       Then::passTheBound,
       kBound + 2,
       {"Quorvel quit before the backend answered 7 requests: /api/referral (\u00d76), /api/agents (\u00d71)."}},
      {"those open are answered past the bound",
       burst,
       Then::answerPastTheBound,
       kBound + 2,
       {"Quorvel quit before the backend answered 3 requests: /api/referral (\u00d72), /api/agents (\u00d71)."}},
      {"cut short",
       burst,
       Then::cutShort,
       kBound,
       {"Quorvel quit before the backend answered 9 requests: /api/referral (\u00d78), /api/agents (\u00d71)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::HttpTestServer server;
    for (const char* path : {"/api/referral", "/api/agents"})
      server.setHandler(path, [](const test::RecordedRequest&) { return test::HttpReply::heldBack({200, {}, "{}"}); });
    ManualClock clock;
    ManualExecutor main{clock};
    HttpClient http;
    LocalService service{server.port(), std::string(32, 'Q'), std::string(32, 'R'), http, main};
    int answered = 0;
    for (int n = 0; n < c.requests; ++n)
      ASSERT_TRUE(service.localRequest(n + 1 < c.requests ? "/api/referral" : "/api/agents", Json{{"n", n}},
                                       [&](LocalReply reply) { answered += bool(reply); }));
    const size_t open = std::min<size_t>(c.requests, kBound);
    ASSERT_TRUE(test::pumpUntil(main, [&] { return server.heldReplies() == open; }));

    test::LogCapture log;
    bool settled = false;
    service.settle([&] { settled = true; });
    EXPECT_EQ(settled, c.requests == 0);
    switch (c.then) {
      case Then::answerAll:
        ASSERT_TRUE(test::pumpUntil(main, [&] {
          if (server.heldReplies() > 0) server.release(0);
          return settled;
        }));
        EXPECT_EQ(answered, c.requests);
        break;
      case Then::passTheBound:
      case Then::answerPastTheBound:
        server.release(0);
        server.release(0);
        ASSERT_TRUE(test::pumpUntil(main, [&] { return answered == 2 && server.heldReplies() == kBound; }));
        main.advance(LocalService::kQuitSending);
        EXPECT_FALSE(settled) << "those open may still be answered";
        if (c.then == Then::passTheBound) {
          main.advance(LocalService::kQuitAnswering);
          EXPECT_TRUE(settled);
          break;
        }
        // Virtual time stands still from here: whatever the backend receives now was sent
        // after the bound.
        for (size_t n = 1; n <= kBound; ++n) {
          server.release(0);
          ASSERT_TRUE(test::pumpUntil(main, [&] { return answered == int(2 + n); }));
        }
        (void)test::pumpUntil(main, [] { return false; }, {.realSeconds = 0.3, .pause = 0.005});
        EXPECT_EQ(server.requests().size(), c.received) << "sent after the bound on sending";
        EXPECT_TRUE(settled) << "every request sent has its answer";
        break;
      case Then::cutShort:
        service.cutShort();
        EXPECT_TRUE(settled);
        break;
    }
    EXPECT_EQ(log.lines(), c.lines);
    // Those still open are answered, and nothing that waited goes after them.
    while (server.heldReplies() > 0) server.release(0);
    (void)test::pumpUntil(main, [] { return false; }, {.realSeconds = 0.3, .pause = 0.005, .step = 0.1});
    EXPECT_EQ(server.requests().size(), c.received);
  }
}

}  // namespace
}  // namespace qv
