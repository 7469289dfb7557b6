#pragma once
// Synthetic input that is recorded instead of posted: tests read back each event with the
// process it was meant for.

#include <mutex>
#include <optional>
#include <vector>

#include "native/platform/synthetic_input.h"

namespace qv {

class RecordingSyntheticInput final : public SyntheticInput {
 public:
  struct Posted {
    std::optional<pid_t> pid;  // absent when posted to the whole system
    SyntheticEvent event;
    friend bool operator==(const Posted&, const Posted&) = default;
  };

  bool postToProcess(pid_t pid, const SyntheticEvent& event) override { return record({pid, event}); }
  bool postToSystem(const SyntheticEvent& event) override { return record({std::nullopt, event}); }

  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<Posted> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(posted_, {});
  }
  // Makes every later post fail, as when the event cannot be created.
  void failPosts(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  bool record(Posted p) {
    std::lock_guard lock(mutex_);
    if (fail_) return false;
    posted_.push_back(std::move(p));
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  bool fail_ = false;
};

}  // namespace qv
