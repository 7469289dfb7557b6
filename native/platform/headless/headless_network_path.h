#pragma once
// A network path monitor whose updates the test (or the program) delivers. Like the
// system's monitor, it reports the current path once as soon as it starts.

#include <memory>

#include "native/platform/network_path.h"

namespace qv {

class HeadlessNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  void start(Executor& queue, std::function<void(bool)> update) override {
    queue_ = &queue;
    update_ = std::make_shared<std::function<void(bool)>>(std::move(update));
    deliver(satisfied_);
  }
  void cancel() override { update_.reset(); }
  bool started() const { return update_ != nullptr; }
  // Posts one path update to the reporting queue, as the system would.
  void deliver(bool satisfied) {
    satisfied_ = satisfied;
    if (!queue_ || !update_) return;
    std::weak_ptr<std::function<void(bool)>> weak = update_;
    queue_->post([weak, satisfied] {
      if (auto f = weak.lock()) (*f)(satisfied);
    });
  }

 private:
  bool satisfied_ = true;
  Executor* queue_ = nullptr;
  std::shared_ptr<std::function<void(bool)>> update_;
};

}  // namespace qv
