#pragma once
// Which trigger a slot may have (the shape rules, the reserved system shortcuts and the
// conflict rule, first broken rule decides) and which trigger each slot has.

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "native/base/json_fwd.h"
#include "native/companion/shortcut_model.h"

namespace qv {

// Why a trigger is refused, with the sentence the settings page shows.
class ShortcutProblem {
 public:
  enum class Case {
    needsHold,
    reserved,
    conflict,
    noModifier,
    singleModifierHold,
    shiftOnly,
    keyOnDoubleTap,
    // Refused by the store: its stored form holds key codes 0 to 127 only.
    unstorableKey,
  };

  static ShortcutProblem needsHold(ShortcutSlot slot) { return {Case::needsHold, slot, {}}; }
  static ShortcutProblem reserved(std::string owner) { return {Case::reserved, ShortcutSlot::talk, std::move(owner)}; }
  static ShortcutProblem conflict(ShortcutSlot other) { return {Case::conflict, other, {}}; }
  static ShortcutProblem noModifier() { return {Case::noModifier, ShortcutSlot::talk, {}}; }
  static ShortcutProblem singleModifierHold() { return {Case::singleModifierHold, ShortcutSlot::talk, {}}; }
  static ShortcutProblem shiftOnly() { return {Case::shiftOnly, ShortcutSlot::talk, {}}; }
  static ShortcutProblem keyOnDoubleTap() { return {Case::keyOnDoubleTap, ShortcutSlot::talk, {}}; }
  static ShortcutProblem unstorableKey() { return {Case::unstorableKey, ShortcutSlot::talk, {}}; }

  Case kind() const { return kind_; }
  // The slot of needsHold and conflict.
  ShortcutSlot slot() const { return slot_; }
  // The owner's name of reserved.
  const std::string& owner() const { return owner_; }
  std::string message() const;

  friend bool operator==(const ShortcutProblem&, const ShortcutProblem&) = default;

 private:
  ShortcutProblem(Case kind, ShortcutSlot slot, std::string owner)
      : kind_(kind), slot_(slot), owner_(std::move(owner)) {}
  Case kind_;
  ShortcutSlot slot_;  // talk unless the case carries a slot, so equality stays exact
  std::string owner_;
};

std::ostream& operator<<(std::ostream& out, const ShortcutProblem& problem);

class ShortcutConfiguration;

namespace ShortcutRules {

struct Reserved {
  ShortcutModifiers modifiers;
  uint16_t keyCode;
  std::string name;
};

// The system's own combinations, first match wins.
const std::vector<Reserved>& reserved();
// The trigger's own form, whatever the slot: the one place it is judged (a save and the stored
// form's decoder both ask here).
std::optional<ShortcutProblem> shapeProblem(const ShortcutTrigger& trigger);
std::optional<ShortcutProblem> problem(const ShortcutTrigger& trigger, ShortcutSlot slot,
                                       const ShortcutConfiguration& configuration);

}  // namespace ShortcutRules

class ShortcutConfiguration {
 public:
  ShortcutConfiguration() = default;
  // Stored as given, without any check.
  explicit ShortcutConfiguration(std::map<ShortcutSlot, ShortcutTrigger> triggers) : triggers(std::move(triggers)) {}

  // Every slot at its default trigger.
  static const ShortcutConfiguration& defaults();

  // The slot's entry, or its default trigger when it has none.
  ShortcutTrigger operator[](ShortcutSlot slot) const;
  // Stores the trigger when the rules accept it; otherwise returns the problem and changes
  // nothing.
  std::optional<ShortcutProblem> set(const ShortcutTrigger& trigger, ShortcutSlot slot);
  // 0.25 s for a key-less hold whose modifiers some slot double-taps exactly, else 0.
  double holdDelay(ShortcutSlot slot) const;
  // The settings page's list, one entry per slot in slot order.
  Json payload() const;

  friend bool operator==(const ShortcutConfiguration&, const ShortcutConfiguration&) = default;

  std::map<ShortcutSlot, ShortcutTrigger> triggers;
};

}  // namespace qv
