#include "native/platform/user_defaults.h"

#include "native/base/file.h"
#include "native/base/log.h"

namespace qv {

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
  if (!v || !v->is_object() || v->size() != 1) return std::nullopt;
  auto text = jsonString(*v, "$data");
  return text ? base64Decode(*text) : std::nullopt;
}

void UserDefaults::setData(std::string_view key, std::span<const uint8_t> bytes) {
  set(key, Json{{"$data", base64Encode(bytes)}});
}

std::optional<Json> MemoryUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryUserDefaults::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

void MemoryUserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  if (auto text = readFile(file_)) {
    if (auto parsed = parseJson(*text); parsed && parsed->is_object()) values_ = std::move(*parsed);
  }
}

std::optional<Json> FileUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void FileUserDefaults::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  save();
}

void FileUserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(std::string(key))) save();
}

void FileUserDefaults::save() {
  if (int err = atomicWrite(file_, values_.dump(2, ' ', false, Json::error_handler_t::replace), 0600); err != 0)
    logLine("Quorvel defaults: could not save (errno " + std::to_string(err) + ")");
}

}  // namespace qv
