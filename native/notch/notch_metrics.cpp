/*
 * Derives the top-edge facts of a display from its frames, safe area and the areas beside the
 * housing.
 */
#include "native/notch/notch_metrics.h"

#include <algorithm>

namespace qv {

NotchMetrics::NotchMetrics(Rect frame, Rect visible, double safeTop, std::optional<Rect> auxiliaryLeft,
                           std::optional<Rect> auxiliaryRight)
    : frame(frame), visible(visible) {
  hasNotch = safeTop > 0;
  notchWidth = hasNotch && auxiliaryLeft && auxiliaryRight
                   ? std::max(160.0, auxiliaryRight->minX() - auxiliaryLeft->maxX())
                   : 190.0;
  double reserved = frame.maxY() - visible.maxY();
  // With the frame's top at 1000, the visible top at 967 and a safe area of 32, reserved is 33 and
  // so is the band.
  band = std::max({24.0, reserved, safeTop});
  menuBarReserved = reserved >= 1;
}

NotchMetrics::NotchMetrics(const ScreenInfo& screen)
    : NotchMetrics(screen.frame, screen.visibleFrame, screen.safeAreaTop, screen.auxiliaryTopLeftArea,
                   screen.auxiliaryTopRightArea) {}

}  // namespace qv
