#pragma once
// Synthetic pointer and keyboard events, and the service that posts them either to one
// process or to the whole system. Numbers are those of the system's event services.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <variant>

#include "native/platform/geometry.h"

namespace qv {

enum class SyntheticEventType : uint32_t {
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

enum class SyntheticMouseButton : uint32_t { left = 0, right = 1, center = 2 };

// Modifier flags carried by key events.
using SyntheticEventFlags = uint64_t;
namespace SyntheticFlag {
inline constexpr SyntheticEventFlags shift = 0x20000;
inline constexpr SyntheticEventFlags control = 0x40000;
inline constexpr SyntheticEventFlags alternate = 0x80000;
inline constexpr SyntheticEventFlags command = 0x100000;
}  // namespace SyntheticFlag

// One synthetic event to post.
struct SyntheticEvent {
  struct Mouse {
    SyntheticEventType type;
    Point position;  // global display coordinates, origin at the top left of the main display
    SyntheticMouseButton button;
    int64_t clicks;  // click number for presses and releases, 1 for drags, 0 for moves
    friend bool operator==(const Mouse&, const Mouse&) = default;
  };
  struct Scroll {
    Point position;
    int32_t dx;  // pixels, second wheel
    int32_t dy;  // pixels, first wheel
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    uint16_t keyCode;
    bool down;
    SyntheticEventFlags flags;  // exactly these modifiers, whatever is held
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Key code 0 carrying a Unicode string, typed as one unit: a key-down, or the key-up that
  // follows it carrying the same string.
  struct Text {
    std::string text;  // UTF-8
    bool down = true;
    friend bool operator==(const Text&, const Text&) = default;
  };
  using Value = std::variant<Mouse, Scroll, Key, Text>;

  Value value;

  static SyntheticEvent mouse(SyntheticEventType type, Point p, SyntheticMouseButton button, int64_t clicks) {
    return {Mouse{type, p, button, clicks}};
  }
  static SyntheticEvent scroll(Point p, int32_t dx, int32_t dy) { return {Scroll{p, dx, dy}}; }
  static SyntheticEvent key(uint16_t keyCode, bool down, SyntheticEventFlags flags) {
    return {Key{keyCode, down, flags}};
  }
  static SyntheticEvent text(std::string t, bool down = true) { return {Text{std::move(t), down}}; }

  friend bool operator==(const SyntheticEvent&, const SyntheticEvent&) = default;
};

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // Posts to one process only. False when the event could not be made or posted; callers
  // that follow the system's rule skip such an event and go on.
  virtual bool postToProcess(pid_t pid, const SyntheticEvent& event) = 0;
  // Posts at the system's input tap, as if from the hardware.
  virtual bool postToSystem(const SyntheticEvent& event) = 0;
};

}  // namespace qv
