#pragma once
// Vector paths and a bitmap to draw them into (cairo underneath). Coordinates are points
// with the origin at the bottom-left and y growing upwards, as in views; a canvas may have
// more pixels per point (its scale). Angles are degrees, counter-clockwise positive.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/platform/geometry.h"
#include "native/platform/rgba_image.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace qv {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  Color withAlpha(double a) const { return Color{red, green, blue, a}; }
  static Color black(double alpha = 1) { return Color{0, 0, 0, alpha}; }
  static Color white(double alpha = 1) { return Color{1, 1, 1, alpha}; }
  static Color clear() { return Color{0, 0, 0, 0}; }
  // The platform's standard blue accent.
  static Color systemBlue() { return Color{0, 122 / 255.0, 1, 1}; }

  friend bool operator==(const Color&, const Color&) = default;
};

// One pixel read back from a canvas, 8 bits per channel, not premultiplied.
struct Pixel {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;

  friend bool operator==(const Pixel&, const Pixel&) = default;
};

enum class FillRule { nonZero, evenOdd };
enum class LineCap { butt, round, square };
// cairo's own faces come in two weights: medium draws with the regular face and semibold
// with the bold one, the nearest each has.
enum class FontWeight { regular, medium, semibold, bold };
enum class LineJoin { miter, round, bevel };

// An immutable-once-built outline: subpaths of lines and Bezier curves. Arcs, rectangles and
// ovals are stored as lines and cubic curves.
class Path {
 public:
  enum class Op { move, line, quad, cubic, close };
  struct Element {
    Op op = Op::move;
    Point to;        // end point (unused by close)
    Point control1;  // quad: its control point; cubic: the first
    Point control2;  // cubic: the second

    friend bool operator==(const Element&, const Element&) = default;
  };

  void moveTo(Point p);
  // Without a current point these start a subpath at `p` (or the control point) first.
  void lineTo(Point p);
  void quadTo(Point control, Point end);
  void curveTo(Point control1, Point control2, Point end);
  void closePath();
  void addRect(Rect r);
  void addRoundedRect(Rect r, double radiusX, double radiusY);
  void addOval(Rect r);
  // Joins the current subpath to the arc's start with a line, or starts a subpath there.
  void addArc(Point center, double radius, double startDegrees, double endDegrees, bool clockwise);

  const std::vector<Element>& elements() const { return elements_; }
  bool isEmpty() const { return elements_.empty(); }
  // Whether the filled outline holds the point; every subpath counts as closed.
  bool contains(Point p, FillRule rule = FillRule::nonZero) const;
  // Bounds of every point and control point.
  Rect controlPointBounds() const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<Element> elements_;
  bool hasCurrent_ = false;
  Point current_;
  Point subpathStart_;
};

class Canvas {
 public:
  // A transparent bitmap of size × scale pixels (rounded up, at least one each way).
  explicit Canvas(Size size, double scale = 1);
  ~Canvas();
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  Size size() const { return size_; }
  double scale() const { return scale_; }
  int pixelWidth() const;
  int pixelHeight() const;

  // Replaces every pixel, alpha included.
  void clear(Color color = Color::clear());
  void setFillColor(Color c) { fill_ = c; }
  void setStrokeColor(Color c) { stroke_ = c; }
  void setLineWidth(double width) { lineWidth_ = width; }
  void setLineCap(LineCap cap) { cap_ = cap; }
  void setLineJoin(LineJoin join) { join_ = join; }
  void fill(const Path& path, FillRule rule = FillRule::nonZero);
  void stroke(const Path& path);

  // Draws the image scaled into `dest` with smooth (high quality) interpolation.
  void drawImage(const RgbaImage& image, Rect dest);
  // One line of text in the system sans-serif face, its baseline starting at `origin`.
  void drawText(const std::string& text, Point origin, double fontSize, FontWeight weight, Color color);
  void drawText(const std::string& text, Point origin, double fontSize, bool bold, Color color) {
    drawText(text, origin, fontSize, bold ? FontWeight::bold : FontWeight::regular, color);
  }
  // The advance width of that text in points.
  double textWidth(const std::string& text, double fontSize, FontWeight weight) const;
  double textWidth(const std::string& text, double fontSize, bool bold) const {
    return textWidth(text, fontSize, bold ? FontWeight::bold : FontWeight::regular);
  }
  // The pixels, unpremultiplied.
  RgbaImage image() const;

  // The pixel at a column and a row counted from the top; transparent black out of range.
  Pixel pixel(int column, int rowFromTop) const;
  // The pixel under a point in canvas coordinates (y upwards).
  Pixel pixelAt(Point p) const;
  // Premultiplied 32-bit native-endian ARGB rows, `stride` bytes apart, top row first.
  const uint8_t* data() const;
  int stride() const;

 private:
  void replay(const Path& path);

  Size size_;
  double scale_ = 1;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  Color fill_ = Color::black();
  Color stroke_ = Color::black();
  double lineWidth_ = 1;
  LineCap cap_ = LineCap::butt;
  LineJoin join_ = LineJoin::miter;
};

}  // namespace qv
