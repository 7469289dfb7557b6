#pragma once
// Production executors over Boost.Asio. EventLoop is the main queue: its run() blocks the
// thread that calls it. SerialQueue runs its own thread and is stopped and joined by its
// destructor; tasks still queued then are destroyed without running, on that thread.

#include <memory>
#include <string>

#include "native/base/executor.h"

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

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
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
