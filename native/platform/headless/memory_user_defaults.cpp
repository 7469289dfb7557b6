/*
 * Holds settings as JSON values in a map guarded by one mutex; object hands out a copy, so a
 * caller's value is unaffected by a later set or remove.
 */
#include "native/platform/headless/memory_user_defaults.h"

#include "native/base/json.h"

namespace qv {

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
  // The transparent comparator finds a string_view without building a string; an absent key is
  // left alone.
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

}  // namespace qv
