#pragma once
// One pointer or keyboard message from the phone's "input" data channel, read strictly:
// anything that does not match the format exactly yields no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv {

// x and y are normalised to the shared display: 0 left or top, 1 right or bottom.
struct ScreenInput {
  struct Move {
    double x, y;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Down {
    double x, y;
    int64_t button;  // 0 left, 1 right, 2 middle
    friend bool operator==(const Down&, const Down&) = default;
  };
  struct Up {
    double x, y;
    int64_t button;
    friend bool operator==(const Up&, const Up&) = default;
  };
  struct Click {
    double x, y;
    int64_t button;  // 0 or 1
    int64_t count;   // 1 to 3
    friend bool operator==(const Click&, const Click&) = default;
  };
  struct Scroll {
    double x, y;
    double dx, dy;  // pixels, within -10000 to 10000
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Text {
    std::string text;  // 1 to 500 characters
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Key {
    std::string key;                     // a known key name or one printable character
    std::vector<std::string> modifiers;  // canonical order cmd, shift, alt, ctrl; no repeats
    friend bool operator==(const Key&, const Key&) = default;
  };
  using Value = std::variant<Move, Down, Up, Click, Scroll, Text, Key>;

  Value value;

  // Longest message text accepted, in UTF-8 bytes.
  static constexpr size_t maxMessageBytes = 4096;

  // A message's text: at most 4096 bytes of one JSON object.
  [[nodiscard]] static std::optional<ScreenInput> parse(std::string_view text);
  // An already decoded message.
  [[nodiscard]] static std::optional<ScreenInput> parseObject(const Json& object);

  friend bool operator==(const ScreenInput&, const ScreenInput&) = default;
};

}  // namespace qv
