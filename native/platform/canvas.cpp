/*
 * Records outlines as lists of drawing elements and rasterises them into a cairo bitmap. Building
 * a path only appends elements and tracks the current point. Hit testing flattens those elements
 * into straight edges and sums winding numbers without cairo, while filling and stroking replay
 * them into the canvas's cairo context. That context carries a transform with y upwards, set once
 * at construction, and drawing that changes it does so between a save and a restore. Pixels are
 * held premultiplied, so images are premultiplied on the way in and divided back on the way out.
 */
#include "native/platform/canvas.h"

#include <cairo.h>

#include <cmath>
#include <numbers>
#include <utility>

namespace qv {

namespace {

constexpr double kDegrees = std::numbers::pi / 180;

Point lerp(Point a, Point b, double t) { return Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }
double distance(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Segments enough that a curve's flattening stays within a few hundredths of a point.
int segmentsFor(double controlPolygonLength) {
  // A NaN or infinite length must not reach the cast to int, which would be undefined.
  if (!std::isfinite(controlPolygonLength)) return 1;
  // About one segment per point of length: 0.5 gives 4, 100 gives 100 and 1000 is capped at 256,
  // which bounds the cost of a hit test.
  return std::clamp(static_cast<int>(std::ceil(controlPolygonLength)), 4, 256);
}

// Winding contribution of the edge a→b for a ray from p towards +x.
int crossing(Point a, Point b, Point p) {
  // Positive when p lies to the left of a→b. For a = (2,0), b = (2,4), p = (0,1) it is 0·1 −
  // (−2)·4 = 8, so this upward edge counts +1.
  double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
  // Each edge includes its lower end and excludes its upper one, so a ray through a vertex shared
  // by two rising edges counts it once, and horizontal edges count nothing.
  if (a.y <= p.y) {
    if (b.y > p.y && side > 0) return 1;
  } else if (b.y <= p.y && side < 0) {
    return -1;
  }
  return 0;
}

}  // namespace

void Path::moveTo(Point p) {
  elements_.push_back({Op::move, p, {}, {}});
  hasCurrent_ = true;
  current_ = subpathStart_ = p;
}

void Path::lineTo(Point p) {
  if (!hasCurrent_) moveTo(p);
  elements_.push_back({Op::line, p, {}, {}});
  current_ = p;
}

void Path::quadTo(Point control, Point end) {
  if (!hasCurrent_) moveTo(control);
  elements_.push_back({Op::quad, end, control, {}});
  current_ = end;
}

void Path::curveTo(Point control1, Point control2, Point end) {
  if (!hasCurrent_) moveTo(control1);
  elements_.push_back({Op::cubic, end, control1, control2});
  current_ = end;
}

void Path::closePath() {
  if (!hasCurrent_) return;
  elements_.push_back({Op::close, {}, {}, {}});
  // The current point returns to the subpath's start and stays set, so a following lineTo
  // continues from there without a new move.
  current_ = subpathStart_;
}

void Path::addRect(Rect r) {
  Rect s = r.standardized();
  // Corners run counter-clockwise, as in addRoundedRect, so nested rectangles add up under nonZero
  // (winding 2, filled) and cancel under evenOdd (a hole).
  moveTo({s.minX(), s.minY()});
  lineTo({s.maxX(), s.minY()});
  lineTo({s.maxX(), s.maxY()});
  lineTo({s.minX(), s.maxY()});
  closePath();
}

void Path::addRoundedRect(Rect r, double radiusX, double radiusY) {
  Rect s = r.standardized();
  // Each radius is limited to half its side so opposite corners cannot overlap: a 100 × 20
  // rectangle with radii of 15 gets rx = 15 and ry = 10.
  double rx = std::clamp(radiusX, 0.0, s.width() / 2), ry = std::clamp(radiusY, 0.0, s.height() / 2);
  if (rx <= 0 || ry <= 0) return addRect(s);
  constexpr double k = 0.5522847498307936;  // cubic handle length of a quarter circle
  double x0 = s.minX(), x1 = s.maxX(), y0 = s.minY(), y1 = s.maxY();
  moveTo({x0 + rx, y0});
  lineTo({x1 - rx, y0});
  // Each corner's handles run along the adjoining sides for k times the radius, so the curve meets
  // both sides without a kink.
  curveTo({x1 - rx + k * rx, y0}, {x1, y0 + ry - k * ry}, {x1, y0 + ry});
  lineTo({x1, y1 - ry});
  curveTo({x1, y1 - ry + k * ry}, {x1 - rx + k * rx, y1}, {x1 - rx, y1});
  lineTo({x0 + rx, y1});
  curveTo({x0 + rx - k * rx, y1}, {x0, y1 - ry + k * ry}, {x0, y1 - ry});
  lineTo({x0, y0 + ry});
  curveTo({x0, y0 + ry - k * ry}, {x0 + rx - k * rx, y0}, {x0 + rx, y0});
  closePath();
}

void Path::addOval(Rect r) {
  Rect s = r.standardized();
  // With radii of half the sides, the straight parts shrink to zero length and four quarter curves
  // remain. A rectangle with no width or height falls back to addRect.
  addRoundedRect(s, s.width() / 2, s.height() / 2);
}

void Path::addArc(Point c, double radius, double startDegrees, double endDegrees, bool clockwise) {
  if (!std::isfinite(radius) || !std::isfinite(startDegrees) || !std::isfinite(endDegrees)) return;
  double a0 = startDegrees * kDegrees, a1 = endDegrees * kDegrees;
  // Sweep in the requested direction, at most one full turn.
  double sweep = a1 - a0;
  constexpr double turn = 2 * std::numbers::pi;
  if (clockwise) {
    // Whole turns are subtracted until the sweep is no longer positive: 0° to 90° clockwise
    // becomes 90 − 360 = −270°. The next line cuts −450° to −360°.
    if (sweep > 0) sweep -= std::ceil(sweep / turn) * turn;
    sweep = std::max(sweep, -turn);
  } else {
    // The mirror case: 90° to 0° counter-clockwise becomes −90 + 360 = 270°.
    if (sweep < 0) sweep += std::ceil(-sweep / turn) * turn;
    sweep = std::min(sweep, turn);
  }
  auto at = [&](double a) { return Point{c.x + radius * std::cos(a), c.y + radius * std::sin(a)}; };
  Point start = at(a0);
  if (hasCurrent_) {
    lineTo(start);
  } else {
    moveTo(start);
  }
  // One cubic covers at most a quarter turn, so 180° takes two. The small subtraction keeps
  // rounding noise from adding a piece, and the minimum of one avoids dividing by zero when the
  // sweep is zero.
  int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / (std::numbers::pi / 2) - 1e-9)));
  double step = sweep / pieces;
  // Handle length for a unit radius; a 90° step gives about 0.5523, the constant used in
  // addRoundedRect. A clockwise step makes it negative, which turns the handles round without a
  // separate case.
  double k = 4.0 / 3.0 * std::tan(step / 4);
  for (int i = 0; i < pieces; ++i) {
    double s = a0 + step * i, e = s + step;
    Point p0 = at(s), p3 = at(e);
    // The tangent at angle a is (−sin a, cos a): p1 goes forward along it from the piece's start
    // and p2 goes back along it from the end.
    Point p1{p0.x - k * radius * std::sin(s), p0.y + k * radius * std::cos(s)};
    Point p2{p3.x + k * radius * std::sin(e), p3.y - k * radius * std::cos(e)};
    curveTo(p1, p2, p3);
  }
}

