#pragma once
// The phone's key vocabulary, and a key name with modifiers as one keystroke: the virtual
// key code to press, the flags of its events and the modifier keys held around it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/remote/share_commands/screen_synth.h"

namespace qv {

struct ScreenKeyStroke {
  uint16_t keyCode = 0;
  ScreenEventFlags flags = 0;
  std::vector<uint16_t> modifierKeys;  // in the order cmd, shift, alt, ctrl; only those in use

  friend bool operator==(const ScreenKeyStroke&, const ScreenKeyStroke&) = default;
};

// A key that produces a character, and whether it needs Shift.
struct ScreenKeyEntry {
  uint16_t code = 0;
  bool shift = false;
  friend bool operator==(const ScreenKeyEntry&, const ScreenKeyEntry&) = default;
};

// The Mac's current keyboard layout: one character (UTF-8) to its key.
using ScreenKeyLayout = std::map<std::string, ScreenKeyEntry, std::less<>>;

struct ScreenModifierKey {
  ScreenEventFlags flag = 0;
  uint16_t code = 0;
};

namespace ScreenKeys {

// Named keys, lower case, compared exactly.
const std::map<std::string, uint16_t, std::less<>>& named();
// Modifier names in their canonical order.
inline constexpr std::array<std::string_view, 4> modifierNames{"cmd", "shift", "alt", "ctrl"};
const std::map<std::string, ScreenModifierKey, std::less<>>& modifierKeys();
// The 95 printable ASCII characters on the US ANSI keyboard.
const ScreenKeyLayout& ansi();

// The character when the text is exactly one scalar from U+0020 to U+007E.
std::optional<char> printable(std::string_view text);
// A named key or one printable character.
bool known(std::string_view key);
// The keystroke for a key and modifiers (any order, repeats and unknown names allowed),
// looked up in `layout` first when given; a character that needs Shift always gets it.
std::optional<ScreenKeyStroke> stroke(std::string_view key, const std::vector<std::string>& modifiers,
                                      const ScreenKeyLayout* layout = nullptr);

}  // namespace ScreenKeys

}  // namespace qv
