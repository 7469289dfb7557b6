/*
 * Writes the companion colour setting to the user defaults, or deletes its key.
 */
#include "native/companion/tovik_color_storage.h"

#include "native/base/json.h"

namespace qv {

void UserDefaultsColorStorage::set(std::optional<Json> value, std::string_view key) {
  if (value) {
    defaults_->set(key, std::move(*value));
  } else {
    defaults_->remove(key);
  }
}

}  // namespace qv
