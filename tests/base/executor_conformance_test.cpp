// One suite run over every executor: virtual time for ManualExecutor, real time with short
// delays and bounded waits for SerialQueue and EventLoop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/base/asio_executor.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A guard only: a wait for a condition on a busy machine may take long, never this long.
constexpr double kWallCap = 60.0;

// Drives one kind of executor for the suite.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Executor& executor() = 0;
  // The executor's own time, in seconds.
  virtual double now() = 0;
  // Lets `seconds` of the executor's time pass while it runs.
  virtual void runFor(double seconds) = 0;
  // Runs until done() holds; false when it still does not after `seconds` (and the wall cap).
  virtual bool runUntil(const std::function<bool()>& done, double seconds) = 0;
  // Called inside a task: the task takes this long.
  virtual void busy(double seconds) = 0;
  // Destroys the executor on the calling thread.
  virtual void destroy() = 0;
};

class ManualDriver final : public Driver {
 public:
  Executor& executor() override { return *ex_; }
  double now() override { return clock_.uptime(); }
  void runFor(double seconds) override { clock_.advance(seconds); }
  bool runUntil(const std::function<bool()>& done, double seconds) override {
    double start = now(), wallStart = wallSeconds();
    while (!done()) {
      if (now() - start < seconds) {
        clock_.advance(0.001);
        continue;
      }
      // Out of virtual time: other threads may still be posting.
      if (wallSeconds() - wallStart > kWallCap) return false;
      clock_.runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void busy(double seconds) override { clock_.advance(seconds); }
  void destroy() override { ex_.reset(); }

 private:
  ManualClock clock_;
  std::unique_ptr<ManualExecutor> ex_ = std::make_unique<ManualExecutor>(clock_);
};

// Real executors run on a thread of their own; the test thread only waits.
class RealDriver : public Driver {
 public:
  double now() override { return wallSeconds(); }
  void runFor(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
  // The executor's time is the wall clock, which a busy machine spends on other threads too,
  // so the wait is bounded by the guard alone.
  bool runUntil(const std::function<bool()>& done, double) override {
    double end = wallSeconds() + kWallCap;
    while (!done()) {
      if (wallSeconds() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void busy(double seconds) override { runFor(seconds); }
};

class SerialQueueDriver final : public RealDriver {
 public:
  Executor& executor() override { return queue_->executor(); }
  void destroy() override { queue_.reset(); }

 private:
  std::unique_ptr<SerialQueue> queue_ = std::make_unique<SerialQueue>("com.quorvel.test.conformance");
};

class EventLoopDriver final : public RealDriver {
 public:
  EventLoopDriver() {
    std::atomic<bool> running{false};
    loop_->executor().post([&] { running = true; });
    thread_ = std::thread([this] { loop_->run(); });
    // stop() before run() starts would be lost.
    while (!running) std::this_thread::sleep_for(1ms);
  }
  ~EventLoopDriver() override { destroy(); }
  Executor& executor() override { return loop_->executor(); }
  void destroy() override {
    if (!loop_) return;
    loop_->stop();
    thread_.join();
    loop_.reset();
  }

 private:
  std::unique_ptr<EventLoop> loop_ = std::make_unique<EventLoop>();
  std::thread thread_;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Driver>()> make;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class Log {
 public:
  void add(const std::string& item) {
    std::lock_guard l(m_);
    text_ += text_.empty() ? item : " " + item;
    ++size_;
  }
  size_t size() const {
    std::lock_guard l(m_);
    return size_;
  }
  std::string text() const {
    std::lock_guard l(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::string text_;
  size_t size_ = 0;
};

// Captured by tasks to see when and where their state is released.
struct Sentinel {
  std::function<void()> onDestroy;
  ~Sentinel() {
    if (onDestroy) onDestroy();
  }
};

class ExecutorConformance : public testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Driver> d = GetParam().make();
  Executor& ex = d->executor();
};

TEST_P(ExecutorConformance, PostsRunInOrderAndNeverInline) {
  Log log;
  // Both outer posts are made from one task, so a running loop cannot start the first
  // before the second is queued.
  ex.post([&] {
    ex.post([&] {
      ex.post([&] { log.add("c"); });
      log.add("a");
    });
    ex.post([&] { log.add("b"); });
  });
  ASSERT_TRUE(d->runUntil([&] { return log.size() == 3; }, 1));
  EXPECT_EQ(log.text(), "a b c");
}

// Posts and zero-delay posts from several threads at once: all run, each thread's in order.
TEST_P(ExecutorConformance, PostingFromManyThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the executor's sequence
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Task task = [&, t, i] {
          seen[t].push_back(i);
          ++ran;
        };
        switch (i % 4) {
          case 0:
            ex.post(std::move(task));
            break;
          case 1:
            ex.postAfter(0, std::move(task));
            break;
          case 2:
            ex.postAfter(-1, std::move(task));
            break;
          default:
            ex.postAfter(std::numeric_limits<double>::quiet_NaN(), std::move(task));
            break;
        }
      }
    });
  }
  ASSERT_TRUE(d->runUntil([&] { return ran == kThreads * kEach; }, 1));
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST_P(ExecutorConformance, TasksRunInDueOrder) {
  struct Case {
    const char* name;
    std::function<void(Executor&, Driver&, Log&)> start;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"a zero delay is a post",
       [](Executor& ex, Driver&, Log& log) {
         ex.postAfter(0, [&] { log.add("delayed"); });
         ex.post([&] { log.add("post"); });
       },
       "delayed post"},
      {"so are negative and NaN delays",
       [nan](Executor& ex, Driver&, Log& log) {
         ex.postAfter(-1, [&] { log.add("negative"); });
         ex.postAfter(nan, [&] { log.add("nan"); });
         ex.post([&] { log.add("post"); });
       },
       "negative nan post"},
      {"a due delayed task runs before a later post",
       [](Executor& ex, Driver& d, Log& log) {
         ex.post([&] {
           ex.postAfter(0.01, [&] { log.add("delayed"); });
           d.busy(0.03);
           ex.post([&] { log.add("post"); });
         });
       },
       "delayed post"},
      {"a post runs before a delayed task not yet due",
       [](Executor& ex, Driver& d, Log& log) {
         ex.post([&] {
           ex.postAfter(0.5, [&] { log.add("delayed"); });
           d.busy(0.01);
           ex.post([&] { log.add("post"); });
         });
       },
       "post delayed"},
      {"delayed tasks by due time, ties in posting order",
       [](Executor& ex, Driver&, Log& log) {
         ex.postAfter(0.2, [&] { log.add("b"); });
         ex.postAfter(0.01, [&] { log.add("a"); });
         ex.postAfter(0.2, [&] { log.add("c"); });
       },
       "a b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = GetParam().make();
    Log log;
    c.start(driver->executor(), *driver, log);
    size_t words = std::count(c.expected.begin(), c.expected.end(), ' ') + 1;
    EXPECT_TRUE(driver->runUntil([&] { return log.size() == words; }, 30));
    EXPECT_EQ(log.text(), c.expected);
  }
}

TEST_P(ExecutorConformance, DelaysAreNeverCutShort) {
  for (double delay : {0.01, 0.03}) {
    std::atomic<double> ranAfter{-1};
    double start = d->now();
    ex.postAfter(delay, [&] { ranAfter = d->now() - start; });
    ASSERT_TRUE(d->runUntil([&] { return ranAfter >= 0; }, 1));
    EXPECT_GE(ranAfter, delay - 1e-9);
  }
}

// A run that ends late skips the ticks it missed: no burst, and the grid stays put.
TEST_P(ExecutorConformance, LateRepeatSkipsMissedTicks) {
  std::mutex m;
  std::vector<double> starts;
  double t0 = d->now();
  ScopedTask timer = ex.repeat(0.04, [&] {
    size_t n;
    {
      std::lock_guard l(m);
      starts.push_back(d->now() - t0);
      n = starts.size();
    }
    if (n == 1) d->busy(0.1);  // ends at 0.14: the ticks at 0.08 and 0.12 are missed
  });
  ASSERT_TRUE(d->runUntil(
      [&] {
        std::lock_guard l(m);
        return starts.size() >= 3;
      },
      1));
  timer.cancel();
  std::lock_guard l(m);
  EXPECT_GE(starts[0], 0.04 - 1e-9);
  EXPECT_GE(starts[1], 0.16 - 1e-9);
  EXPECT_GE(starts[2], 0.20 - 1e-9);
}

TEST_P(ExecutorConformance, RepeatRejectsIntervalsThatAreNotPositive) {
  for (double interval :
       {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(ex.repeat(interval, [] {}), std::invalid_argument) << interval;
  }
}

TEST_P(ExecutorConformance, CancelledTasksNeverRunAndAreReleased) {
  Log log;
  auto state = std::make_shared<Sentinel>();
  std::weak_ptr<Sentinel> watch = state;

  TaskHandle early = ex.postAfter(0.02, [&, state] { log.add("cancelled"); });
  early.cancel();

  // A one-shot task cancelling itself, and a repeating one stopping itself on its third run.
  std::mutex m;
  TaskHandle self, repeating;
  int repeats = 0;  // touched only on the executor's sequence
  {
    std::lock_guard l(m);
    self = ex.postAfter(0.01, [&, state] {
      std::lock_guard l2(m);
      self.cancel();
      log.add("once");
    });
    repeating = ex.repeat(0.01, [&, state] {
      std::lock_guard l2(m);
      if (++repeats == 3) repeating.cancel();
    });
  }
  state.reset();
  ex.postAfter(0.5, [&] { log.add("end"); });
  ASSERT_TRUE(d->runUntil([&] { return log.size() == 2; }, 30));
  EXPECT_EQ(log.text(), "once end");
  std::lock_guard l(m);
  EXPECT_EQ(repeats, 3);
  EXPECT_FALSE(self.active());
  EXPECT_TRUE(watch.expired());
}

// Cancelling from another thread: at most the run already starting happens, then none.
TEST_P(ExecutorConformance, CancelFromAnotherThreadStopsARepeat) {
  std::atomic<int> runs{0};
  auto state = std::make_shared<Sentinel>();
  std::weak_ptr<Sentinel> watch = state;
  TaskHandle handle = ex.repeat(0.002, [&runs, state] { ++runs; });
  state.reset();
  std::atomic<int> atCancel{-1};
  std::thread canceller([&] {
    double end = wallSeconds() + kWallCap;
    while (runs < 3 && wallSeconds() < end) std::this_thread::sleep_for(1ms);
    handle.cancel();
    atCancel = runs.load();
  });
  bool cancelled = d->runUntil([&] { return atCancel >= 0; }, 5);
  canceller.join();
  ASSERT_TRUE(cancelled);
  d->runFor(0.05);
  EXPECT_GE(atCancel, 3);
  EXPECT_LE(runs, atCancel + 1);
  EXPECT_TRUE(watch.expired());
}

TEST_P(ExecutorConformance, DestroyingDropsPendingTasksOnTheDestroyingThread) {
  std::atomic<bool> ran{false};
  std::mutex m;
  std::vector<std::thread::id> releasedOn;
  auto state = std::make_shared<Sentinel>();
  state->onDestroy = [&] {
    std::lock_guard l(m);
    releasedOn.push_back(std::this_thread::get_id());
  };
  std::weak_ptr<Sentinel> watch = state;

  ex.post([this] { d->busy(0.2); });  // a real queue is busy while it is torn down
  ex.post([&ran, state] { ran = true; });
  TaskHandle delayed = ex.postAfter(0.01, [&ran, state] { ran = true; });
  TaskHandle repeating = ex.repeat(0.01, [&ran, state] { ran = true; });
  state.reset();
  d->destroy();

  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  std::lock_guard l(m);
  EXPECT_EQ(releasedOn, std::vector<std::thread::id>{std::this_thread::get_id()});
  delayed.cancel();  // handles outlive their executor harmlessly
  repeating.cancel();
}

// A task's captured state that posts as it is destroyed with the executor: the post is
// refused, and its own task released, not left in a queue that is going away.
TEST_P(ExecutorConformance, PostsMadeWhileDestroyingAreRefused) {
  std::atomic<bool> ran{false};
  auto late = std::make_shared<Sentinel>();
  std::weak_ptr<Sentinel> lateWatch = late;
  TaskHandle lateHandle;
  auto state = std::make_shared<Sentinel>();
  state->onDestroy = [this, &ran, &lateHandle, late]() mutable {
    ex.post([&ran, late] { ran = true; });
    lateHandle = ex.postAfter(0.01, [&ran, late] { ran = true; });
    late.reset();
  };
  late.reset();
  ex.post([this] { d->busy(0.1); });
  ex.postAfter(0.01, [&ran, state] { ran = true; });
  state.reset();
  d->destroy();

  EXPECT_FALSE(ran);
  EXPECT_TRUE(lateWatch.expired()) << "a task posted during destruction was kept";
  EXPECT_FALSE(lateHandle.active());
}

TEST_P(ExecutorConformance, IsCurrentOnlyInsideItsTasks) {
  std::atomic<int> inside{-1}, otherThread{-1};
  ex.post([&] {
    std::thread t([&] { otherThread = ex.isCurrent(); });
    t.join();
    inside = ex.isCurrent();
  });
  ASSERT_TRUE(d->runUntil([&] { return inside >= 0; }, 1));
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(otherThread, 0);
  EXPECT_FALSE(ex.isCurrent());
}

INSTANTIATE_TEST_SUITE_P(
    Executors, ExecutorConformance,
    testing::Values(Kind{"Manual", [] { return std::unique_ptr<Driver>(std::make_unique<ManualDriver>()); }},
                    Kind{"SerialQueue", [] { return std::unique_ptr<Driver>(std::make_unique<SerialQueueDriver>()); }},
                    Kind{"EventLoop", [] { return std::unique_ptr<Driver>(std::make_unique<EventLoopDriver>()); }}),
    [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
