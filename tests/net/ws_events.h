#pragma once
// Records a WebSocketClient's events as short strings, with bounded waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "native/net/websocket_client.h"

namespace qv::test {

class WsEvents {
 public:
  explicit WsEvents(Executor& replyOn) : replyOn_(replyOn) {}

  // "open", "text:<data>", "binary:<data>", "closed:<code>:<reason>", "failed:<error>".
  WebSocketEvents callbacks() {
    return {[this] { add("open"); },
            [this](std::string t) { add("text:" + t); },
            [this](std::string b) { add("binary:" + b); },
            [this](int code, std::string reason) { add("closed:" + std::to_string(code) + ":" + reason); },
            [this](std::string error) { add("failed:" + error); },
            [this] { ++written; },
            nullptr};
  }

  // Messages the client reported as written.
  std::atomic<int> written{0};

  bool waitFor(size_t count, double seconds = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return events_.size() >= count; });
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string e) {
    EXPECT_TRUE(replyOn_.isCurrent()) << "event ran off the caller's executor";
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }

  Executor& replyOn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace qv::test
