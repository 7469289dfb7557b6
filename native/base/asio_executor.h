#pragma once
// Production executors over Boost.Asio. EventLoop is the main queue: its run() blocks the
// thread that calls it. SerialQueue runs its own thread and is stopped and joined by its
// destructor; tasks still queued then are destroyed without running, on that thread.
// A thread can fail to start (a process or memory limit): the constructor then throws
// std::system_error, as std::thread does, and SerialQueue::start says why instead.

#include <memory>
#include <string>

#include "native/base/executor.h"
#include "native/base/result.h"

namespace boost::asio {
class io_context;
}

namespace qv {

class AsioExecutor;

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Executor& executor();
  boost::asio::io_context& context();
  // Runs tasks on the calling thread until stop().
  void run();
  // Safe from any thread.
  void stop();

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<AsioExecutor> executor_;
};

// The reason a component gives when a thread it needed could not be started, `why` being the
// system's word for it ("Resource temporarily unavailable").
std::string threadNotMade(const std::string& why);

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // For a component that reports the failure itself: "a thread could not be made: <why>".
  static Result<std::unique_ptr<SerialQueue>, std::string> start(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  Executor& executor();
  boost::asio::io_context& context();

 private:
  struct Impl;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
