#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "native/base/asio_executor.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

TEST(ManualExecutor, PostsRunInOrderAndNeverInline) {
  ManualClock clock;
  ManualExecutor ex(clock);
  std::vector<int> order;
  ex.post([&] {
    order.push_back(1);
    ex.post([&] { order.push_back(3); });
  });
  ex.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(ex.runUntilIdle(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualExecutor, DelayedTasksRunAtTheirTimeAndCancel) {
  ManualClock clock(100.0, 5.0);
  ManualExecutor ex(clock);
  std::vector<std::pair<int, double>> ran;
  ex.postAfter(2.0, [&] { ran.push_back({2, clock.uptime()}); });
  ex.postAfter(1.0, [&] { ran.push_back({1, clock.uptime()}); });
  TaskHandle dropped = ex.postAfter(1.5, [&] { ran.push_back({99, 0}); });
  dropped.cancel();
  EXPECT_FALSE(dropped.active());
  ex.advance(1.99);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (std::pair<int, double>{1, 6.0}));
  ex.advance(0.01);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1].first, 2);
  EXPECT_DOUBLE_EQ(clock.uptime(), 7.0);
  EXPECT_DOUBLE_EQ(clock.now(), 102.0);
}

TEST(ManualExecutor, RepeatingTaskStopsWhenCancelledFromInside) {
  ManualClock clock;
  ManualExecutor ex(clock);
  int runs = 0;
  TaskHandle h;
  h = ex.repeat(0.5, [&] {
    if (++runs == 3) h.cancel();
  });
  ex.advance(10);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(ex.pending(), 0u);
}

TEST(ManualExecutor, ScopedTaskAndAnchorDropWork) {
  ManualClock clock;
  ManualExecutor ex(clock);
  int runs = 0;
  {
    ScopedTask t = ex.repeat(1, [&] { ++runs; });
    ex.advance(2);
  }
  ex.advance(5);
  EXPECT_EQ(runs, 2);

  auto anchor = std::make_unique<WeakAnchor>();
  ex.post(anchor->bind([&] { ++runs; }));
  anchor.reset();
  ex.runUntilIdle();
  EXPECT_EQ(runs, 2);
}

TEST(ManualExecutor, TwoExecutorsOnOneClockInterleaveByDueTime) {
  ManualClock clock;
  ManualExecutor a(clock), b(clock);
  std::string order;
  a.postAfter(2, [&] { order += "a2"; });
  b.postAfter(1, [&] {
    order += "b1";
    EXPECT_TRUE(b.isCurrent());
    EXPECT_FALSE(a.isCurrent());
  });
  a.postAfter(3, [&] { order += "a3"; });
  clock.advance(3);
  EXPECT_EQ(order, "b1a2a3");
}

// A dropped task's captured state may post to another queue on the same clock.
TEST(ManualExecutor, DroppedTaskStateMayPostElsewhere) {
  struct PostsWhenReleased {
    PostsWhenReleased(ManualExecutor* to, int* runs) : to(to), runs(runs) {}
    ManualExecutor* to;
    int* runs;
    ~PostsWhenReleased() {
      to->post([r = runs] { ++*r; });
    }
  };
  ManualClock clock;
  ManualExecutor main(clock);
  int runs = 0;
  auto worker = std::make_unique<ManualExecutor>(clock);
  worker->postAfter(5, [s = std::make_shared<PostsWhenReleased>(&main, &runs)] {});
  worker.reset();
  EXPECT_EQ(main.runUntilIdle(), 1u);
  EXPECT_EQ(runs, 1);
}

TEST(ManualClock, WallStepLeavesUptimeAlone) {
  ManualClock clock(1000, 10);
  clock.setWall(500);
  clock.advance(1);
  EXPECT_DOUBLE_EQ(clock.now(), 501);
  EXPECT_DOUBLE_EQ(clock.uptime(), 11);
}

// The real executors keep the same contract: FIFO, delayed order, cancellation.
TEST(SerialQueue, KeepsTheExecutorContract) {
  SerialQueue q("com.quorvel.test");
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  bool done = false;
  auto push = [&](int v) {
    std::lock_guard l(m);
    order.push_back(v);
  };
  // Due order is what the queue promises, so each expectation holds however long this thread
  // is kept from running between two posts, short of the half second between 3 and 4.
  q.executor().post([&] {
    EXPECT_TRUE(q.executor().isCurrent());
    push(1);
  });
  q.executor().post([&] { push(2); });
  TaskHandle cancelled = q.executor().postAfter(0.02, [&] { push(99); });
  cancelled.cancel();
  q.executor().postAfter(0.5, [&] {
    push(4);
    std::lock_guard l(m);
    done = true;
    cv.notify_all();
  });
  q.executor().postAfter(0.01, [&] { push(3); });
  EXPECT_FALSE(q.executor().isCurrent());
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return done; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoop, RepeatsUntilCancelledAndStops) {
  EventLoop loop;
  int runs = 0;
  TaskHandle h;
  h = loop.executor().repeat(0.005, [&] {
    if (++runs == 3) {
      h.cancel();
      loop.executor().postAfter(0.02, [&] { loop.stop(); });
    }
  });
  loop.run();
  EXPECT_EQ(runs, 3);
}

