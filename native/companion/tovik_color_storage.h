#pragma once
// The store of the companion colour.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/json_fwd.h"
#include "native/platform/user_defaults.h"

namespace qv {

class TovikColorStorage {
 public:
  virtual ~TovikColorStorage() = default;
  // The stored string, or nothing when the key is missing or holds another kind of value.
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  // Nothing removes the key.
  virtual void set(std::optional<Json> value, std::string_view key) = 0;
};

// The colour store on the user defaults.
class UserDefaultsColorStorage final : public TovikColorStorage {
 public:
  explicit UserDefaultsColorStorage(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}
  std::optional<std::string> string(std::string_view key) const override { return defaults_->string(key); }
  void set(std::optional<Json> value, std::string_view key) override;

 private:
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace qv
