#pragma once
// The facts of one display's top edge that notch outlines are built from.

#include <optional>

#include "native/platform/geometry.h"
#include "native/platform/screens.h"

namespace qv {

struct NotchMetrics {
  Rect frame;
  Rect visible;
  bool hasNotch = false;
  // The camera housing's width, or the width standing in for it on a display without one.
  double notchWidth = 0;
  // Height of the band the menu bar or the housing takes at the top; at least 24.
  double band = 0;
  // The menu bar reserves space (the visible area ends at least a point below the top).
  bool menuBarReserved = false;

  NotchMetrics() = default;
  NotchMetrics(Rect frame, Rect visible, double safeTop, std::optional<Rect> auxiliaryLeft,
               std::optional<Rect> auxiliaryRight);
  explicit NotchMetrics(const ScreenInfo& screen);

  friend bool operator==(const NotchMetrics&, const NotchMetrics&) = default;
};

}  // namespace qv
