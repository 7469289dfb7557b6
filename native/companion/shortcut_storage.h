#pragma once
// Keeps the user's shortcut triggers across launches, one JSON text per slot in the user
// defaults, over the defaults of every slot.

#include <memory>
#include <optional>
#include <string_view>

#include "native/base/json_fwd.h"
#include "native/companion/shortcut_model.h"
#include "native/companion/shortcut_rules.h"
#include "native/platform/user_defaults.h"

namespace qv {

// The store of the shortcut settings.
class ShortcutStorage {
 public:
  virtual ~ShortcutStorage() = default;
  // The stored value of any type, or nothing.
  virtual std::optional<Json> object(std::string_view key) const = 0;
  // Nothing removes the key.
  virtual void set(std::optional<Json> value, std::string_view key) = 0;
  virtual void removeObject(std::string_view key) = 0;
};

// The shortcut store on the user defaults.
class UserDefaultsShortcutStorage final : public ShortcutStorage {
 public:
  explicit UserDefaultsShortcutStorage(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}
  std::optional<Json> object(std::string_view key) const override;
  void set(std::optional<Json> value, std::string_view key) override;
  void removeObject(std::string_view key) override { defaults_->remove(key); }

 private:
  std::shared_ptr<UserDefaults> defaults_;
};

// The older single talk-shortcut setting.
class TovikShortcut {
 public:
  enum Value : uint8_t { controlOption, controlCommand };
  constexpr TovikShortcut(Value value) : value_(value) {}  // NOLINT: implicit by design
  [[nodiscard]] static std::optional<TovikShortcut> fromRawValue(std::string_view raw);
  // Which of the two choices a talk trigger is, if either.
  static std::optional<TovikShortcut> fromTalk(const ShortcutTrigger& talk);
  constexpr Value value() const { return value_; }
  std::string_view rawValue() const;
  friend constexpr bool operator==(TovikShortcut, TovikShortcut) = default;

 private:
  Value value_;
};

class ShortcutPreference {
 public:
  static constexpr std::string_view legacyKey = "TovikShortcut";

  explicit ShortcutPreference(std::shared_ptr<ShortcutStorage> storage) : storage(std::move(storage)) {}

  // The four slots over their defaults; stored triggers the rules refuse are skipped (and
  // left in the store). Never fails.
  [[nodiscard]] ShortcutConfiguration load() const;
  // Stores the trigger for the slot, or returns why not. A trigger saved here loads back.
  std::optional<ShortcutProblem> save(const ShortcutTrigger& trigger, ShortcutSlot slot) const;
  // Removes the four slot keys.
  void reset() const;

  const std::shared_ptr<ShortcutStorage> storage;

 private:
  void migrate() const;
  void write(const ShortcutTrigger& trigger, ShortcutSlot slot) const;
};

}  // namespace qv
