#include "native/base/asio_executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

namespace qv {

namespace asio = boost::asio;

class AsioExecutor final : public Executor {
 public:
  explicit AsioExecutor(asio::io_context& io) : io_(io) {}

  void post(Task task) override { asio::post(io_, std::move(task)); }

  TaskHandle postAfter(double seconds, Task task) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(io_, toDuration(seconds));
    timer->async_wait([timer, flag, task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec && !flag->load()) task();
    });
    return TaskHandle(flag);
  }

  TaskHandle repeat(double interval, Task task) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<Repeat>(io_, toDuration(interval), flag, std::move(task));
    Repeat::arm(state);
    return TaskHandle(flag);
  }

  bool isCurrent() const override { return io_.get_executor().running_in_this_thread(); }

 private:
  using Duration = std::chrono::steady_clock::duration;
  static Duration toDuration(double seconds) {
    if (!(seconds > 0)) return Duration::zero();
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  }

  struct Repeat {
    Repeat(asio::io_context& io, Duration d, std::shared_ptr<std::atomic<bool>> f, Task t)
        : timer(io), interval(d.count() > 0 ? d : Duration(1)), next(std::chrono::steady_clock::now()),
          flag(std::move(f)), task(std::move(t)) {}
    asio::steady_timer timer;
    Duration interval;
    std::chrono::steady_clock::time_point next;
    std::shared_ptr<std::atomic<bool>> flag;
    Task task;

    // Fixed-rate schedule: each run is due one interval after the previous due time.
    static void arm(const std::shared_ptr<Repeat>& self) {
      self->next += self->interval;
      auto now = std::chrono::steady_clock::now();
      if (self->next < now) self->next = now;
      self->timer.expires_at(self->next);
      self->timer.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->flag->load()) return;
        self->task();
        if (!self->flag->load()) arm(self);
      });
    }
  };

  asio::io_context& io_;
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

struct SerialQueue::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  AsioExecutor executor{io};
  std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

SerialQueue::~SerialQueue() {
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Executor& SerialQueue::executor() { return impl_->executor; }
asio::io_context& SerialQueue::context() { return impl_->io; }

}  // namespace qv
