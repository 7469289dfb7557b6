/*
 * Gives shortcut triggers their stored JSON, display text, spoken form and page payload, and reads
 * the stored JSON back. The modifier table returned by ordered() feeds the chips, the key names
 * and the text alike, so modifiers come out in one order with the key's name last. Decoding checks
 * field types and ranges here and then leaves the trigger's shape to ShortcutRules. Slots map to
 * fixed strings, from which their storage keys are built, and to default triggers. The lookup
 * tables are function-local statics, filled on first use and handed out as const references.
 */
#include "native/companion/shortcut_model.h"

#include <cmath>
#include <limits>

#include "native/base/json.h"
#include "native/companion/shortcut_rules.h"

namespace qv {

namespace {

// A JSON number (never a boolean) as a whole signed 64-bit value, any fraction cut off.
// Values outside that range read as nothing rather than wrapping.
std::optional<int64_t> wholeNumber(const Json& value) {
  // The JSON library counts unsigned numbers as integers too, so this test must come first. A
  // value of 2^63 would otherwise reach the plain int64_t read below and wrap to a negative
  // number.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The upper bound is exclusive because 2^63 is exact as a double but one past the largest
    // int64_t, and casting an out-of-range double is undefined. Cutting the fraction first means
    // 49.9 reads as 49 and -0.5 as 0.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

const std::array<ShortcutModifiers::Entry, 5>& ShortcutModifiers::ordered() {
  // The five bits add up to ShortcutModifiers::knownBits (0x9E0000). A bit listed here but not in
  // that mask would be dropped on construction and never show up in count, chips or names.
  static const std::array<Entry, 5> entries{{
      {0x800000, "fn", "fn"},
      {0x40000, "⌃", "control"},
      {0x80000, "⌥", "option"},
      {0x20000, "⇧", "shift"},
      {0x100000, "⌘", "command"},
  }};
  return entries;
}

int ShortcutModifiers::count() const {
  int n = 0;
  for (const auto& e : ordered()) n += (rawValue_ & e.bit) ? 1 : 0;
  return n;
}

Json ShortcutModifiers::chips() const {
  Json list = Json::array();
  for (const auto& e : ordered()) {
    // A brace list whose pairs each start with a string becomes a JSON object, so each chip is an
    // object and not a nested array.
    if (rawValue_ & e.bit) list.push_back({{"symbol", e.symbol}, {"name", e.name}});
  }
  return list;
}

std::vector<std::string> ShortcutModifiers::names() const {
  std::vector<std::string> list;
  for (const auto& e : ordered()) {
    if (rawValue_ & e.bit) list.emplace_back(e.name);
  }
  return list;
}

namespace ShortcutKeys {

const std::map<uint16_t, std::string>& names() {
  static const std::map<uint16_t, std::string> table = [] {
    std::map<uint16_t, std::string> t{
        {49, "Space"}, {36, "Return"},   {48, "Tab"},        {51, "Delete"}, {53, "Esc"}, {117, "⌦"}, {115, "Home"},
        {119, "End"},  {116, "Page Up"}, {121, "Page Down"}, {123, "←"},     {124, "→"},  {125, "↓"}, {126, "↑"},
        {50, "`"},     {44, "/"},        {27, "-"},          {24, "="},      {33, "["},   {30, "]"},  {42, "\\"},
        {41, ";"},     {39, "'"},        {43, ","},          {47, "."},
    };
    // Indexed by place in the alphabet: letters[1] is 11, so code 11 is named "B".
    const uint16_t letters[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                  45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
    // emplace keeps an existing entry, so if a code were listed twice the earlier name would stay.
    for (int i = 0; i < 26; ++i) t.emplace(letters[i], std::string(1, static_cast<char>('A' + i)));
    const uint16_t digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (int i = 0; i < 10; ++i) t.emplace(digits[i], std::string(1, static_cast<char>('0' + i)));
    const uint16_t functionKeys[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    // The index is one below the key's number: functionKeys[0] is 122, named "F1".
    for (int i = 0; i < 12; ++i) t.emplace(functionKeys[i], std::string(1, 'F').append(std::to_string(i + 1)));
    return t;
  }();
  return table;
}

const std::set<uint16_t>& intrinsicFunction() {
  // ShortcutRecorder::key strips fn from presses of these codes. A key of this sort that gets a
  // name above but is left out here would be recorded with an fn the user did not press.
  static const std::set<uint16_t> codes{123, 124, 125, 126, 122, 120, 99,  118, 96,  97, 98,
                                        100, 101, 109, 103, 111, 115, 119, 116, 121, 117};
  return codes;
}

std::string name(uint16_t code) {
  const auto& table = names();
  auto it = table.find(code);
  return it != table.end() ? it->second : "Key " + std::to_string(code);
}

}  // namespace ShortcutKeys

// These strings go into the stored form and must match kindFromRawValue, or saved triggers stop
// decoding.
std::string_view ShortcutTrigger::kindRawValue(Kind kind) {
  return kind == Kind::holdCombo ? "holdCombo" : "doubleTapModifier";
}

std::optional<ShortcutTrigger::Kind> ShortcutTrigger::kindFromRawValue(std::string_view raw) {
  if (raw == "holdCombo") return Kind::holdCombo;
  if (raw == "doubleTapModifier") return Kind::doubleTapModifier;
  return std::nullopt;
}

// A hold of control and option gives the mask 0xC0000, written as 786432, and no "keyCode" member
// at all. The key code's range is not checked here; fromJson refuses a code above
// kMaxStoredKeyCode.
Json ShortcutTrigger::json() const {
  Json out = Json::object();
  out["triggerKind"] = kindRawValue(kind);
  out["modifierMaskRawValue"] = modifiers.rawValue();
  if (keyCode) out["keyCode"] = *keyCode;
  return out;
}

// Any failed check gives up the whole trigger, so callers never get a partly filled one. Foreign
// mask bits have to be tested before ShortcutModifiers is built, since its constructor drops them
// silently.
std::optional<ShortcutTrigger> ShortcutTrigger::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto kindText = jsonString(value, "triggerKind");
  if (!kindText) return std::nullopt;
  auto kind = kindFromRawValue(*kindText);
  if (!kind) return std::nullopt;

  auto maskIt = value.find("modifierMaskRawValue");
  if (maskIt == value.end()) return std::nullopt;
  auto mask = wholeNumber(*maskIt);
  if (!mask || *mask < 0) return std::nullopt;
  // A stored mask with a foreign bit is refused whole, never masked down.
  if (static_cast<uint64_t>(*mask) & ~ShortcutModifiers::knownBits) return std::nullopt;

  std::optional<uint16_t> key;
  // A missing "keyCode" means a trigger without a key, but one that is present and unusable, such
  // as null, refuses the trigger. The range is checked before narrowing: 65585 would otherwise
  // turn into 49.
  if (auto keyIt = value.find("keyCode"); keyIt != value.end()) {
    auto code = wholeNumber(*keyIt);
    if (!code || *code < 0 || *code > kMaxStoredKeyCode) return std::nullopt;
    key = static_cast<uint16_t>(*code);
  }

  // Shape is the rules' alone to judge, so the decoder and a save never disagree.
  ShortcutTrigger trigger{*kind, ShortcutModifiers(static_cast<uint64_t>(*mask)), key};
  if (ShortcutRules::shapeProblem(trigger)) return std::nullopt;
  return trigger;
}

std::string ShortcutTrigger::prefix() const { return kind == Kind::holdCombo ? "Hold" : "Double-tap"; }

std::vector<std::string> ShortcutTrigger::keyNames() const {
  std::vector<std::string> list;
  for (const auto& e : ShortcutModifiers::ordered()) {
    if (!(modifiers.rawValue() & e.bit)) continue;
    // fn has the same symbol and name, so it is listed once instead of as "fn fn"; control becomes
    // "⌃ control".
    if (e.symbol == e.name) {
      list.emplace_back(e.name);
    } else {
      list.push_back(std::string(e.symbol) + " " + std::string(e.name));
    }
  }
  if (keyCode) list.push_back(ShortcutKeys::name(*keyCode));
  return list;
}

std::string ShortcutTrigger::text() const {
  std::string out = prefix();
  for (const auto& part : keyNames()) out += " " + part;
  return out;
}

// Gives for example "fn + Control" or "Control + Option + Space". The kind is not part of it, so a
// hold and a double tap of the same modifiers read the same.
std::string ShortcutTrigger::spoken() const {
  std::vector<std::string> parts = modifiers.names();
  for (auto& part : parts) {
    // Plain ASCII arithmetic, which works because the names in ordered() start with a lowercase
    // ASCII letter.
    if (part != "fn" && !part.empty()) part[0] = static_cast<char>(part[0] - 'a' + 'A');
  }
  if (keyCode) parts.push_back(ShortcutKeys::name(*keyCode));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " + ";
    out += parts[i];
  }
  return out;
}

Json ShortcutTrigger::payload() const {
  Json out = json();
  out["prefix"] = prefix();
  Json keys = modifiers.chips();
  // The key's chip has the same two members as a modifier's chip, with the name left empty because
  // the symbol already holds the key's full name.
  if (keyCode) keys.push_back({{"symbol", ShortcutKeys::name(*keyCode)}, {"name", ""}});
  out["keys"] = std::move(keys);
  out["text"] = text();
  return out;
}

std::optional<ShortcutSlot> ShortcutSlot::fromRawValue(std::string_view raw) {
  // Searching through rawValue keeps each spelling in one place. The match is exact, so "Talk"
  // finds nothing.
  for (auto slot : allCases()) {
    if (slot.rawValue() == raw) return slot;
  }
  return std::nullopt;
}

const std::array<ShortcutSlot, 4>& ShortcutSlot::allCases() {
  // Loops over the slots follow this order, which sets the order of the page's list and which slot
  // a conflict names first.
  static const std::array<ShortcutSlot, 4> cases{talk, text, dictate, handsFree};
  return cases;
}

std::string_view ShortcutSlot::rawValue() const {
  switch (value_) {
    case talk:
      return "talk";
    case text:
      return "text";
    case dictate:
      return "dictate";
    case handsFree:
      return "handsFree";
  }
  return "";
}

std::string_view ShortcutSlot::label() const {
  switch (value_) {
    case talk:
      return "Talk";
    case text:
      return "Text";
    case dictate:
      return "Dictate";
    case handsFree:
      return "Hands-free";
  }
  return "";
}

std::string_view ShortcutSlot::detail() const {
  switch (value_) {
    case talk:
      return "Talk to Hey Lorrin while you hold";
    case text:
      return "Type to Hey Lorrin instead of talking";
    case dictate:
      return "Hold and speak. Release to insert what you said at your cursor.";
    case handsFree:
      return "Press to start dictating, press again to stop";
  }
  return "";
}

// Built from rawValue, so renaming a slot's raw value also changes its storage key, and a trigger
// saved under the old key would no longer be found.
std::string ShortcutSlot::storageKey() const { return "TovikShortcut.v1." + std::string(rawValue()); }

// The four defaults differ from one another, and the slots that need a hold get one. Dictate holds
// the same fn and control that hands-free double-taps, which is what makes
// ShortcutConfiguration::holdDelay return a delay for dictate.
ShortcutTrigger ShortcutSlot::defaultTrigger() const {
  using M = ShortcutModifiers;
  switch (value_) {
    case talk:
      return ShortcutTrigger::hold({M::control, M::option});
    case text:
      return ShortcutTrigger::doubleTap(M::control);
    case dictate:
      return ShortcutTrigger::hold({M::function, M::control});
    case handsFree:
      return ShortcutTrigger::doubleTap({M::function, M::control});
  }
  return ShortcutTrigger::hold({M::control, M::option});
}

std::ostream& operator<<(std::ostream& out, ShortcutSlot slot) { return out << slot.rawValue(); }

std::ostream& operator<<(std::ostream& out, const ShortcutTrigger& trigger) { return out << dumpJson(trigger.json()); }

}  // namespace qv
