/*
 * Builds typed reads and blob storage on the virtual object, set and remove. A typed read fetches
 * the JSON value and then checks or converts it, so a missing key and a wrong kind look alike to
 * the caller. Blobs travel in a one-member wrapper object that setData writes and data recognises.
 */
#include "native/platform/user_defaults.h"

#include "native/base/json.h"
#include "native/base/stored_file.h"

namespace qv {

bool UserDefaults::exists(std::string_view key) const { return object(key).has_value(); }

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> UserDefaults::integer(std::string_view key) const {
  auto v = object(key);
  return v ? asInt(*v) : std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
  auto v = object(key);
  return v ? asNumber(*v) : std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = object(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<Bytes> UserDefaults::data(std::string_view key) const {
  auto v = object(key);
  // Exactly one member is required, so an object holding `$data` among other members is not taken
  // for a blob. {"$data": "AQID"} gives the bytes 1, 2, 3.
  if (!v || !v->is_object() || v->size() != 1) return std::nullopt;
  auto text = jsonString(*v, "$data");
  return text ? base64Decode(*text) : std::nullopt;
}

void UserDefaults::setData(std::string_view key, std::span<const uint8_t> bytes) {
  set(key, Json{{"$data", base64Encode(bytes)}});
}

void UserDefaults::keepUnreadable(std::string_view key, std::string_view reason) {
  auto value = object(key);
  if (!value) return;
  const std::string what = "the setting " + std::string(key);
  const std::string clash = "every name tried is taken";
  auto kept = keepUnderFreshName(
      key, what, reason, clash, [&](const std::string& name) -> Result<bool, std::string> { return exists(name); },
      [&](const std::string& name) -> Result<void, std::string> {
        set(name, std::move(*value));
        return {};
      });
  if (!kept) {
    // The value stays under `key`; no caller hears of it, so the line tells.
    logNotKept(what, reason, kept.error());
    return;
  }
  // Comes after the copy is set under its new name; removing first would leave a moment with the
  // value under neither.
  remove(key);
}

}  // namespace qv
