/*
 * Looks up a display in a fresh screens() list, the first match winning.
 */
#include "native/platform/screens.h"

namespace qv {

std::optional<ScreenInfo> Screens::screenContaining(Point p) const {
  for (auto& s : screens())
    if (s.frame.contains(p)) return s;
  return std::nullopt;
}

// A screen without a displayID matches no id, not even 0.
std::optional<ScreenInfo> Screens::screenWithID(DisplayID id) const {
  for (auto& s : screens())
    if (s.displayID == id) return s;
  return std::nullopt;
}

}  // namespace qv
