#pragma once
// Virtual time for tests. One ManualClock drives every ManualExecutor made on it, so a
// test with a main queue and a serial queue advances both in due order.
// Advance time by explicit amounts; runUntilIdle() runs only what is due now, so a
// repeating timer cannot make it spin. Tasks run on the thread that advances time; other
// threads (a real network thread in an integration test) may post and read the clock at
// any time. advance() called from inside a task stands for a task that takes that long:
// time moves, nothing else runs, and what fell due meanwhile runs late once it returns.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

}  // namespace qv