bool Path::contains(Point p, FillRule rule) const {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  int winding = 0;
  Point start, cur;
  bool open = false;
  // Counts the edge from the current point and then advances, so edges must be fed in outline
  // order.
  auto edge = [&](Point to) {
    winding += crossing(cur, to, p);
    cur = to;
  };
  for (const auto& e : elements_) {
    switch (e.op) {
      case Op::move:
        // A move ends the previous subpath, whose missing last side is added here; without it the
        // winding sum would be wrong.
        if (open) edge(start);
        start = cur = e.to;
        open = true;
        break;
      case Op::line:
        edge(e.to);
        break;
      case Op::quad: {
        Point p0 = cur;
        int n = segmentsFor(distance(p0, e.control1) + distance(e.control1, e.to));
        for (int i = 1; i <= n; ++i) {
          double t = static_cast<double>(i) / n;
          // Repeated interpolation gives the curve's point at t. p0 was saved beforehand because
          // edge() moves cur on every pass.
          edge(lerp(lerp(p0, e.control1, t), lerp(e.control1, e.to, t), t));
        }
        break;
      }
      case Op::cubic: {
        Point p0 = cur;
        int n = segmentsFor(distance(p0, e.control1) + distance(e.control1, e.control2) + distance(e.control2, e.to));
        for (int i = 1; i <= n; ++i) {
          double t = static_cast<double>(i) / n;
          Point a = lerp(p0, e.control1, t), b = lerp(e.control1, e.control2, t), c = lerp(e.control2, e.to, t);
          edge(lerp(lerp(a, b, t), lerp(b, c, t), t));
        }
        break;
      }
      case Op::close:
        if (open) edge(start);
        open = false;
        break;
    }
  }
  if (open) edge(start);
  // The remainder of a negative odd winding is −1, so the test is against 0 and not for equality
  // with 1.
  return rule == FillRule::nonZero ? winding != 0 : (winding % 2) != 0;
}

