#pragma once
// Key-down monitors that tests feed with key presses.

#include <map>
#include <utility>

#include "native/platform/key_events.h"

namespace qv {

class HeadlessKeyEventMonitors final : public KeyEventMonitors {
 public:
  int addLocalKeyDownMonitor(std::function<bool(const KeyDownEvent&)> handler) override {
    monitors_[next_] = std::move(handler);
    return next_++;
  }
  int addGlobalKeyDownMonitor(std::function<void(const KeyDownEvent&)> handler) override {
    globalKeys_[next_] = std::move(handler);
    return next_++;
  }
  int addGlobalLeftMouseUpMonitor(std::function<void()> handler) override {
    globalMouseUps_[next_] = std::move(handler);
    return next_++;
  }
  void removeMonitor(int token) override {
    monitors_.erase(token);
    globalKeys_.erase(token);
    globalMouseUps_.erase(token);
  }
  size_t monitorCount() const { return monitors_.size() + globalKeys_.size() + globalMouseUps_.size(); }
  size_t globalMonitorCount() const { return globalKeys_.size() + globalMouseUps_.size(); }
  // A key press in another application: every global key monitor sees it.
  void globalKeyDown(const KeyDownEvent& event) {
    auto copy = globalKeys_;
    for (auto& [token, handler] : copy) handler(event);
  }
  // A left-button release in another application.
  void globalLeftMouseUp() {
    auto copy = globalMouseUps_;
    for (auto& [token, handler] : copy) handler();
  }
  // Runs the monitors, newest first, until one swallows the event; returns whether one did.
  bool keyDown(const KeyDownEvent& event) {
    auto copy = monitors_;
    for (auto it = copy.rbegin(); it != copy.rend(); ++it)
      if (it->second(event)) return true;
    return false;
  }

 private:
  std::map<int, std::function<bool(const KeyDownEvent&)>> monitors_;
  std::map<int, std::function<void(const KeyDownEvent&)>> globalKeys_;
  std::map<int, std::function<void()>> globalMouseUps_;
  int next_ = 1;
};

}  // namespace qv
