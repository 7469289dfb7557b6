/*
 * Runs tasks in virtual time. The clock holds one queue for all its executors, ordered by due
 * uptime and then by sequence number. Executors add entries under the clock's mutex; advance() and
 * runUntilIdle() take them off through runOne(), which runs each task with the mutex released, so
 * that a task may itself post or move time. A cancelled entry stays queued until runOne() reaches
 * it or its executor is destroyed.
 */
#include "native/base/manual_executor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qv {

namespace {
double delayOf(double seconds) { return seconds > 0 ? seconds : 0; }  // NaN fails the test too
}  // namespace

ManualClock::~ManualClock() = default;

// The wall clock moves by the same difference, not to a value derived from uptime, so a step made
// with setWall() lasts: wall 500 and uptime 1000, moved to 1010, give wall 510.
void ManualClock::moveTo(double uptime) {
  double now = uptime_.load();
  if (uptime <= now) return;
  wall_.store(wall_.load() + (uptime - now));
  uptime_.store(uptime);
}

void ManualClock::forget(ManualExecutor* ex) {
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

bool ManualClock::runOne(double limit) {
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
      // A cancelled entry must not move time. Another thread may cancel between this test and the
      // next, so the flag is read again before the task runs.
      if (!(e.cancelled && e.cancelled->load())) moveTo(due);
    }
    if (e.cancelled && e.cancelled->load()) continue;  // destroyed here, outside the lock
    running_ = true;
    {
      CurrentExecutor current(e.executor);
      e.task();
    }
    running_ = false;
    // Tested after the run, so a task that cancels its own repetition is not queued again.
    if (e.interval > 0 && !e.cancelled->load()) {
      std::lock_guard lock(mutex_);
      // The first grid tick after now: a run that ended late skips the ticks it missed.
      double now = uptime_.load();
      double next = due + e.interval;
      // Due at 10 with interval 3 and ended at 17: floor(7 / 3) + 1 = 3 intervals, so the next run
      // is at 19.
      if (next <= now) next = due + (std::floor((now - due) / e.interval) + 1) * e.interval;
      // Rounding can leave the result no later than now; one more interval keeps the same tick
      // from running twice.
      if (next <= now) next += e.interval;
      queue_.emplace(Key{next, seq_++}, std::move(e));
    }
    return true;
  }
}

void ManualClock::advance(double seconds) {
  double step = std::max(0.0, seconds);
  if (running_) {
    // A task that takes time: the sequence is busy, so nothing runs now.
    std::lock_guard lock(mutex_);
    moveTo(uptime_.load() + step);
    return;
  }
  // Fixed before the loop, while the queue is looked at afresh each round: advance(10) runs a new
  // repeat(3) at 3, 6 and 9, then time moves on to 10.
  double target = uptime_.load() + step;
  while (runOne(target)) {
  }
  std::lock_guard lock(mutex_);
  moveTo(target);
}

size_t ManualClock::runUntilIdle() {
  if (running_) return 0;
  size_t n = 0;
  while (runOne(uptime_.load())) ++n;
  return n;
}

bool ManualExecutor::isCurrent() const { return CurrentExecutor::get() == this; }

ManualExecutor::~ManualExecutor() {
  {
    std::lock_guard lock(clock_.mutex_);
    // Set before forget(), so that a task destroyed there cannot post back and leave an entry
    // pointing at a dead executor.
    closing_ = true;
  }
  clock_.forget(this);
}

void ManualExecutor::post(Task task) { postAfter(0, std::move(task)); }

TaskHandle ManualExecutor::postAfter(double seconds, Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(clock_.mutex_);
  if (closing_) {
    flag->store(true);  // the task is destroyed when this returns, outside the lock
    return TaskHandle(flag);
  }
  clock_.queue_.emplace(ManualClock::Key{clock_.uptime_.load() + delayOf(seconds), clock_.seq_++},
                        ManualClock::Entry{this, flag, std::move(task), 0});
  return TaskHandle(flag);
}

TaskHandle ManualExecutor::repeat(double interval, Task task) {
  // Written as a negation so that NaN is refused too.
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

size_t ManualExecutor::pending() const {
  std::lock_guard lock(clock_.mutex_);
  return std::count_if(clock_.queue_.begin(), clock_.queue_.end(), [this](const auto& kv) {
    return kv.second.executor == this && !(kv.second.cancelled && kv.second.cancelled->load());
  });
}

size_t ManualExecutor::ready() const {
  std::lock_guard lock(clock_.mutex_);
  double now = clock_.uptime_.load();
  return std::count_if(clock_.queue_.begin(), clock_.queue_.end(), [this, now](const auto& kv) {
    return kv.second.executor == this && kv.first.first <= now && !(kv.second.cancelled && kv.second.cancelled->load());
  });
}

}  // namespace qv
