#pragma once
// Small per-user settings by key. Values are JSON values (booleans, numbers, strings,
// arrays, objects) or byte blobs. Typed reads return nothing when the key is missing or
// holds another kind of value; callers that want the platform's lenient coercions build
// them on `object`.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/codec.h"
#include "native/base/json.h"

namespace qv {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // The stored value as is; a blob reads as {"$data": "<base64>"}.
  virtual std::optional<Json> object(std::string_view key) const = 0;
  virtual void set(std::string_view key, Json value) = 0;
  virtual void remove(std::string_view key) = 0;

  bool exists(std::string_view key) const { return object(key).has_value(); }
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Bytes> data(std::string_view key) const;
  void setData(std::string_view key, std::span<const uint8_t> bytes);
};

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

// A JSON object in one file, read once at construction and written atomically (0600)
// after every change. An unreadable or malformed file starts empty.
class FileUserDefaults final : public UserDefaults {
 public:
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
