#include "native/base/manual_executor.h"

#include <algorithm>
#include <limits>

namespace qv {

ManualClock::~ManualClock() = default;

void ManualClock::schedule(ManualExecutor* ex, double due, Entry e) {
  std::lock_guard lock(mutex_);
  e.executor = ex;
  queue_.emplace(Key{due, seq_++}, std::move(e));
}

void ManualClock::forget(ManualExecutor* ex) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [ex](const auto& kv) { return kv.second.executor == ex; });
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
      if (e.cancelled && e.cancelled->load()) continue;
      if (e.interval > 0) {
        // Reschedule before running so the task can cancel itself through its handle.
        Entry next{e.executor, e.cancelled, e.task, e.interval};
        queue_.emplace(Key{due + e.interval, seq_++}, std::move(next));
      }
    }
    if (due > uptime_) {
      wall_ += due - uptime_;
      uptime_ = due;
    }
    ManualExecutor* prev = running_;
    running_ = e.executor;
    e.task();
    running_ = prev;
    return true;
  }
}

void ManualClock::advance(double seconds) {
  double target = uptime_ + std::max(0.0, seconds);
  while (runOne(target)) {
  }
  wall_ += target - uptime_;
  uptime_ = target;
}

size_t ManualClock::runUntilIdle() {
  size_t n = 0;
  while (runOne(uptime_)) ++n;
  return n;
}

void ManualExecutor::post(Task task) {
  // Due at once: -inf keeps a post from another thread due whatever time it reads.
  clock_.schedule(this, -std::numeric_limits<double>::infinity(), {this, nullptr, std::move(task), 0});
}

TaskHandle ManualExecutor::postAfter(double seconds, Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  clock_.schedule(this, clock_.uptime_ + std::max(0.0, seconds), {this, flag, std::move(task), 0});
  return TaskHandle(flag);
}

TaskHandle ManualExecutor::repeat(double interval, Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  double step = interval > 0 ? interval : 1e-9;
  clock_.schedule(this, clock_.uptime_ + step, {this, flag, std::move(task), step});
  return TaskHandle(flag);
}

size_t ManualExecutor::pending() const {
  std::lock_guard lock(clock_.mutex_);
  return std::count_if(clock_.queue_.begin(), clock_.queue_.end(), [this](const auto& kv) {
    return kv.second.executor == this && !(kv.second.cancelled && kv.second.cancelled->load());
  });
}

}  // namespace qv

namespace qv {

size_t ManualExecutor::ready() const {
  std::lock_guard lock(clock_.mutex_);
  return std::count_if(clock_.queue_.begin(), clock_.queue_.end(), [this](const auto& kv) {
    return kv.second.executor == this && kv.first.first <= clock_.uptime_ &&
           !(kv.second.cancelled && kv.second.cancelled->load());
  });
}

}  // namespace qv
