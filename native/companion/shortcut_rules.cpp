/*
 * Decides whether a slot may have a trigger and keeps the trigger of each slot. shapeProblem looks
 * at the trigger alone, and problem adds the slot's need for a hold, the reserved combinations and
 * conflicts with the other slots, stopping at the first broken rule. ShortcutConfiguration::set
 * runs problem against itself before it stores anything. Lookups fall back to a slot's default
 * trigger, so a configuration without entries still answers for each slot.
 */
#include "native/companion/shortcut_rules.h"

#include "native/base/json.h"

namespace qv {

std::string ShortcutProblem::message() const {
  switch (kind_) {
    case Case::needsHold:
      return std::string(slot_.label()) + " needs keys you hold.";
    case Case::reserved:
      return "Reserved by " + owner_ + ".";
    case Case::conflict:
      return "Already used by " + std::string(slot_.label()) + ".";
    case Case::noModifier:
      return "Add a modifier like ⌃ control.";
    case Case::singleModifierHold:
      return "Double-tap it, or hold it with another modifier or a key.";
    case Case::shiftOnly:
      return "⇧ shift alone types capitals. Add another modifier.";
    case Case::keyOnDoubleTap:
      return "Double-tap works with modifier keys only.";
    case Case::unstorableKey:
      return "This key can’t be saved. Try another key.";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, const ShortcutProblem& problem) { return out << problem.message(); }

namespace ShortcutRules {

const std::vector<Reserved>& reserved() {
  using M = ShortcutModifiers;
  // Entries match on the exact modifier set and key code, so control, option and 49 together is
  // not caught by the control entry. The codes are those of ShortcutKeys::names: 49 is Space, 11
  // is B.
  static const std::vector<Reserved> table{
      {M::command, 49, "Spotlight"},
      {M::control, 49, "macOS input sources"},
      {{M::command, M::option}, 49, "Finder search"},
      {{M::control, M::command}, 49, "the emoji viewer"},
      {{M::command, M::shift}, 49, "Quorvel’s bar"},
      {{M::command, M::option}, 11, "Quorvel’s bar"},
      {M::command, 48, "the app switcher"},
      {{M::command, M::option}, 53, "Force Quit"},
      {{M::control, M::command}, 12, "Lock Screen"},
      {{M::control, M::command}, 3, "full screen"},
      {{M::command, M::option}, 2, "the Dock"},
      {M::control, 123, "Mission Control"},
      {M::control, 124, "Mission Control"},
      {M::control, 125, "Mission Control"},
      {M::control, 126, "Mission Control"},
  };
  return table;
}

std::optional<ShortcutProblem> shapeProblem(const ShortcutTrigger& trigger) {
  // Comes first so that the checks below can count on at least one modifier.
  if (trigger.modifiers.isEmpty()) return ShortcutProblem::noModifier();
  if (trigger.kind == ShortcutTrigger::Kind::doubleTapModifier) {
    if (trigger.keyCode) return ShortcutProblem::keyOnDoubleTap();
    return std::nullopt;
  }
  if (trigger.keyCode) {
    // Only shift by itself is refused; shift and option with a key pass. A hold of shift without a
    // key ends in singleModifierHold below.
    if (trigger.modifiers == ShortcutModifiers::shift) return ShortcutProblem::shiftOnly();
    return std::nullopt;
  }
  if (trigger.modifiers.count() < 2) return ShortcutProblem::singleModifierHold();
  return std::nullopt;
}

std::optional<ShortcutProblem> problem(const ShortcutTrigger& trigger, ShortcutSlot slot,
                                       const ShortcutConfiguration& configuration) {
  using M = ShortcutModifiers;
  if (auto shape = shapeProblem(trigger)) return shape;
  if (slot.needsHold() && trigger.kind != ShortcutTrigger::Kind::holdCombo) {
    return ShortcutProblem::needsHold(slot);
  }
  // Only fn alone is refused; a double tap of fn and control goes on to the conflict check.
  if (trigger.kind == ShortcutTrigger::Kind::doubleTapModifier && trigger.modifiers == M::function) {
    return ShortcutProblem::reserved("macOS dictation");
  }
  if (trigger.keyCode) {
    for (const auto& entry : reserved()) {
      if (entry.modifiers == trigger.modifiers && entry.keyCode == *trigger.keyCode) {
        return ShortcutProblem::reserved(entry.name);
      }
    }
    // Runs after the table so that a listed combination keeps its own owner's name. Command with C
    // (code 8) is not listed and ends here.
    if (trigger.modifiers == M::command || trigger.modifiers == (M::command | M::shift)) {
      return ShortcutProblem::reserved("app menu shortcuts");
    }
  }
  for (auto other : ShortcutSlot::allCases()) {
    // Skipping the slot itself lets it save its current trigger again. A slot without an entry
    // still occupies its default. A hold and a double tap of the same modifiers are not equal and
    // may exist side by side; holdDelay deals with that pair.
    if (other != slot && configuration[other] == trigger) return ShortcutProblem::conflict(other);
  }
  return std::nullopt;
}

}  // namespace ShortcutRules

const ShortcutConfiguration& ShortcutConfiguration::defaults() {
  static const ShortcutConfiguration configuration = [] {
    std::map<ShortcutSlot, ShortcutTrigger> all;
    // Writes an entry for each slot, so this value does not compare equal to an empty
    // configuration even though both answer with the same triggers.
    for (auto slot : ShortcutSlot::allCases()) all.emplace(slot, slot.defaultTrigger());
    return ShortcutConfiguration(std::move(all));
  }();
  return configuration;
}

// Returns by value because the fallback is a temporary.
ShortcutTrigger ShortcutConfiguration::operator[](ShortcutSlot slot) const {
  auto it = triggers.find(slot);
  return it != triggers.end() ? it->second : slot.defaultTrigger();
}

std::optional<ShortcutProblem> ShortcutConfiguration::set(const ShortcutTrigger& trigger, ShortcutSlot slot) {
  if (auto refused = ShortcutRules::problem(trigger, slot, *this)) return refused;
  triggers.insert_or_assign(slot, trigger);
  return std::nullopt;
}

// With the defaults, dictate gets 0.25 because hands-free double-taps the same fn and control.
// Talk gets 0: text double-taps control alone, which is not the exact set of control and option.
double ShortcutConfiguration::holdDelay(ShortcutSlot slot) const {
  ShortcutTrigger trigger = (*this)[slot];
  if (trigger.kind != ShortcutTrigger::Kind::holdCombo || trigger.keyCode) return 0;
  for (auto any : ShortcutSlot::allCases()) {
    ShortcutTrigger other = (*this)[any];
    if (other.kind == ShortcutTrigger::Kind::doubleTapModifier && other.modifiers == trigger.modifiers) {
      return ShortcutTiming::holdDelay;
    }
  }
  return 0;
}

Json ShortcutConfiguration::payload() const {
  Json list = Json::array();
  for (auto slot : ShortcutSlot::allCases()) {
    ShortcutTrigger trigger = (*this)[slot];
    Json entry = trigger.payload();
    entry["slot"] = slot.rawValue();
    entry["label"] = slot.label();
    entry["detail"] = slot.detail();
    // Found by comparison, so a slot whose stored trigger equals its default does not count as
    // custom.
    entry["custom"] = !(trigger == slot.defaultTrigger());
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace qv