#ifndef NDEBUG
template <class F>
void runInTaskOf(ManualExecutor& ex, F& f) {
  ex.post([&] { f(); });
  ex.runUntilIdle();
}

void runInTasksOfTwoExecutors() {
  ManualClock clock;
  ManualExecutor a(clock);
  ManualExecutor b(clock);
  WeakAnchor anchor;
  auto f = anchor.bind([] {});
  runInTaskOf(a, f);
  runInTaskOf(b, f);
}

void runOnTwoThreads() {
  WeakAnchor anchor;
  auto f = anchor.bind([] {});
  f();
  std::thread([&] { f(); }).join();
}

// The anchor's sequence is the one its first run saw; a run anywhere else aborts.
TEST(WeakAnchorDeathTest, ABoundCallbackOffItsSequenceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(runInTasksOfTwoExecutors(), "ran off its owner's sequence");
  EXPECT_DEATH(runOnTwoThreads(), "ran off its owner's sequence");

  // Tasks of one executor and direct calls on its thread are one sequence; invalidating
  // lets later binds start on another.
  ManualClock clock;
  ManualExecutor a(clock);
  ManualExecutor b(clock);
  WeakAnchor anchor;
  int runs = 0;
  auto f = anchor.bind([&] { ++runs; });
  runInTaskOf(a, f);
  f();
  runInTaskOf(a, f);
  anchor.invalidate();
  auto g = anchor.bind([&] { ++runs; });
  runInTaskOf(b, g);
  EXPECT_EQ(runs, 4);
}

// Once a run has recorded the sequence, invalidating and destroying elsewhere abort. Each
// case records the sequence in a task of `a`, then does its end in a task of `b`.
void offSequence(const std::function<void(WeakAnchor*&)>& end) {
  ManualClock clock;
  ManualExecutor a(clock);
  ManualExecutor b(clock);
  auto* anchor = new WeakAnchor;
  auto f = anchor->bind([] {});
  runInTaskOf(a, f);
  auto g = [&] { end(anchor); };
  runInTaskOf(b, g);
}

void onOtherThread(const std::function<void(WeakAnchor*&)>& end) {
  auto* anchor = new WeakAnchor;
  auto f = anchor->bind([] {});
  f();
  std::thread([&] { end(anchor); }).join();
}

// Binding elsewhere reads the anchor, which races with its invalidation and its destruction
// even on its sequence.
void bindElsewhereThen(const std::function<void(WeakAnchor*&)>& end) {
  auto* anchor = new WeakAnchor;
  auto f = anchor->bind([] {});
  f();
  std::thread([&] { (void)anchor->bind([] {}); }).join();
  end(anchor);
}

TEST(WeakAnchorDeathTest, EveryEndOffItsSequenceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto destroy = [](WeakAnchor*& anchor) {
    delete anchor;
    anchor = nullptr;
  };
  auto invalidate = [](WeakAnchor*& anchor) { anchor->invalidate(); };
  EXPECT_DEATH(offSequence(destroy), "destroyed off its owner's sequence");
  EXPECT_DEATH(offSequence(invalidate), "invalidated off its owner's sequence");
  EXPECT_DEATH(onOtherThread(destroy), "destroyed off its owner's sequence");
  EXPECT_DEATH(onOtherThread(invalidate), "invalidated off its owner's sequence");
  EXPECT_DEATH(bindElsewhereThen(invalidate), "invalidated after a bind off its owner's sequence");
  EXPECT_DEATH(bindElsewhereThen(destroy), "destroyed after a bind off its owner's sequence");
}

TEST(WeakAnchorDeathTest, EndsBeforeAnyRunOrAfterItsThreadEndedGoAnywhere) {
  // Before any run nothing is recorded: an owner made on one thread may bind and go on another.
  auto made = std::make_unique<WeakAnchor>();
  std::thread([&] {
    (void)made->bind([] {});
    made.reset();
  }).join();
  // A method called from another thread posts through a hop bound beforehand: nothing binds
  // there, so the owner goes on its sequence.
  ManualClock clock;
  ManualExecutor a(clock);
  auto facade = std::make_unique<WeakAnchor>();
  std::function<void(Task)> hop = facade->hop(a);
  int hops = 0;
  hop([&] { ++hops; });
  a.runUntilIdle();
  std::thread([&] { hop([&] { ++hops; }); }).join();
  a.runUntilIdle();
  EXPECT_EQ(hops, 2);
  auto end = [&] { facade.reset(); };
  runInTaskOf(a, end);

  // A sequence whose thread has ended (joined) races with nothing: the owner goes here.
  auto anchor = std::make_unique<WeakAnchor>();
  auto f = anchor->bind([] {});
  std::thread([&] { f(); }).join();
  anchor->invalidate();
  anchor.reset();

  // Direct calls on the thread whose executor's task recorded the sequence are on it.
  WeakAnchor local;
  auto g = local.bind([] {});
  runInTaskOf(a, g);
  (void)local.bind([] {});
  local.invalidate();
}
#endif

}  // namespace
}  // namespace qv
