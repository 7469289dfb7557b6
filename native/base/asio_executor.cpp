#include "native/base/asio_executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// Keeps its own queue ordered by (due time, sequence), so posts and delayed tasks obey
// one order whatever the loop's timer processing does. Each pass of the loop runs at most
// one task, so I/O completions on the same context interleave with tasks.
class AsioExecutor final : public Executor {
 public:
  explicit AsioExecutor(asio::io_context& io) : io_(io), timer_(io) {}

  // Pending tasks are destroyed with the executor, on this thread, outside the lock: what
  // they captured may post here while they go, and such posts are refused. The loop must
  // not run again: its queued passes hold a plain pointer to this executor.
  ~AsioExecutor() override {
    std::map<Key, Entry> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }

  void post(Task task) override { schedule(Duration::zero(), 0, nullptr, std::move(task)); }

  TaskHandle postAfter(double seconds, Task task) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    schedule(toDuration(seconds), 0, flag, std::move(task));
    return TaskHandle(flag);
  }

  TaskHandle repeat(double interval, Task task) override {
    if (!(interval > 0) || !std::isfinite(interval)) throw std::invalid_argument("repeat needs a finite interval > 0");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Duration step = std::max(toDuration(interval), Duration(1));
    schedule(step, step.count(), flag, std::move(task));
    return TaskHandle(flag);
  }

  bool isCurrent() const override { return io_.get_executor().running_in_this_thread(); }

 private:
  using SteadyClock = std::chrono::steady_clock;
  using Duration = SteadyClock::duration;
  using Key = std::pair<SteadyClock::time_point, uint64_t>;
  struct Entry {
    std::shared_ptr<std::atomic<bool>> cancelled;
    Task task;
    Duration::rep interval;  // > 0 for repeating tasks
  };

  static Duration toDuration(double seconds) {
    if (!(seconds > 0)) return Duration::zero();
    // Ten years stands for "never" and keeps the time point from overflowing.
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(seconds, 3.2e8)));
  }

  static bool isCancelled(const Entry& e) { return e.cancelled && e.cancelled->load(); }

  // A refused task is destroyed when this returns, outside the lock.
  void schedule(Duration delay, Duration::rep interval, std::shared_ptr<std::atomic<bool>> flag, Task task) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      if (flag) flag->store(true);
      return;
    }
    // The time is read under the lock so due order and sequence order agree.
    queue_.emplace(Key{SteadyClock::now() + delay, seq_++}, Entry{std::move(flag), std::move(task), interval});
    wakeLocked();
  }

  // Makes sure a pass of the loop comes to look at the queue.
  void wakeLocked() {
    if (passQueued_) return;
    passQueued_ = true;
    asio::post(io_, [this] { pass(); });
  }

  // Runs the first task if it is due, then arranges the next pass. Loop thread only.
  void pass() {
    Entry e;
    Key key;
    bool run = false;
    std::vector<Entry> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      passQueued_ = false;
      auto now = SteadyClock::now();
      while (!queue_.empty()) {
        auto it = queue_.begin();
        if (isCancelled(it->second)) {
          dropped.push_back(std::move(it->second));
          queue_.erase(it);
          continue;
        }
        if (it->first.first <= now) {
          key = it->first;
          e = std::move(it->second);
          queue_.erase(it);
          run = true;
        }
        break;
      }
    }
    dropped.clear();
    if (run) {
      {
        CurrentExecutor current(this);
        e.task();
      }
      if (e.interval > 0 && !isCancelled(e)) {
        // The first grid tick after now: a run that ended late skips the ticks it missed.
        Duration step(e.interval);
        auto now = SteadyClock::now();
        auto next = key.first + step;
        if (next <= now) next += ((now - key.first) / step) * step;
        if (next <= now) next += step;
        std::lock_guard lock(mutex_);
        queue_.emplace(Key{next, seq_++}, std::move(e));
      }
    }
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    auto first = queue_.begin()->first.first;
    if (first <= SteadyClock::now()) {
      wakeLocked();
    } else {
      timer_.expires_at(first);
      timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) pass();
      });
    }
  }

  asio::io_context& io_;
  asio::steady_timer timer_;  // touched on the loop thread only
  std::mutex mutex_;          // guards the members below
  std::map<Key, Entry> queue_;
  uint64_t seq_ = 0;
  bool passQueued_ = false;
  bool closed_ = false;  // destruction has begun: posts are refused
};

EventLoop::EventLoop() : io_(std::make_unique<asio::io_context>(1)), executor_(std::make_unique<AsioExecutor>(*io_)) {}
EventLoop::~EventLoop() = default;
Executor& EventLoop::executor() { return *executor_; }
asio::io_context& EventLoop::context() { return *io_; }

void EventLoop::run() {
  auto guard = asio::make_work_guard(*io_);
  io_->restart();
  io_->run();
}

void EventLoop::stop() { io_->stop(); }

std::string threadNotMade(const std::string& why) { return "a thread could not be made: " + why; }

struct SerialQueue::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  AsioExecutor executor{io};
  std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

Result<std::unique_ptr<SerialQueue>, std::string> SerialQueue::start(std::string label) {
  try {
    return std::make_unique<SerialQueue>(std::move(label));
  } catch (const std::system_error& e) {
    return Failure{threadNotMade(e.code().message())};
  }
}

SerialQueue::~SerialQueue() {
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Executor& SerialQueue::executor() { return impl_->executor; }
asio::io_context& SerialQueue::context() { return impl_->io; }

}  // namespace qv
