#include "native/companion/shortcut_storage.h"

#include "native/base/json.h"

namespace qv {

std::optional<Json> UserDefaultsShortcutStorage::object(std::string_view key) const { return defaults_->object(key); }

void UserDefaultsShortcutStorage::set(std::optional<Json> value, std::string_view key) {
  if (value) {
    defaults_->set(key, std::move(*value));
  } else {
    defaults_->remove(key);
  }
}

std::optional<TovikShortcut> TovikShortcut::fromRawValue(std::string_view raw) {
  if (raw == "control-option") return controlOption;
  if (raw == "control-command") return controlCommand;
  return std::nullopt;
}

std::optional<TovikShortcut> TovikShortcut::fromTalk(const ShortcutTrigger& talk) {
  using M = ShortcutModifiers;
  if (talk.kind != ShortcutTrigger::Kind::holdCombo || talk.keyCode) return std::nullopt;
  if (talk.modifiers == (M::control | M::option)) return controlOption;
  if (talk.modifiers == (M::control | M::command)) return controlCommand;
  return std::nullopt;
}

std::string_view TovikShortcut::rawValue() const {
  return value_ == controlOption ? "control-option" : "control-command";
}

namespace {

// A slot's stored value: JSON text (object or array at the top) or, failing that, the value
// itself, so a dictionary stored directly reads too.
[[nodiscard]] std::optional<ShortcutTrigger> decodeStored(const Json& stored) {
  if (stored.is_string()) {
    if (auto parsed = parseJson(stored.get_ref<const std::string&>());
        parsed && (parsed->is_object() || parsed->is_array())) {
      return ShortcutTrigger::fromJson(*parsed);
    }
  }
  return ShortcutTrigger::fromJson(stored);
}

}  // namespace

void ShortcutPreference::migrate() const {
  auto legacy = storage->object(legacyKey);
  if (!legacy) return;
  std::string talkKey = ShortcutSlot(ShortcutSlot::talk).storageKey();
  if (!storage->object(talkKey) && legacy->is_string()) {
    auto choice = TovikShortcut::fromRawValue(legacy->get_ref<const std::string&>());
    if (choice && *choice == TovikShortcut::controlCommand) {
      write(ShortcutTrigger::hold(ShortcutModifiers::control | ShortcutModifiers::command), ShortcutSlot::talk);
    }
  }
  storage->removeObject(legacyKey);
}

void ShortcutPreference::write(const ShortcutTrigger& trigger, ShortcutSlot slot) const {
  // Compact with sorted keys: nlohmann keeps object members sorted.
  storage->set(Json(dumpJson(trigger.json())), slot.storageKey());
}

ShortcutConfiguration ShortcutPreference::load() const {
  migrate();
  ShortcutConfiguration configuration = ShortcutConfiguration::defaults();
  for (auto slot : ShortcutSlot::allCases()) {
    auto stored = storage->object(slot.storageKey());
    if (!stored) continue;
    auto trigger = decodeStored(*stored);
    if (!trigger) continue;
    if (slot.needsHold() && trigger->kind == ShortcutTrigger::Kind::doubleTapModifier) continue;
    // Later slots still hold their defaults here, so slot order decides conflicts.
    configuration.set(*trigger, slot);
  }
  return configuration;
}

std::optional<ShortcutProblem> ShortcutPreference::save(const ShortcutTrigger& trigger, ShortcutSlot slot) const {
  ShortcutConfiguration configuration = load();
  if (auto refused = configuration.set(trigger, slot)) return refused;

  if (trigger == slot.defaultTrigger()) {
    storage->removeObject(slot.storageKey());
    return std::nullopt;
  }

  // Load checks each slot against the slots before it and the defaults of the slots after
  // it; refuse here what the next load would drop.
  ShortcutConfiguration asLoaded;
  for (auto earlier : ShortcutSlot::allCases()) {
    if (earlier == slot) break;
    asLoaded.triggers.emplace(earlier, configuration[earlier]);
  }
  if (auto refused = ShortcutRules::problem(trigger, slot, asLoaded)) return refused;
  if (trigger.keyCode && *trigger.keyCode > ShortcutTrigger::kMaxStoredKeyCode) return ShortcutProblem::unstorableKey();

  write(trigger, slot);
  return std::nullopt;
}

void ShortcutPreference::reset() const {
  for (auto slot : ShortcutSlot::allCases()) storage->removeObject(slot.storageKey());
}

}  // namespace qv
