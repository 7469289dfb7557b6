#include "native/base/manual_executor.h"

#include <algorithm>

namespace qv {

ManualClock::~ManualClock() = default;

void ManualClock::schedule(ManualExecutor* ex, double due, Entry e) {
  e.executor = ex;
  queue_.emplace(Key{due, seq_++}, std::move(e));
}

void ManualClock::forget(ManualExecutor* ex) {
  std::erase_if(queue_, [ex](const auto& kv) { return kv.second.executor == ex; });
}

bool ManualClock::runOne(double limit) {
  while (!queue_.empty()) {
    auto it = queue_.begin();
    if (it->first.first > limit) return false;
    double due = it->first.first;
    Entry e = std::move(it->second);
    queue_.erase(it);
    if (e.cancelled && e.cancelled->load()) continue;
    if (due > uptime_) {
      wall_ += due - uptime_;
      uptime_ = due;
    }
    if (e.interval > 0) {
      // Reschedule before running so the task can cancel itself through its handle.
      Entry next{e.executor, e.cancelled, e.task, e.interval};
      queue_.emplace(Key{due + e.interval, seq_++}, std::move(next));
    }
    ManualExecutor* prev = running_;
    running_ = e.executor;
    e.task();
    running_ = prev;
    return true;
  }
  return false;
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
  clock_.schedule(this, clock_.uptime_, {this, nullptr, std::move(task), 0});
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
  return std::count_if(clock_.queue_.begin(), clock_.queue_.end(), [this](const auto& kv) {
    return kv.second.executor == this && !(kv.second.cancelled && kv.second.cancelled->load());
  });
}

}  // namespace qv
