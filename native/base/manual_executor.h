#pragma once
// Virtual time for tests. One ManualClock drives every ManualExecutor made on it, so a
// test with a main queue and a serial queue advances both in due order.
// Advance time by explicit amounts; runUntilIdle() runs only what is due now, so a
// repeating timer cannot make it spin. Tasks run on the thread that advances time; other
// threads (a real network thread in an integration test) may post at any time.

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

  double now() const override { return wall_; }
  double uptime() const override { return uptime_; }

  // Steps the wall clock alone, as a user changing the system time would.
  void setWall(double wall) { wall_ = wall; }

  // Moves time forward by `seconds`, running every task that falls due on the way in due
  // order (ties in posting order), with time standing at each task's due moment.
  void advance(double seconds);
  // Runs every task that is due now, including tasks those tasks post for now.
  // Returns the number of tasks run.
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
  void schedule(ManualExecutor* ex, double due, Entry e);
  void forget(ManualExecutor* ex);
  bool runOne(double limit);

  double wall_;
  double uptime_;
  uint64_t seq_ = 0;
  mutable std::mutex mutex_;  // guards seq_ and queue_
  std::map<Key, Entry> queue_;
  ManualExecutor* running_ = nullptr;
};

class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(ManualClock& clock) : clock_(clock) {}
  ~ManualExecutor() override { clock_.forget(this); }

  void post(Task task) override;
  TaskHandle postAfter(double seconds, Task task) override;
  TaskHandle repeat(double interval, Task task) override;
  bool isCurrent() const override { return clock_.running_ == this; }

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
};

}  // namespace qv