Rect Path::controlPointBounds() const {
  bool any = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  auto add = [&](Point q) {
    // The first point seeds the bounds; starting from zeros would wrongly pull in the origin. A
    // path without points gives a zero rectangle.
    if (!any) {
      x0 = x1 = q.x;
      y0 = y1 = q.y;
      any = true;
      return;
    }
    x0 = std::min(x0, q.x);
    x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y);
    y1 = std::max(y1, q.y);
  };
  for (const auto& e : elements_) {
    // A close element holds only default points, which must not count.
    if (e.op == Op::close) continue;
    add(e.to);
    // Control points may lie outside the curve, so the result can be larger than the outline: a
    // quad from (0,0) to (10,0) with control (5,10) rises to 5 but reports a height of 10.
    if (e.op == Op::quad || e.op == Op::cubic) add(e.control1);
    if (e.op == Op::cubic) add(e.control2);
  }
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Canvas::Canvas(Size size, double scale) : size_(size), scale_(scale > 0 && std::isfinite(scale) ? scale : 1) {
  auto pixels = [&](double v) {
    double n = std::isfinite(v) ? std::ceil(v * scale_) : 1;
    // Clamping before the cast keeps it in int range and limits each side to 8192 pixels. A length
    // of 10.2 at scale 2 gives 21.
    return static_cast<int>(std::clamp(n, 1.0, 8192.0));
  };
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels(size.width), pixels(size.height));
  cr_ = cairo_create(surface_);
  // Points with y upwards onto pixel rows from the top.
  cairo_translate(cr_, 0, cairo_image_surface_get_height(surface_));
  // The translation comes first so that it counts in whole pixels. With 20 rows at scale 2, y = 0
  // maps to the bottom edge, row 20, and y = 10 to row 0.
  cairo_scale(cr_, scale_, -scale_);
}

Canvas::~Canvas() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
}

// The source is left with null handles, so its destructor releases nothing, its drawing calls
// return early and its pixel size reads as 0.
Canvas::Canvas(Canvas&& o) noexcept
    : size_(o.size_),
      scale_(o.scale_),
      surface_(std::exchange(o.surface_, nullptr)),
      cr_(std::exchange(o.cr_, nullptr)),
      fill_(o.fill_),
      stroke_(o.stroke_),
      lineWidth_(o.lineWidth_),
      cap_(o.cap_),
      join_(o.join_) {}

Canvas& Canvas::operator=(Canvas&& o) noexcept {
  // Without this check, assigning a canvas to itself would destroy the handles it is about to
  // take.
  if (this != &o) {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
    size_ = o.size_;
    scale_ = o.scale_;
    surface_ = std::exchange(o.surface_, nullptr);
    cr_ = std::exchange(o.cr_, nullptr);
    fill_ = o.fill_;
    stroke_ = o.stroke_;
    lineWidth_ = o.lineWidth_;
    cap_ = o.cap_;
    join_ = o.join_;
  }
  return *this;
}

int Canvas::pixelWidth() const { return surface_ ? cairo_image_surface_get_width(surface_) : 0; }
int Canvas::pixelHeight() const { return surface_ ? cairo_image_surface_get_height(surface_) : 0; }

