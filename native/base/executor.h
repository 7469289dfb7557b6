#pragma once
// Task queues and clocks. Every component gets the queues it uses and a Clock injected, so
// tests run the same code on virtual time (ManualExecutor + ManualClock).
//
// The contract every Executor keeps (ManualExecutor, EventLoop and SerialQueue alike):
//
// Threads. post, postAfter and repeat may be called from any thread, at any time while the
//   executor lives. Tasks of one executor run one at a time, on its sequence (one thread for
//   EventLoop and SerialQueue; the thread that advances time for ManualExecutor).
// Never inline. No call runs its task before returning, even from the executor's own thread.
// Order. Every task has a due time: a post is due the moment it is made, postAfter(d) is due
//   d seconds later. Tasks run in due order, ties in the order they were scheduled. So posts
//   are FIFO, and a delayed task that is already due runs before a post made after it fell
//   due. Posts from different threads are ordered as their calls are.
// Delays. A delay is never cut short. A zero, negative or NaN delay counts as zero:
//   postAfter(0, t) behaves exactly as post(t). repeat() needs a finite interval > 0 and
//   throws std::invalid_argument otherwise.
// Repeats. repeat(interval) runs on a fixed grid: start + k * interval, k = 1, 2, ... A run
//   that ends late (a busy queue, a slow task) skips the ticks it missed; the next run is at
//   the first tick after that run ends. Never a burst to catch up, never more than one run
//   per tick.
// Cancelling. TaskHandle::cancel() is safe from any thread. Called on the executor's
//   sequence it is exact: the task does not start afterwards. From another thread, a task
//   the executor has already begun to start may still start once; nothing after that. A
//   running task finishes either way. A repeating task may cancel itself through its handle:
//   the current run finishes and no further run happens. A cancelled task is destroyed
//   without running, on the executor's sequence, no later than its due time.
// Destruction. Destroying an executor destroys every queued, delayed and repeating task
//   without running it, releasing what it captured, on the destroying thread. Its handles
//   stay safe to use (cancel does nothing). Do not destroy an executor from one of its own
//   tasks. A post made once its destruction has begun (by a task's captured state as it goes,
//   or by a thread not yet stopped) is refused: its task is destroyed without running. Stop
//   and join every thread that posts to an executor before the executor is destroyed.
// isCurrent() is true only on the executor's sequence while it runs: inside its tasks (and,
//   for EventLoop and SerialQueue, any other work its loop runs, such as I/O completions).
//   It is false on every other thread, and in another executor's task.

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#ifndef NDEBUG
#include <mutex>
#include <thread>
#endif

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
  // Runs `task` once, as soon as the tasks due before it have run.
  virtual void post(Task task) = 0;
  // Runs `task` once, no sooner than `seconds` from now.
  virtual TaskHandle postAfter(double seconds, Task task) = 0;
  // Runs `task` every `interval` seconds, the first run one interval from now, until cancelled.
  virtual TaskHandle repeat(double interval, Task task) = 0;
  virtual bool isCurrent() const = 0;
};

// Marks the executor whose task runs on this thread for as long as it lives. Each executor
// holds one around every task it runs; WeakAnchor reads it to check where callbacks run.
class CurrentExecutor {
 public:
  explicit CurrentExecutor(const Executor* running);
  ~CurrentExecutor();
  CurrentExecutor(const CurrentExecutor&) = delete;
  CurrentExecutor& operator=(const CurrentExecutor&) = delete;
  // Null outside every executor's task (a test's body, a thread of a library, I/O completions).
  static const Executor* get();

 private:
  const Executor* previous_;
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

namespace detail {
// The sequence an anchor's callbacks run on. The first run records its executor and thread;
// in debug builds every later run must match: the same executor when both run in tasks,
// else the same thread (a loop's I/O completions run on its thread outside any task). Once
// recorded, invalidating and destroying must happen there too, and never after a bind made
// elsewhere, unless that thread has ended: the check sees only the end, and joining the
// thread is what orders everything it did before whatever comes next. Before the first run
// nothing is recorded or checked. A mismatch aborts with a message, as a data race would
// otherwise go unseen.
class AnchorSequence {
 public:
#ifndef NDEBUG
  // A bound callback is about to run.
  void run();
  // The owner invalidates or goes (`what` names which, for the message).
  void own(const char* what);
  // The owner binds. Off the recorded sequence that reads the anchor, which races with its
  // invalidation and its destruction: either after such a bind aborts.
  void bind();

