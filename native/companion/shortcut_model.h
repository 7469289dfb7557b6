#pragma once
// The values that describe a global shortcut: a modifier set, key names, the four slots and
// the trigger of a slot with its stored form, display text, spoken form and page payload.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv {

// A set of the five modifier keys, kept in the bit positions of the system's keyboard
// modifier flags. Every value holds only known bits: caps lock, numeric pad and
// device-dependent bits are dropped on construction.
class ShortcutModifiers {
 public:
  static constexpr uint64_t knownBits = 0x9E0000;

  static const ShortcutModifiers function;
  static const ShortcutModifiers control;
  static const ShortcutModifiers option;
  static const ShortcutModifiers shift;
  static const ShortcutModifiers command;

  struct Entry {
    uint64_t bit;
    std::string_view symbol;
    std::string_view name;
  };
  // Display order: fn, control, option, shift, command.
  static const std::array<Entry, 5>& ordered();

  constexpr ShortcutModifiers() = default;
  constexpr explicit ShortcutModifiers(uint64_t rawValue) : rawValue_(rawValue & knownBits) {}
  constexpr ShortcutModifiers(std::initializer_list<ShortcutModifiers> members) {
    for (auto m : members) rawValue_ |= m.rawValue_;
  }
  // From the event flags of a polled keyboard state.
  static constexpr ShortcutModifiers fromFlags(uint64_t flags) { return ShortcutModifiers(flags); }

  constexpr uint64_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  constexpr bool contains(ShortcutModifiers other) const { return (rawValue_ & other.rawValue_) == other.rawValue_; }
  constexpr bool isSubset(ShortcutModifiers of) const { return of.contains(*this); }
  constexpr void insert(ShortcutModifiers other) { rawValue_ |= other.rawValue_; }
  constexpr void remove(ShortcutModifiers other) { rawValue_ &= ~other.rawValue_; }

  friend constexpr ShortcutModifiers operator|(ShortcutModifiers a, ShortcutModifiers b) {
    return ShortcutModifiers(a.rawValue_ | b.rawValue_);
  }
  friend constexpr ShortcutModifiers operator&(ShortcutModifiers a, ShortcutModifiers b) {
    return ShortcutModifiers(a.rawValue_ & b.rawValue_);
  }
  friend constexpr ShortcutModifiers operator-(ShortcutModifiers a, ShortcutModifiers b) {
    return ShortcutModifiers(a.rawValue_ & ~b.rawValue_);
  }
  friend constexpr bool operator==(ShortcutModifiers, ShortcutModifiers) = default;

  // How many of the five members are in the set.
  int count() const;
  // [{"symbol", "name"}] of the members, in display order.
  Json chips() const;
  std::vector<std::string> names() const;

 private:
  uint64_t rawValue_ = 0;
};

inline constexpr ShortcutModifiers ShortcutModifiers::function(uint64_t{0x800000});
inline constexpr ShortcutModifiers ShortcutModifiers::control(uint64_t{0x40000});
inline constexpr ShortcutModifiers ShortcutModifiers::option(uint64_t{0x80000});
inline constexpr ShortcutModifiers ShortcutModifiers::shift(uint64_t{0x20000});
inline constexpr ShortcutModifiers ShortcutModifiers::command(uint64_t{0x100000});

// Display names of virtual key codes (US layout, whatever the user's layout is).
namespace ShortcutKeys {
inline constexpr uint16_t escape = 53;
inline constexpr uint16_t returnKey = 36;
const std::map<uint16_t, std::string>& names();
// Keys whose events carry the fn flag by themselves: arrows, F1-F12, Home, End, Page Up,
// Page Down, forward delete.
const std::set<uint16_t>& intrinsicFunction();
// The table's name, else "Key <code>".
std::string name(uint16_t code);
}  // namespace ShortcutKeys

struct ShortcutTrigger {
  enum class Kind { holdCombo, doubleTapModifier };
  static std::string_view kindRawValue(Kind kind);
  static std::optional<Kind> kindFromRawValue(std::string_view raw);

  Kind kind = Kind::holdCombo;
  ShortcutModifiers modifiers;
  std::optional<uint16_t> keyCode;

  static ShortcutTrigger hold(ShortcutModifiers modifiers, std::optional<uint16_t> key = std::nullopt) {
    return {Kind::holdCombo, modifiers, key};
  }
  static ShortcutTrigger doubleTap(ShortcutModifiers modifiers) {
    return {Kind::doubleTapModifier, modifiers, std::nullopt};
  }

  friend bool operator==(const ShortcutTrigger&, const ShortcutTrigger&) = default;

  // Stored form: {"triggerKind", "modifierMaskRawValue", "keyCode" (only with a key)}, whose
  // key codes run from 0 to kMaxStoredKeyCode.
  static constexpr uint16_t kMaxStoredKeyCode = 127;
  Json json() const;
  // Decodes the stored form; nothing for anything that is not a trigger of a shape the rules
  // accept (ShortcutRules::shapeProblem) with a key code of at most kMaxStoredKeyCode.
  [[nodiscard]] static std::optional<ShortcutTrigger> fromJson(const Json& value);

  std::string prefix() const;
  std::vector<std::string> keyNames() const;
  std::string text() const;
  std::string spoken() const;
  // `json` plus "prefix", "keys" and "text".
  Json payload() const;
};

// Seconds. The tap limits are inclusive.
namespace ShortcutTiming {
inline constexpr double tapPress = 0.35;  // longest press that still counts as a tap
inline constexpr double tapGap = 0.35;    // longest time from a tap's release to the next press
// How long a key-less hold must last when a double tap of the same modifiers exists.
inline constexpr double holdDelay = 0.25;
}  // namespace ShortcutTiming

class ShortcutSlot {
 public:
  enum Value : uint8_t { talk, text, dictate, handsFree };

  constexpr ShortcutSlot(Value value) : value_(value) {}  // NOLINT: implicit by design
  [[nodiscard]] static std::optional<ShortcutSlot> fromRawValue(std::string_view raw);
  static const std::array<ShortcutSlot, 4>& allCases();

  constexpr Value value() const { return value_; }
  std::string_view rawValue() const;
  std::string_view label() const;
  std::string_view detail() const;
  std::string storageKey() const;
  // Slots that act while their keys are held; only a hold fits them.
  constexpr bool needsHold() const { return value_ == talk || value_ == dictate; }
  ShortcutTrigger defaultTrigger() const;

  friend constexpr bool operator==(ShortcutSlot, ShortcutSlot) = default;
  friend constexpr auto operator<=>(ShortcutSlot, ShortcutSlot) = default;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, ShortcutSlot slot);
std::ostream& operator<<(std::ostream& out, const ShortcutTrigger& trigger);

}  // namespace qv

template <>
struct std::hash<qv::ShortcutModifiers> {
  size_t operator()(qv::ShortcutModifiers m) const noexcept { return std::hash<uint64_t>()(m.rawValue()); }
};
template <>
struct std::hash<qv::ShortcutSlot> {
  size_t operator()(qv::ShortcutSlot s) const noexcept { return std::hash<int>()(s.value()); }
};
