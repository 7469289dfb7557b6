#pragma once
// Small per-user settings by key. Values are JSON values (booleans, numbers, strings,
// arrays, objects) or byte blobs. Typed reads return nothing when the key is missing or
// holds another kind of value; callers that want the platform's lenient coercions build
// them on `object`.

#include <optional>
#include <string>
#include <string_view>

#include "native/base/codec.h"
#include "native/base/json_fwd.h"

namespace qv {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // The stored value as is; a blob reads as {"$data": "<base64>"}.
  virtual std::optional<Json> object(std::string_view key) const = 0;
  virtual void set(std::string_view key, Json value) = 0;
  virtual void remove(std::string_view key) = 0;

  bool exists(std::string_view key) const;
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Bytes> data(std::string_view key) const;
  void setData(std::string_view key, std::span<const uint8_t> bytes);

  // For a value its reader could not read and would otherwise write over: moves it to
  // `unreadableName(key)`, which no later write takes, with one log line (never the value).
  // When no free name is found (keepUnderFreshName) the value stays and the line says so.
  void keepUnreadable(std::string_view key, std::string_view reason);
};

}  // namespace qv
