#pragma once
// User defaults in a JSON file.

#include <filesystem>
#include <mutex>

#include "native/base/json.h"
#include "native/platform/user_defaults.h"

namespace qv {

// A JSON object in one file, read once at construction and written atomically (0600)
// after every change. A file that cannot be read (malformed, truncated, larger than
// kMaxBytes, not an object) is kept beside it under a name of its own, and the store starts
// empty.
class FileUserDefaults final : public UserDefaults {
 public:
  static constexpr size_t kMaxBytes = 8u << 20;
  explicit FileUserDefaults(std::filesystem::path file);
  std::optional<Json> object(std::string_view key) const override;
  void set(std::string_view key, Json value) override;
  void remove(std::string_view key) override;

 private:
  void save();
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json values_ = Json::object();
};

}  // namespace qv
