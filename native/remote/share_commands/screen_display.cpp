/*
 * Converts between the coordinate systems of displays, phone pointers and captures, and describes
 * a display as JSON. Rectangles are standardized before use, so a negative width or height does no
 * harm. Sizes go through roundedInt64, which keeps the conversion to integers defined.
 */
#include "native/remote/share_commands/screen_display.h"

#include <algorithm>
#include <cmath>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv {

int64_t roundedInt64(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (r >= kLimit) return INT64_MAX;
  if (r < -kLimit) return INT64_MIN;
  return static_cast<int64_t>(r);
}

std::string ScreenDisplay::idText() const { return std::to_string(id); }

Json ScreenDisplay::json() const {
  Rect r = bounds.standardized();
  return Json{{"id", idText()},
              {"name", graphemePrefix(name, 64)},
              {"w", roundedInt64(r.width())},
              {"h", roundedInt64(r.height())},
              {"scale", scale},
              {"main", main}};
}

namespace ScreenGeometry {

Point point(double x, double y, const Rect& bounds) {
  double nx = std::min(std::max(x, 0.0), 1.0);
  double ny = std::min(std::max(y, 0.0), 1.0);
  Rect r = bounds.standardized();
  // Capped one point short of the far edge: on a display spanning 0 to 1440, x = 1 gives 1439.
  double px = std::min(r.minX() + nx * r.width(), r.maxX() - 1);
  double py = std::min(r.minY() + ny * r.height(), r.maxY() - 1);
  return {px, py};
}

Rect globalRect(const Rect& appKit, double primaryHeight) {
  Rect r = appKit.standardized();
  return Rect(r.minX(), primaryHeight - r.maxY(), r.width(), r.height());
}

int64_t even(double v) {
  int64_t i = roundedInt64(v);
  i &= ~int64_t{1};
  return std::max<int64_t>(i, 2);
}

ScreenCaptureSize captureSize(const Rect& bounds, double scale, int64_t maxWidth) {
  Rect r = bounds.standardized();
  double width = r.width(), height = r.height();
  // The negated comparisons also catch not-a-number, and a zero width never reaches the division
  // below.
  if (!(width > 0) || !(height > 0)) return {2, 2};
  // For 1440 by 900 points at scale 2 and maxWidth 1920, w is min(1920, 2880) = 1920 and the
  // height 1200.
  double w = std::min(static_cast<double>(maxWidth), width * std::max(scale, 1.0));
  return {even(w), even(w * height / width)};
}

}  // namespace ScreenGeometry

}  // namespace qv
