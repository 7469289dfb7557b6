/*
 * Holds the defaults as one JSON object in memory and answers reads from it, without going back to
 * the file. Each change rewrites the whole file before the mutex is released, so saves reach the
 * disk in the order of the changes.
 */
#include "native/platform/file_user_defaults.h"

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/stored_file.h"

namespace qv {

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  auto stored = loadStoredFile<Json>(file_, kMaxBytes, [](std::string_view text) -> Result<Json, std::string> {
    auto parsed = parseStoredJson(text);
    // Valid JSON such as [1] must be refused too: set indexes values_ by key, which throws on an
    // array.
    if (parsed && !parsed->is_object()) return Failure{std::string("not a JSON object")};
    return parsed;
  });
  if (stored) values_ = std::move(*stored);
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
  // Removing a key that is not there leaves the file alone.
  if (values_.erase(std::string(key))) save();
}

// Called with mutex_ held. Invalid UTF-8 in a string is replaced, as dump would otherwise throw.
// After a failed write the change stays in memory, and the next save writes it again with the
// rest.
void FileUserDefaults::save() {
  auto written = atomicWrite(file_, values_.dump(2, ' ', false, Json::error_handler_t::replace), 0600);
  if (!written) logLine("Quorvel defaults: could not save (errno " + std::to_string(written.error().value()) + ")");
}

}  // namespace qv
