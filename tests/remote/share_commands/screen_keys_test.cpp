/*
 * Checks the tables that map key names and characters to key codes, and the strokes built from
 * them. A stroke combines a key code, the modifier flags and the list of modifier keys to hold
 * down. The key is looked up first in a keyboard layout, if one is given, then in the built-in
 * tables, and a Shift the character needs is merged with the modifiers requested.
 */
#include "native/remote/share_commands/screen_keys.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace ScreenFlag;

TEST(ScreenKeys, Tables) {
  EXPECT_EQ(ScreenKeys::named().size(), 26u);
  // 0x20 to 0x7E is 95 characters, so this count and the loop below together leave no room for
  // other entries.
  EXPECT_EQ(ScreenKeys::ansi().size(), 95u);
  // Every printable ASCII character has a key; the shifted ones share their base's key.
  for (char c = 0x20; c <= 0x7E; ++c) EXPECT_TRUE(ScreenKeys::ansi().contains(std::string(1, c))) << c;
  struct Case {
    const char* ch;
    uint16_t code;
    bool shift;
  };
  // Code 0 belongs to the letter a, so a zero code must not be read as a missing key.
  const Case cases[] = {{"a", 0, false},  {"A", 0, true},   {"z", 6, false}, {"6", 22, false},  {"^", 22, true},
                        {"\"", 39, true}, {"'", 39, false}, {"|", 42, true}, {"\\", 42, false}, {"~", 50, true},
                        {"`", 50, false}, {" ", 49, false}, {"?", 44, true}, {"_", 27, true},   {")", 29, true}};
  for (const auto& c : cases) EXPECT_EQ(ScreenKeys::ansi().at(c.ch), (ScreenKeyEntry{c.code, c.shift})) << c.ch;
}

TEST(ScreenKeys, KnownAndPrintable) {
  for (const char* k : {"return", "forwarddelete", "f12", "a", "R", " ", "~", "space"})
    EXPECT_TRUE(ScreenKeys::known(k)) << k;
  // Names are matched by exact case, so F5 fails where f12 passes. An e with a combining accent
  // looks like one character but is two scalars, and 0x7F lies just past the printable range.
  for (const char* k : {"Return", "F5", "\xC3\xA9", "", "ab", "e\xCC\x81", "\t", "\x7F", "fn"})
    EXPECT_FALSE(ScreenKeys::known(k)) << k;
  EXPECT_EQ(ScreenKeys::printable("?"), '?');
  EXPECT_EQ(ScreenKeys::printable("a\xCC\x81"), std::nullopt);  // two scalars
}

TEST(ScreenKeys, Strokes) {
  struct Case {
    const char* key;
    std::vector<std::string> mods;
    std::optional<ScreenKeyStroke> expected;
  };
  // Requested modifiers are sorted and stripped of duplicates, and an unknown one such as fn is
  // dropped without refusing the stroke. For "?" with alt, cmd, alt, the character adds Shift,
  // giving keys 55, 56 and 58. An unknown key gives no stroke at all.
  const Case cases[] = {
      {"return", {}, ScreenKeyStroke{36, 0, {}}},
      {"A", {}, ScreenKeyStroke{0, shift, {56}}},
      {"A", {"cmd"}, ScreenKeyStroke{0, command | shift, {55, 56}}},
      {"?", {"alt", "cmd", "alt"}, ScreenKeyStroke{44, command | shift | alternate, {55, 56, 58}}},
      {"tab", {"fn", "ctrl"}, ScreenKeyStroke{48, control, {59}}},
      {"tab",
       {"shift", "ctrl", "alt", "cmd"},
       ScreenKeyStroke{48, command | shift | alternate | control, {55, 56, 58, 59}}},
      {" ", {}, ScreenKeyStroke{49, 0, {}}},
      {"space", {}, ScreenKeyStroke{49, 0, {}}},
      {"a", {"shift"}, ScreenKeyStroke{0, shift, {56}}},
      {"Return", {}, std::nullopt},
      {"F5", {}, std::nullopt},
      {"\xC3\xA9", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"ab", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenKeys::stroke(c.key, c.mods), c.expected) << c.key;
}

TEST(ScreenKeys, LayoutMapComesFirst) {
  ScreenKeyLayout german{{"z", {16, false}}, {"/", {26, true}}, {"\xC3\xB6", {41, false}}};
  // The built-in table has z at 6, so 16 shows that the layout was used.
  EXPECT_EQ(ScreenKeys::stroke("z", {}, &german), (ScreenKeyStroke{16, 0, {}}));
  EXPECT_EQ(ScreenKeys::stroke("x", {}, &german), (ScreenKeyStroke{7, 0, {}}));  // falls back to ANSI
  // The layout marks this character as shifted, so key 56 joins the requested 55.
  EXPECT_EQ(ScreenKeys::stroke("/", {"cmd"}, &german), (ScreenKeyStroke{26, command | shift, {55, 56}}));
}

}  // namespace
}  // namespace qv
