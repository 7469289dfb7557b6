// The input-message parser on arbitrary text, and the planner on whatever it accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/remote/share_commands/screen_input.h"
#include "native/remote/share_commands/screen_input_planner.h"

namespace {
// NaN fails both comparisons, so a coordinate that is not a number counts as out of range too.
bool unit(double v) { return v >= 0 && v <= 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto input = qv::ScreenInput::parse(text);
  if (!input) return 0;
  using I = qv::ScreenInput;
  std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The visitor reads x and y here, so it compiles only while each alternative other than
        // Text and Key has both members.
        if constexpr (!std::is_same_v<T, I::Text> && !std::is_same_v<T, I::Key>) {
          if (!unit(v.x) || !unit(v.y)) std::abort();
        }
        if constexpr (std::is_same_v<T, I::Scroll>) {
          if (!(v.dx >= -10000 && v.dx <= 10000 && v.dy >= -10000 && v.dy <= 10000)) std::abort();
        }
        if constexpr (std::is_same_v<T, I::Click>) {
          if (v.button < 0 || v.button > 1 || v.count < 1 || v.count > 3) std::abort();
        }
      },
      input->value);

  qv::ScreenInputPlanner planner(qv::Rect(-1440, 0, 1440, 900));
  // The bounds have a negative origin; the blocked strip covers x from -800 to -640 and y from 0
  // to 30, inside them.
  planner.blocked = {qv::Rect(-800, 0, 160, 30)};
  for (const auto& event : planner.plan(*input)) {
    if (auto* m = std::get_if<qv::ScreenSynth::Mouse>(&event.value)) {
      if (!planner.bounds.contains(m->position)) std::abort();
    }
  }
  // One message may leave something held; releaseAll has to empty the set whatever the plan did.
  planner.releaseAll();
  if (!planner.held.empty()) std::abort();
  return 0;
}
