#pragma once
// Virtual time for tests. One ManualClock drives every ManualExecutor made on it, so a
// test with a main queue and a serial queue advances both in due order.
// Advance time by explicit amounts; runUntilIdle() runs only what is due now, so a
// repeating timer cannot make it spin. Tasks run on the thread that advances time; other
// threads (a real network thread in an integration test) may post and read the clock at
// any time. advance() called from inside a task stands for a task that takes that long:
// time moves, nothing else runs, and what fell due meanwhile runs late once it returns.
// A test that waits for other threads runs the queue through test::pumpUntil (pump.h).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "native/base/executor.h"

namespace qv {

class ManualExecutor;

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wallStart = 1'800'000'000.0, double uptimeStart = 1000.0)
      : wall_(wallStart), uptime_(uptimeStart) {}
  ~ManualClock() override;

  double now() const override { return wall_.load(); }
  double uptime() const override { return uptime_.load(); }

  // Steps the wall clock alone, as a user changing the system time would.
  void setWall(double wall) { wall_.store(wall); }

  // Moves time forward by `seconds`, running every task that falls due on the way in due
  // order (ties in posting order), with time standing at each task's due moment.
  void advance(double seconds);
  // Runs every task that is due now, including tasks those tasks post for now.
  // Returns the number of tasks run (none when called from inside a task).
  size_t runUntilIdle();

 private:
  friend class ManualExecutor;
  struct Entry {
    ManualExecutor* executor;
    std::shared_ptr<std::atomic<bool>> cancelled;
    Task task;
    double interval;  // > 0 for repeating tasks
  };
  using Key = std::pair<double, uint64_t>;  // due uptime, sequence
  void forget(ManualExecutor* ex);
  bool runOne(double limit);
  // Moves both clocks to `uptime` if that is later. Caller holds mutex_.
  void moveTo(double uptime);

  // Atomic so other threads may read the time; written only under mutex_.
  std::atomic<double> wall_;
  std::atomic<double> uptime_;
  uint64_t seq_ = 0;
  mutable std::mutex mutex_;  // guards seq_, queue_ and writes of the time
  std::map<Key, Entry> queue_;
  bool running_ = false;  // a task is running on the driving thread
};

class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(ManualClock& clock) : clock_(clock) {}
  ~ManualExecutor() override;

  void post(Task task) override;
  TaskHandle postAfter(double seconds, Task task) override;
  TaskHandle repeat(double interval, Task task) override;
  bool isCurrent() const override;

  // Convenience forwards to the shared clock.
  void advance(double seconds) { clock_.advance(seconds); }
  size_t runUntilIdle() { return clock_.runUntilIdle(); }
  ManualClock& clock() { return clock_; }
  // Number of scheduled, uncancelled tasks of this executor.
  size_t pending() const;
  // Number of those due now.
  size_t ready() const;

 private:
  ManualClock& clock_;
  bool closing_ = false;  // destruction has begun: posts are refused; guarded by the clock's mutex
};

// ---- definitions ----

namespace detail {
inline double delayOf(double seconds) { return seconds > 0 ? seconds : 0; }  // NaN fails the test too
}  // namespace detail

inline ManualClock::~ManualClock() = default;

inline void ManualClock::moveTo(double uptime) {
  double now = uptime_.load();
  if (uptime <= now) return;
  wall_.store(wall_.load() + (uptime - now));
  uptime_.store(uptime);
}

inline void ManualClock::forget(ManualExecutor* ex) {
  // Destroyed outside the lock: a task's captured state may post to another executor.
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->second.executor == ex) {
        dropped.push_back(std::move(it->second));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

inline bool ManualClock::runOne(double limit) {
  for (;;) {
    Entry e;
    double due;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return false;
      auto it = queue_.begin();
      if (it->first.first > limit) return false;
      due = it->first.first;
      e = std::move(it->second);
      queue_.erase(it);
      if (!(e.cancelled && e.cancelled->load())) moveTo(due);
    }
    if (e.cancelled && e.cancelled->load()) continue;  // destroyed here, outside the lock
    running_ = true;
    {
      CurrentExecutor current(e.executor);
      e.task();
    }
    running_ = false;
    if (e.interval > 0 && !e.cancelled->load()) {
      std::lock_guard lock(mutex_);
      // The first grid tick after now: a run that ended late skips the ticks it missed.
      double now = uptime_.load();
      double next = due + e.interval;
      if (next <= now) next = due + (std::floor((now - due) / e.interval) + 1) * e.interval;
      if (next <= now) next += e.interval;
      queue_.emplace(Key{next, seq_++}, std::move(e));
    }
    return true;
  }
}

inline void ManualClock::advance(double seconds) {
  double step = std::max(0.0, seconds);
  if (running_) {
    // A task that takes time: the sequence is busy, so nothing runs now.
    std::lock_guard lock(mutex_);
    moveTo(uptime_.load() + step);
    return;
  }
  double target = uptime_.load() + step;
  while (runOne(target)) {
  }
  std::lock_guard lock(mutex_);
  moveTo(target);
}

inline size_t ManualClock::runUntilIdle() {
  if (running_) return 0;
  size_t n = 0;
  while (runOne(uptime_.load())) ++n;
  return n;
}

inline bool ManualExecutor::isCurrent() const { return CurrentExecutor::get() == this; }

inline ManualExecutor::~ManualExecutor() {
  {
    std::lock_guard lock(clock_.mutex_);
    closing_ = true;
  }
  clock_.forget(this);
}

inline void ManualExecutor::post(Task task) { postAfter(0, std::move(task)); }

inline TaskHandle ManualExecutor::postAfter(double seconds, Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(clock_.mutex_);
  if (closing_) {
    flag->store(true);  // the task is destroyed when this returns, outside the lock
    return TaskHandle(flag);
  }
  clock_.queue_.emplace(ManualClock::Key{clock_.uptime_.load() + detail::delayOf(seconds), clock_.seq_++},
                        ManualClock::Entry{this, flag, std::move(task), 0});
  return TaskHandle(flag);
}

inline TaskHandle ManualExecutor::repeat(double interval, Task task) {
  if (!(interval > 0) || !std::isfinite(interval)) throw std::invalid_argument("repeat needs a finite interval > 0");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(clock_.mutex_);
  if (closing_) {
    flag->store(true);  // the task is destroyed when this returns, outside the lock
    return TaskHandle(flag);
  }
  clock_.queue_.emplace(ManualClock::Key{clock_.uptime_.load() + interval, clock_.seq_++},
                        ManualClock::Entry{this, flag, std::move(task), interval});
  return TaskHandle(flag);
}

inline size_t ManualExecutor::pending() const {
  std::lock_guard lock(clock_.mutex_);
  return std::count_if(clock_.queue_.begin(), clock_.queue_.end(), [this](const auto& kv) {
    return kv.second.executor == this && !(kv.second.cancelled && kv.second.cancelled->load());
  });
}

inline size_t ManualExecutor::ready() const {
  std::lock_guard lock(clock_.mutex_);
  double now = clock_.uptime_.load();
  return std::count_if(clock_.queue_.begin(), clock_.queue_.end(), [this, now](const auto& kv) {
    return kv.second.executor == this && kv.first.first <= now && !(kv.second.cancelled && kv.second.cancelled->load());
  });
}

}  // namespace qv
