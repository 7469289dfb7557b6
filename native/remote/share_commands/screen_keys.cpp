/*
 * Resolves a key in a fixed order: the named keys, then the character in the caller's layout, then
 * the same character in the ANSI table. The modifiers are then matched against `modifierNames` to
 * give the flags and key codes of the stroke. The tables are built on first use and handed out by
 * reference, so all callers share them.
 */
#include "native/remote/share_commands/screen_keys.h"

#include <algorithm>
#include <utility>

namespace qv::ScreenKeys {

const std::map<std::string, uint16_t, std::less<>>& named() {
  static const std::map<std::string, uint16_t, std::less<>> table{
      {"return", 36}, {"tab", 48},   {"space", 49},   {"delete", 51},    {"forwarddelete", 117},
      {"escape", 53}, {"left", 123}, {"right", 124},  {"down", 125},     {"up", 126},
      {"home", 115},  {"end", 119},  {"pageup", 116}, {"pagedown", 121}, {"f1", 122},
      {"f2", 120},    {"f3", 99},    {"f4", 118},     {"f5", 96},        {"f6", 97},
      {"f7", 98},     {"f8", 100},   {"f9", 101},     {"f10", 109},      {"f11", 103},
      {"f12", 111},
  };
  return table;
}

// The names here must cover `modifierNames`: stroke() and the input planner dereference the result
// of find() without a check.
const std::map<std::string, ScreenModifierKey, std::less<>>& modifierKeys() {
  static const std::map<std::string, ScreenModifierKey, std::less<>> table{
      {"cmd", {ScreenFlag::command, 55}},
      {"shift", {ScreenFlag::shift, 56}},
      {"alt", {ScreenFlag::alternate, 58}},
      {"ctrl", {ScreenFlag::control, 59}},
  };
  return table;
}

const ScreenKeyLayout& ansi() {
  static const ScreenKeyLayout table = [] {
    // Base characters without Shift.
    const std::pair<char, uint16_t> plain[] = {
        {'a', 0},   {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},   {'c', 8},  {'v', 9},
        {'b', 11},  {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'1', 18},  {'2', 19}, {'3', 20},
        {'4', 21},  {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27}, {'8', 28},  {'0', 29}, {']', 30},
        {'o', 31},  {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
        {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {' ', 49}, {'`', 50},
    };
    // Shifted symbols, each with the base character on the same key.
    const std::pair<char, char> shifted[] = {
        {'!', '1'},  {'@', '2'}, {'#', '3'},  {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'},
        {'*', '8'},  {'(', '9'}, {')', '0'},  {'_', '-'}, {'+', '='}, {'{', '['}, {'}', ']'},
        {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'}, {'~', '`'},
    };
    ScreenKeyLayout t;
    // This loop must come first, because the two below read base entries with at(), which throws
    // when one is missing. The three add 48, 26 and 21 entries, 95 in all.
    for (auto [c, code] : plain) t[std::string(1, c)] = {code, false};
    for (char c = 'a'; c <= 'z'; ++c)
      t[std::string(1, static_cast<char>(c - 'a' + 'A'))] = {t.at(std::string(1, c)).code, true};
    // '!' takes code 18 from '1' and is marked as needing Shift.
    for (auto [c, base] : shifted) t[std::string(1, c)] = {t.at(std::string(1, base)).code, true};
    return t;
  }();
  return table;
}

// Bytes from 0x80 up are rejected whether char is signed or not: they are negative and fail the
// lower bound, or exceed the upper one.
std::optional<char> printable(std::string_view text) {
  // Every other scalar takes more than one byte in UTF-8, so one byte in range is the test.
  if (text.size() != 1 || text[0] < 0x20 || text[0] > 0x7E) return std::nullopt;
  return text[0];
}

// stroke() finds a keystroke for whatever passes here, since ansi() holds each printable character
// even when the caller's layout does not.
bool known(std::string_view key) { return named().contains(key) || printable(key).has_value(); }

std::optional<ScreenKeyStroke> stroke(std::string_view key, const std::vector<std::string>& modifiers,
                                      const ScreenKeyLayout* layout) {
  auto inUse = [&](std::string_view name, bool addShift) {
    return (addShift && name == "shift") || std::find(modifiers.begin(), modifiers.end(), name) != modifiers.end();
  };
  uint16_t code = 0;
  bool needsShift = false;
  // Names are longer than one character, so they cannot hide a printable key. A named key gets
  // Shift only when the modifiers ask for it.
  if (auto it = named().find(key); it != named().end()) {
    code = it->second;
  } else if (auto c = printable(key)) {
    std::string ch(1, *c);
    const ScreenKeyEntry* entry = nullptr;
    if (layout) {
      if (auto l = layout->find(ch); l != layout->end()) entry = &l->second;
    }
    // A layout that lacks the character is not final; the ANSI entry stands in for that one
    // character, bringing its own Shift setting.
    if (!entry) {
      auto a = ansi().find(ch);
      if (a == ansi().end()) return std::nullopt;
      entry = &a->second;
    }
    code = entry->code;
    needsShift = entry->shift;
  } else {
    return std::nullopt;
  }
  ScreenKeyStroke s;
  s.keyCode = code;
  // Walking the names instead of `modifiers` fixes the order and drops repeats and unknown names:
  // {"shift", "cmd", "cmd", "x"} gives codes 55, 56.
  for (auto name : modifierNames) {
    if (!inUse(name, needsShift)) continue;
    const ScreenModifierKey& m = modifierKeys().find(name)->second;
    s.flags |= m.flag;
    s.modifierKeys.push_back(m.code);
  }
  return s;
}

}  // namespace qv::ScreenKeys
