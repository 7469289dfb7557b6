/*
 * Keeps observers in a map by token and runs those of one event, in the order they were added,
 * when a test posts it. The reduce-motion flag and console session are plain stored values:
 * setting them runs no observer, so a test that wants one told must also call post.
 */
#pragma once
// System notifications delivered by tests.

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "native/platform/system_events.h"

namespace qv {

// Tests deliver a notification with post(); it runs the observers at once.
class HeadlessSystemEvents final : public SystemEvents {
 public:
  int addObserver(SystemEvent event, std::function<void()> observer) override {
    observers_[next_] = {event, std::move(observer)};
    return next_++;
  }
  void removeObserver(int token) override { observers_.erase(token); }
  bool reduceMotion() const override { return reduceMotion_; }
  void setReduceMotion(bool on) { reduceMotion_ = on; }
  ConsoleSession consoleSession() const override { return console_; }
  void setConsoleSession(ConsoleSession session) { console_ = session; }

  void post(SystemEvent event) {
    // Callbacks are copied out before the first one runs, so an observer may add or remove
    // observers without disturbing the walk over the map. One removed during the post still runs
    // this time; one added waits for the next post.
    std::vector<std::function<void()>> due;
    for (const auto& [token, entry] : observers_)
      if (entry.first == event) due.push_back(entry.second);
    for (auto& f : due) f();
  }
  size_t observerCount(SystemEvent event) const {
    size_t n = 0;
    for (const auto& [token, entry] : observers_) n += entry.first == event;
    return n;
  }

 private:
  std::map<int, std::pair<SystemEvent, std::function<void()>>> observers_;
  int next_ = 1;
  bool reduceMotion_ = false;
  ConsoleSession console_;
};

}  // namespace qv
