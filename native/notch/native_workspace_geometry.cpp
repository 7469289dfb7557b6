/*
 * Maps a presentation to one of three outline builders and gives it a size. Peek, compact and
 * toast use fixed sizes below the band; only expanded reads `desired`.
 */
#include "native/notch/native_workspace_geometry.h"

#include <algorithm>
#include <cmath>

namespace qv::NativeWorkspaceGeometry {

namespace {
double clampTo(double v, double lower, double upper) { return std::min(upper, std::max(lower, v)); }
}  // namespace

NotchSilhouette silhouette(const NotchMetrics& metrics, NativeWorkspacePresentation presentation, double wing,
                           Size desired) {
  switch (presentation) {
    case NativeWorkspacePresentation::hidden:
    case NativeWorkspacePresentation::idle:
      return NotchGeometry::closed(metrics, wing);
    case NativeWorkspacePresentation::peek:
    case NativeWorkspacePresentation::compact:
      return NotchGeometry::flush(metrics, Size{440, metrics.band + 445});
    case NativeWorkspacePresentation::toast:
      return NotchGeometry::flush(metrics, Size{440, metrics.band + 150});
    case NativeWorkspacePresentation::expanded:
      break;
  }
  // Finiteness is tested first because `clampTo` turns NaN into the lower bound, which would give
  // 700 instead of the default 875.
  double w = std::isfinite(desired.width) ? clampTo(desired.width, 700, 1400) : 875;
  double h = std::isfinite(desired.height) ? clampTo(desired.height, 430, 1000) : 559;
  return NotchGeometry::sheet(metrics, Size{w, h});
}

std::optional<Size> validSize(double width, double height) {
  // Tested before clamping, so 200 × 300 grows to 700 × 430 while 0 × 300 is refused.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
  return Size{clampTo(width, 700, 1400), clampTo(height, 430, 1000)};
}

}  // namespace qv::NativeWorkspaceGeometry