void Canvas::clear(Color color) {
  if (!cr_) return;
  cairo_save(cr_);
  // The source operator overwrites pixels; with the default blending, a transparent colour would
  // change nothing. The save and restore keep it from affecting later drawing.
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr_, color.red, color.green, color.blue, color.alpha);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void Canvas::replay(const Path& path) {
  // Drops any path or current point left in the context, such as the one drawText leaves. Callers
  // check cr_ first and then consume the path with a fill or stroke.
  cairo_new_path(cr_);
  for (const auto& e : path.elements()) {
    switch (e.op) {
      case Path::Op::move:
        cairo_move_to(cr_, e.to.x, e.to.y);
        break;
      case Path::Op::line:
        cairo_line_to(cr_, e.to.x, e.to.y);
        break;
      case Path::Op::quad: {
        double x0 = 0, y0 = 0;
        // cairo has no quadratic curves, and the conversion needs the start point. From (0,0) with
        // control (3,3) to (6,0), the handles become (2,2) and (4,2).
        cairo_get_current_point(cr_, &x0, &y0);
        // The same curve as a cubic: handles two thirds of the way to the control point.
        cairo_curve_to(cr_, x0 + 2.0 / 3.0 * (e.control1.x - x0), y0 + 2.0 / 3.0 * (e.control1.y - y0),
                       e.to.x + 2.0 / 3.0 * (e.control1.x - e.to.x), e.to.y + 2.0 / 3.0 * (e.control1.y - e.to.y),
                       e.to.x, e.to.y);
        break;
      }
      case Path::Op::cubic:
        cairo_curve_to(cr_, e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.to.x, e.to.y);
        break;
      case Path::Op::close:
        cairo_close_path(cr_);
        break;
    }
  }
}

void Canvas::fill(const Path& path, FillRule rule) {
  if (!cr_) return;
  replay(path);
  cairo_set_fill_rule(cr_, rule == FillRule::nonZero ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  // The context has one source shared by fills and strokes, so each sets its own colour every
  // time.
  cairo_set_source_rgba(cr_, fill_.red, fill_.green, fill_.blue, fill_.alpha);
  cairo_fill(cr_);
}

void Canvas::stroke(const Path& path) {
  if (!cr_) return;
  replay(path);
  // The width goes through the canvas transform, so it is in points: 1 draws 2 pixels wide at
  // scale 2.
  cairo_set_line_width(cr_, lineWidth_);
  cairo_set_line_cap(cr_, cap_ == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                          : cap_ == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                    : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, join_ == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                           : join_ == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                      : CAIRO_LINE_JOIN_MITER);
  cairo_set_source_rgba(cr_, stroke_.red, stroke_.green, stroke_.blue, stroke_.alpha);
  cairo_stroke(cr_);
}

const uint8_t* Canvas::data() const {
  if (!surface_) return nullptr;
  // Pending drawing must reach memory before it is read directly. The pointer belongs to the
  // surface and ends with it.
  cairo_surface_flush(surface_);
  return cairo_image_surface_get_data(surface_);
}

int Canvas::stride() const { return surface_ ? cairo_image_surface_get_stride(surface_) : 0; }

Pixel Canvas::pixel(int column, int rowFromTop) const {
  if (!surface_ || column < 0 || rowFromTop < 0 || column >= pixelWidth() || rowFromTop >= pixelHeight()) return {};
  const uint8_t* row = data() + static_cast<size_t>(rowFromTop) * stride();
  uint32_t v = reinterpret_cast<const uint32_t*>(row)[column];
  uint8_t a = v >> 24;
  // Avoids a division by zero below.
  if (a == 0) return {};
  // Undoes the premultiplication, rounding to nearest: a stored 64 at alpha 128 gives (16320 + 64)
  // / 128 = 128.
  auto un = [a](uint32_t c) { return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
  return Pixel{un((v >> 16) & 0xff), un((v >> 8) & 0xff), un(v & 0xff), a};
}

Pixel Canvas::pixelAt(Point p) const {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
  double col = std::floor(p.x * scale_), rowFromBottom = std::floor(p.y * scale_);
  // Compared as doubles, so a huge coordinate is rejected before the cast to int.
  if (col < 0 || rowFromBottom < 0 || col >= pixelWidth() || rowFromBottom >= pixelHeight()) return {};
  // Canvas rows count from the bottom and pixel() from the top: at scale 2 with 20 rows, y = 0.5
  // is row 1 from below and so row 18.
  return pixel(static_cast<int>(col), pixelHeight() - 1 - static_cast<int>(rowFromBottom));
}

void Canvas::drawImage(const RgbaImage& image, Rect dest) {
  if (!cr_ || !image.valid() || dest.isEmpty()) return;
  cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS) {
    // cairo returns an error surface instead of null on failure, and it is released like any
    // other.
    cairo_surface_destroy(source);
    return;
  }
  cairo_surface_flush(source);
  uint8_t* out = cairo_image_surface_get_data(source);
  int outStride = cairo_image_surface_get_stride(source);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* in = image.pixels.data() + static_cast<size_t>(y) * image.width * 4;
    auto* row = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * outStride);
    for (int x = 0; x < image.width; ++x) {
      uint32_t r = in[x * 4], g = in[x * 4 + 1], b = in[x * 4 + 2], a = in[x * 4 + 3];
      // The format needs premultiplied channels: 200 at alpha 128 becomes 25727 / 255 = 100, while
      // alpha 255 leaves a channel unchanged.
      auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(r) << 16) | (pre(g) << 8) | pre(b);
    }
  }
  // Tells cairo that the pixels were written behind its back; it must come before the surface is
  // used as a source.
  cairo_surface_mark_dirty(source);
  cairo_save(cr_);
  // Rows of the image run top first; the canvas has y upwards.
  cairo_translate(cr_, dest.minX(), dest.maxY());
  // One unit is now one image pixel, with row 0 at the top edge of dest.
  cairo_scale(cr_, dest.width() / image.width, -dest.height() / image.height);
  cairo_set_source_surface(cr_, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_BEST);
  // Repeats the edge pixels outwards, so smoothing does not blend transparency into the image's
  // borders.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr_, 0, 0, image.width, image.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(source);
}