 private:
  bool onSequence() const;  // with mutex_ held
  [[noreturn]] static void abortOff(const char* what, const char* detail = "");

  std::mutex mutex_;
  bool recorded_ = false;
  const Executor* executor_ = nullptr;  // compared, never called: it may be gone
  std::thread::id thread_;
  std::weak_ptr<const void> threadAlive_;  // expires when the recorded thread ends
  bool boundElsewhere_ = false;
#else
  void run() {}
  void own(const char*) {}
  void bind() {}
#endif
};
}  // namespace detail

// The lifetime idiom for deferred work. An object whose callbacks may outlive it (posted
// tasks, timers, replies from another component) declares
//
//   WeakAnchor anchor_;  // last member
//
// and wraps each such callback that captures `this` in anchor_.bind(...). Being the last
// member, the anchor goes first in destruction, so no bound callback can reach a half
// destroyed object. Bind, run, invalidate and destroy on the owner's sequence: the check is
// a plain test on that sequence, not a synchronisation point between threads. The sequence
// is the one the first run saw; from then on, until that sequence's thread has ended, debug
// builds abort when a bound callback runs, or the anchor is invalidated or destroyed,
// anywhere else, and when it is invalidated or destroyed after a bind made anywhere else.
// Before any run nothing is checked: a constructor on another thread may bind, and a
// callback that comes after its owner went is dropped unseen. An owner whose methods are
// called from other threads makes `onQueue_ = anchor_.hop(queue)` in its constructor and
// posts through it, so those threads bind nothing. When an answer may arrive on another
// thread, hop with anchor_.bindPost(queue, f), made on the owner's sequence: the result may
// be called from any thread, captures nothing of the owner, and posts to `queue`, where the
// check and `f` run. Atomic flags belong only where a check truly has to run on another
// thread.
class WeakAnchor {
 public:
  WeakAnchor() : token_(std::make_shared<detail::AnchorSequence>()) {}
  WeakAnchor(const WeakAnchor&) = delete;
  WeakAnchor& operator=(const WeakAnchor&) = delete;
  ~WeakAnchor() { token_->own("destroyed"); }

  // `f` runs only while this anchor lives (and has not been invalidated since).
  template <class F>
  class Bound {
   public:
    Bound(std::weak_ptr<detail::AnchorSequence> sequence, F f) : sequence_(std::move(sequence)), f_(std::move(f)) {}
    template <class... A>
    requires std::invocable<F&, A&&...>
    void operator()(A&&... args) { (void)run(std::forward<A>(args)...); }
    // Calls `f` if the anchor still lives; false when it did not.
    template <class... A>
    requires std::invocable<F&, A&&...>
    bool run(A&&... args) {
      auto sequence = sequence_.lock();
      if (!sequence) return false;
      sequence->run();
      f_(std::forward<A>(args)...);
      return true;
    }

   private:
    std::weak_ptr<detail::AnchorSequence> sequence_;
    F f_;
  };
  template <class F>
  Bound<F> bind(F f) const {
    token_->bind();
    return Bound<F>(token_, std::move(f));
  }
  // Callable from any thread: posts the call with its arguments to `queue`, where `f` runs
  // if the anchor still lives then. `queue` must outlive every call of the result.
  template <class F>
  auto bindPost(Executor& queue, F f) const {
    auto bound = std::make_shared<decltype(bind(std::move(f)))>(bind(std::move(f)));
    return [&queue, bound](auto... args) { queue.post([bound, args...]() mutable { (*bound)(std::move(args)...); }); };
  }
  // For an owner whose methods other threads call: made in its constructor (or on its
  // sequence), the result may be called from any thread and posts each task to `queue`, where
  // it runs while this anchor lives. The calling threads bind nothing. Like every bound
  // callback, invalidate() drops it.
  std::function<void(Task)> hop(Executor& queue) const {
    return bindPost(queue, [](const Task& task) { task(); });
  }
  // Drops every callback bound so far; later binds work again, and may run on another
  // sequence.
  void invalidate() {
    token_->own("invalidated");
    token_ = std::make_shared<detail::AnchorSequence>();
  }

 private:
  std::shared_ptr<detail::AnchorSequence> token_;
};

}  // namespace qv
