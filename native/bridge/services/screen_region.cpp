/*
 * Turns a stroke into an area of the captured image and draws the mark on a scaled copy. The
 * functions share no state, but must agree on the origin: strokes and regions count y up from the
 * bottom, while crops count pixel rows down from the top. A region therefore goes through cropRect
 * before it can index an image.
 */
#include "native/bridge/services/screen_region.h"

#include <algorithm>
#include <cmath>

#include "native/platform/canvas.h"

namespace qv::ScreenRegion {

Rect boundingBox(const std::vector<Point>& points) {
  if (points.empty()) return Rect();
  double x0 = points[0].x, x1 = points[0].x, y0 = points[0].y, y1 = points[0].y;
  for (const Point& p : points) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect region(const std::vector<Point>& points, Size screen) {
  Rect box = boundingBox(points);
  // Both sides must be short, so a long flat line keeps its own box. A click at (500, 400) becomes
  // 160 x 120 at (420, 340), then 192 x 152 at (404, 324) with the margin.
  if (box.width() < kClickSide && box.height() < kClickSide)
    box = Rect(box.midX() - kClickWidth / 2, box.midY() - kClickHeight / 2, kClickWidth, kClickHeight);
  box = box.insetBy(-kMargin, -kMargin);
  return box.intersection(Rect(0, 0, screen.width, screen.height));
}

Rect cropRect(Rect r, Size screen, int imageWidth, int imageHeight) {
  if (r.isEmpty() || !(screen.width > 0) || !(screen.height > 0)) return Rect();
  double sx = imageWidth / screen.width, sy = imageHeight / screen.height;
  // The region's top edge becomes the first row: on a screen 800 high with a 1600-row image, a
  // region from y 100 to 200 starts at row 1200.
  double x0 = r.minX() * sx, y0 = (screen.height - r.maxY()) * sy;
  double x1 = x0 + r.width() * sx, y1 = y0 + r.height() * sy;
  // Rounding outwards keeps partly covered pixels: 10.4 to 20.2 becomes 10 to 21. The far edges
  // were computed first, so flooring the start does not shift them.
  x0 = std::floor(x0);
  y0 = std::floor(y0);
  return Rect(x0, y0, std::ceil(x1) - x0, std::ceil(y1) - y0);
}

std::pair<int, int> outputSize(int w, int h) {
  if (w <= 0 || h <= 0) return {0, 0};
  // The cap of 1.0 prevents enlarging; 3600 x 2000 gets 0.5 and becomes 1800 x 1000.
  double s = std::min(1.0, static_cast<double>(kLongestSide) / std::max(w, h));
  return {static_cast<int>(w * s), static_cast<int>(h * s)};
}

bool drawsStroke(const std::vector<Point>& points) {
  Rect box = boundingBox(points);
  // Press and release alone, however far apart, are not a stroke, so markedImage draws an ellipse
  // for them.
  return points.size() > 2 && (box.width() > kClickSide || box.height() > kClickSide);
}

std::optional<RgbaImage> markedImage(const RgbaImage& captured, const std::vector<Point>& points, Size screen,
                                     int width, int height) {
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || !(screen.width > 0) || !(screen.height > 0))
    return std::nullopt;
  // The canvas's origin is at the bottom left, like the stroke points, so no flip is needed.
  Canvas canvas(Size{static_cast<double>(width), static_cast<double>(height)});
  canvas.clear(Color::black());
  canvas.drawImage(captured, Rect(0, 0, width, height));
  double kx = width / screen.width, ky = height / screen.height;
  canvas.setStrokeColor(Color::systemBlue());
  canvas.setLineWidth(4);
  canvas.setLineCap(LineCap::round);
  canvas.setLineJoin(LineJoin::round);
  Path mark;
  if (drawsStroke(points)) {
    mark.moveTo(Point{points[0].x * kx, points[0].y * ky});
    for (size_t i = 1; i < points.size(); ++i) mark.lineTo(Point{points[i].x * kx, points[i].y * ky});
  } else {
    Rect r = region(points, screen);
    mark.addOval(Rect(r.minX() * kx, r.minY() * ky, r.width() * kx, r.height() * ky));
  }
  canvas.stroke(mark);
  RgbaImage out = canvas.image();
  // Forces every alpha byte to opaque, whatever the drawing left there.
  for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

std::optional<RgbaImage> crop(const RgbaImage& image, Rect c) {
  if (!image.valid()) return std::nullopt;
  Rect inside = c.intersection(Rect(0, 0, image.width, image.height));
  if (inside.isEmpty()) return std::nullopt;
  int x0 = static_cast<int>(inside.minX()), y0 = static_cast<int>(inside.minY());
  int w = static_cast<int>(inside.width()), h = static_cast<int>(inside.height());
  RgbaImage out;
  out.width = w;
  out.height = h;
  // Widening before multiplying keeps the byte count out of int arithmetic.
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::copy_n(image.pixels.data() + ((static_cast<size_t>(y0) + y) * image.width + x0) * 4,
                static_cast<size_t>(w) * 4, out.pixels.data() + static_cast<size_t>(y) * w * 4);
  return out;
}

}  // namespace qv::ScreenRegion
