#pragma once
// Task queues and clocks. Every component gets the queues it uses and a Clock injected, so
// tests run the same code on virtual time (ManualExecutor + ManualClock).
//
// The contract of an Executor:
// - post(task): runs task later on this queue, never inline, in FIFO order with other posts.
// - postAfter(seconds, task): runs task once, no sooner than `seconds` from now.
// - repeat(interval, task): runs task every `interval` seconds, the first run one interval
//   from now, until its handle is cancelled.
// Tasks posted to one executor never run concurrently with each other.

#include <atomic>
#include <functional>
#include <memory>

namespace qv {

using Task = std::function<void()>;

// Cancels a delayed or repeating task. Copies share the task; dropping every copy does
// not cancel it (use ScopedTask for that). Safe to cancel from any thread; a task already
// running finishes, but it does not run again.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  // True while the task may still run (not cancelled, and a handle was issued).
  bool active() const { return cancelled_ && !cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Owns a TaskHandle and cancels it when destroyed or replaced.
class ScopedTask {
 public:
  ScopedTask() = default;
  ScopedTask(TaskHandle h) : handle_(std::move(h)) {}  // NOLINT(google-explicit-constructor)
  ScopedTask(ScopedTask&& o) noexcept : handle_(std::move(o.handle_)) { o.handle_ = {}; }
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      handle_.cancel();
      handle_ = std::move(o.handle_);
      o.handle_ = {};
    }
    return *this;
  }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { handle_.cancel(); }
  void cancel() {
    handle_.cancel();
    handle_ = {};
  }
  bool active() const { return handle_.active(); }

 private:
  TaskHandle handle_;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Task task) = 0;
  virtual TaskHandle postAfter(double seconds, Task task) = 0;
  virtual TaskHandle repeat(double interval, Task task) = 0;
  // True when called from a task of this executor.
  virtual bool isCurrent() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, seconds since 1970-01-01 UTC. May jump.
  virtual double now() const = 0;
  // Monotonic seconds since an arbitrary start; never goes back.
  virtual double uptime() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double uptime() const override;
};

// Tasks bound through an anchor do nothing once the anchor is destroyed or invalidated.
// The anchor and the tasks must live on one sequence (the owner's queue); the check is not
// a synchronisation point between threads.
class WeakAnchor {
 public:
  WeakAnchor() : token_(std::make_shared<int>(0)) {}
  WeakAnchor(const WeakAnchor&) = delete;
  WeakAnchor& operator=(const WeakAnchor&) = delete;

  template <class F>
  auto bind(F f) const {
    return [w = std::weak_ptr<int>(token_), f = std::move(f)](auto&&... args) mutable {
      if (w.lock()) f(std::forward<decltype(args)>(args)...);
    };
  }
  // Drops every task bound so far; later binds work again.
  void invalidate() { token_ = std::make_shared<int>(0); }

 private:
  std::shared_ptr<int> token_;
};

}  // namespace qv
