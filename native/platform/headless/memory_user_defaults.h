#pragma once
// User defaults in memory.

#include <map>
#include <mutex>
#include <string>

#include "native/base/json.h"
#include "native/platform/user_defaults.h"

namespace qv {

// In memory, for tests.
class MemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<Json> object(std::string_view key) const override;
  void set(std::string_view key, Json value) override;
  void remove(std::string_view key) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json, std::less<>> values_;
};

}  // namespace qv
