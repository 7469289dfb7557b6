#pragma once
// One shareable display, and the pure geometry of phone pointers, pill frames and the
// capture size. Global display coordinates: points, origin at the top-left corner of the
// primary display, y growing downwards.

#include <cstdint>
#include <string>

#include "native/base/json_fwd.h"
#include "native/platform/geometry.h"

namespace qv {

struct ScreenDisplay {
  uint32_t id = 0;
  std::string name;  // already cleaned by whoever listed the display
  Rect bounds;       // global display coordinates, points
  double scale = 1;  // pixels per point
  bool main = false;

  // The id as decimal text: the display's id on the wire and in the sharing page.
  std::string idText() const;
  // {"id", "name" (first 64 characters), "w", "h" (rounded points), "scale", "main"}.
  Json json() const;

  friend bool operator==(const ScreenDisplay&, const ScreenDisplay&) = default;
};

struct ScreenCaptureSize {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const ScreenCaptureSize&, const ScreenCaptureSize&) = default;
};

namespace ScreenGeometry {

// A normalised phone coordinate (0 left or top, 1 right or bottom) as a global point on
// the display; 1 lands on the last point inside, never on the neighbouring display.
Point point(double x, double y, const Rect& bounds);
// A bottom-left-origin screen rectangle in global display coordinates.
Rect globalRect(const Rect& appKit, double primaryHeight);
// Pixel size of the capture and the stream: even, at least 2, at most maxWidth wide.
ScreenCaptureSize captureSize(const Rect& bounds, double scale, int64_t maxWidth);
// Rounded (halves away from zero), lowest bit cleared, at least 2.
int64_t even(double v);

}  // namespace ScreenGeometry

// Rounds halves away from zero and converts, clamping to the int64 range; not-a-number
// gives 0. The range is checked before the conversion, which would otherwise be undefined.
int64_t roundedInt64(double v);

}  // namespace qv
