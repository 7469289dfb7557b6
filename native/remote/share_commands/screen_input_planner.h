#pragma once
// Turns one phone input into the ordered synthetic events to post, remembering the held
// buttons and the last pointer position between inputs of one session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/platform/geometry.h"
#include "native/remote/share_commands/screen_input.h"
#include "native/remote/share_commands/screen_keys.h"
#include "native/remote/share_commands/screen_synth.h"

namespace qv {

class ScreenInputPlanner {
 public:
  explicit ScreenInputPlanner(Rect bounds) : bounds(bounds) {}

  Rect bounds;                            // the shared display, global display coordinates
  std::vector<Rect> blocked;              // where presses are refused (the stop pills)
  std::optional<ScreenKeyLayout> layout;  // the Mac's keyboard layout, when known
  std::vector<int64_t> held;              // buttons held down, in order of pressing
  std::optional<Point> last;              // position of the last pointer event made

  // The events for one input in posting order; empty when it cannot be carried out.
  std::vector<ScreenSynth> plan(const ScreenInput& input);
  // A release for every held button; empties `held`.
  std::vector<ScreenSynth> releaseAll();
  bool onPill(Point p) const;

  // The text in pieces of at most `limit` UTF-16 units; a character is never split.
  static std::vector<std::string> chunks(std::string_view text, size_t limit = 20);

  static ScreenMouseButton button(int64_t b);
  static ScreenEventType downType(int64_t b);
  static ScreenEventType upType(int64_t b);
  static ScreenEventType dragType(int64_t b);
};

}  // namespace qv