namespace {
cairo_font_weight_t cairoWeight(FontWeight weight) {
  return weight == FontWeight::semibold || weight == FontWeight::bold ? CAIRO_FONT_WEIGHT_BOLD
                                                                      : CAIRO_FONT_WEIGHT_NORMAL;
}
}  // namespace

void Canvas::drawText(const std::string& text, Point origin, double fontSize, FontWeight weight, Color color) {
  if (!cr_ || text.empty()) return;
  cairo_save(cr_);
  cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, cairoWeight(weight));
  // Glyphs are drawn upright in a y-down space anchored at the baseline.
  cairo_translate(cr_, origin.x, origin.y);
  // Undoes the canvas's upward y, without which the text would appear upside down.
  cairo_scale(cr_, 1, -1);
  cairo_set_font_size(cr_, fontSize);
  cairo_set_source_rgba(cr_, color.red, color.green, color.blue, color.alpha);
  cairo_move_to(cr_, 0, 0);
  cairo_show_text(cr_, text.c_str());
  cairo_restore(cr_);
}

double Canvas::textWidth(const std::string& text, double fontSize, FontWeight weight) const {
  if (!cr_ || text.empty()) return 0;
  cairo_save(cr_);
  // Measures without the canvas transform, so the width does not depend on the scale.
  cairo_identity_matrix(cr_);
  cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, cairoWeight(weight));
  cairo_set_font_size(cr_, fontSize);
  cairo_text_extents_t extents;
  cairo_text_extents(cr_, text.c_str(), &extents);
  cairo_restore(cr_);
  // The advance counts trailing spaces, which the inked width would miss.
  return extents.x_advance;
}

RgbaImage Canvas::image() const {
  RgbaImage out;
  out.width = pixelWidth();
  out.height = pixelHeight();
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      // Goes through pixel() for its division by alpha, top row first. A moved-from canvas gives
      // an empty image.
      Pixel p = pixel(x, y);
      uint8_t* o = out.pixels.data() + (static_cast<size_t>(y) * out.width + x) * 4;
      o[0] = p.red;
      o[1] = p.green;
      o[2] = p.blue;
      o[3] = p.alpha;
    }
  return out;
}

}  // namespace qv
