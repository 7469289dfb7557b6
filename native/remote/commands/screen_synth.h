#pragma once
// Synthetic pointer and keyboard events as plain values: what the input planner makes and
// the platform's event poster sends. Numbers are those of the system's event services.

#include <cstdint>
#include <string>
#include <variant>

#include "native/platform/geometry.h"

namespace qv {

enum class ScreenEventType : uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};

enum class ScreenMouseButton : uint32_t { left = 0, right = 1, center = 2 };

// Modifier flags carried by key events.
using ScreenEventFlags = uint64_t;
namespace ScreenFlag {
inline constexpr ScreenEventFlags shift = 0x20000;
inline constexpr ScreenEventFlags control = 0x40000;
inline constexpr ScreenEventFlags alternate = 0x80000;
inline constexpr ScreenEventFlags command = 0x100000;
}  // namespace ScreenFlag

// One synthetic event to post.
struct ScreenSynth {
  struct Mouse {
    ScreenEventType type;
    Point position;  // global display coordinates
    ScreenMouseButton button;
    int64_t clicks;  // click number for presses and releases, 1 for drags, 0 for moves
    friend bool operator==(const Mouse&, const Mouse&) = default;
  };
  struct Scroll {
    Point position;
    int32_t dx;  // pixels
    int32_t dy;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    uint16_t keyCode;
    bool down;
    ScreenEventFlags flags;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    std::string text;  // typed as one unit
    friend bool operator==(const Text&, const Text&) = default;
  };
  using Value = std::variant<Mouse, Scroll, Key, Text>;

  Value value;

  static ScreenSynth mouse(ScreenEventType type, Point p, ScreenMouseButton button, int64_t clicks) {
    return {Mouse{type, p, button, clicks}};
  }
  static ScreenSynth scroll(Point p, int32_t dx, int32_t dy) { return {Scroll{p, dx, dy}}; }
  static ScreenSynth key(uint16_t keyCode, bool down, ScreenEventFlags flags) { return {Key{keyCode, down, flags}}; }
  static ScreenSynth text(std::string t) { return {Text{std::move(t)}}; }

  friend bool operator==(const ScreenSynth&, const ScreenSynth&) = default;
};

}  // namespace qv
