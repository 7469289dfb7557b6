#pragma once
// Collects the log lines written while it lives, from any thread, and puts the previous sink
// back when it goes, also when a failed assertion leaves the test early.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/log.h"

namespace qv::test {

class LogCapture {
 public:
  LogCapture()
      : previous_(setLogSink([this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  ~LogCapture() { setLogSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace qv::test
