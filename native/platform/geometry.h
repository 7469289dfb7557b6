#pragma once
// Point, size and rectangle values shared by every platform area. Screen coordinates have
// their origin at the bottom-left of the primary screen with y growing upwards, unless a
// caller says otherwise; a Rect is its origin (the minimum corner) and its size.

#include <algorithm>
#include <cmath>

namespace qv {

struct Point {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  constexpr Rect() = default;
  constexpr Rect(Point o, Size s) : origin(o), size(s) {}
  constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  double x() const { return origin.x; }
  double y() const { return origin.y; }
  double width() const { return size.width; }
  double height() const { return size.height; }

  // Edges hold for a negative size too, as the minimum and maximum of the two corners.
  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double midX() const { return (minX() + maxX()) / 2; }
  double midY() const { return (minY() + maxY()) / 2; }

  // Empty: no area (zero or negative width or height, or not a number).
  bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }

  // The same rectangle with a non-negative size.
  Rect standardized() const { return Rect(minX(), minY(), maxX() - minX(), maxY() - minY()); }

  // Half-open on the maximum edges, so adjacent rectangles never both hold a point.
  bool contains(Point p) const { return !isEmpty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  bool contains(const Rect& r) const {
    return !isEmpty() && !r.isEmpty() && r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() &&
           r.maxY() <= maxY();
  }
  bool intersects(const Rect& r) const {
    return !isEmpty() && !r.isEmpty() && r.minX() < maxX() && minX() < r.maxX() && r.minY() < maxY() &&
           minY() < r.maxY();
  }
  // The common part, or an empty rectangle at the origin when there is none.
  Rect intersection(const Rect& r) const {
    if (!intersects(r)) return Rect();
    double x0 = std::max(minX(), r.minX()), y0 = std::max(minY(), r.minY());
    double x1 = std::min(maxX(), r.maxX()), y1 = std::min(maxY(), r.maxY());
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
  // The smallest rectangle holding both; an empty side is ignored.
  Rect unionWith(const Rect& r) const {
    if (isEmpty()) return r.standardized();
    if (r.isEmpty()) return standardized();
    double x0 = std::min(minX(), r.minX()), y0 = std::min(minY(), r.minY());
    double x1 = std::max(maxX(), r.maxX()), y1 = std::max(maxY(), r.maxY());
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
  // Moves every edge inwards by dx and dy (outwards when negative).
  Rect insetBy(double dx, double dy) const {
    Rect s = standardized();
    return Rect(s.origin.x + dx, s.origin.y + dy, s.size.width - 2 * dx, s.size.height - 2 * dy);
  }
  Rect offsetBy(double dx, double dy) const { return Rect(origin.x + dx, origin.y + dy, size.width, size.height); }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace qv
