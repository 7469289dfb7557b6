/*
 * Turns one set of outline measures into a drawable path, a hit test, a hover rectangle and a JSON
 * description. The path is built from depths below the top edge and is also what contains() tests
 * against, so drawing and hit testing share the same clamped corners.
 */
#include "native/notch/notch_silhouette.h"

#include <algorithm>

#include "native/base/json.h"

namespace qv {

std::string_view NotchSilhouette::rawValue(Kind kind) {
  switch (kind) {
    case Kind::closed:
      return "closed";
    case Kind::flush:
      return "flush";
    case Kind::sheet:
      return "sheet";
  }
  return "closed";
}

std::optional<NotchSilhouette::Kind> NotchSilhouette::kindFromRawValue(std::string_view raw) {
  // Goes through rawValue(), so both directions use one set of names; an unknown name gives
  // nullopt.
  for (Kind k : {Kind::closed, Kind::flush, Kind::sheet})
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

Rect NotchSilhouette::body() const { return Rect(bodyX - width / 2, top - height, width, height); }

Rect NotchSilhouette::hoverRect() const {
  if (hiddenAtRest) return Rect();
  Rect b = body();
  // The thin bar of a display without a camera housing is hard to hit: give it depth.
  if (kind == Kind::closed && height < 10) return Rect(b.x() - 4, top - 10, b.width() + 8, 11);
  Rect base = b;
  // A sheet is hovered at its stem, not over its large body.
  if (kind == Kind::sheet) {
    double depth = std::max(junction, 1.0);
    base = Rect(stemX - stemWidth / 2, top - depth, stemWidth, depth);
  }
  // An ear of 10 widens a 200-point base to 224; the height gains a point at each end.
  double grow = ear + 2;
  double y = base.y() - 1;
  return Rect(base.x() - grow, y, base.width() + 2 * grow, (top + 1) - y);
}

Path NotchSilhouette::path(Point origin) const {
  auto X = [&](double v) { return v - origin.x; };
  auto Y = [&](double d) { return (top - origin.y) - d; };
  // Radii clamped so the outline never crosses itself.
  double e = std::max(0.0, ear);
  double h = std::max(height, 1.0);
  double j = std::min(std::max(junction, e), h);
  double half = width / 2;
  // The lower corners take their share of the depth first and the shoulders get what is left: with
  // h 32, j 10 and radius 20, a shoulder of 8 becomes 2.
  double r = std::max(0.0, std::min({radius, half, h - j}));
  double s = std::max(0.0, std::min({shoulder, h - j - r, half}));
  double f = std::max(0.0, std::min(fillet, j - e));
  double sL = X(stemX) - stemWidth / 2, sR = X(stemX) + stemWidth / 2;
  double bL = X(bodyX) - half, bR = X(bodyX) + half;

  Path p;
  // Runs from the left ear down the stem, around the body and up to the right ear; closing the
  // path draws the top edge.
  p.moveTo({sL - e, Y(0)});
  p.quadTo({sL, Y(0)}, {sL, Y(e)});
  p.lineTo({sL, Y(j - f)});
  p.quadTo({sL, Y(j)}, {sL - f, Y(j)});
  p.lineTo({bL + s, Y(j)});
  p.quadTo({bL, Y(j)}, {bL, Y(j + s)});
  p.lineTo({bL, Y(h - r)});
  p.quadTo({bL, Y(h)}, {bL + r, Y(h)});
  p.lineTo({bR - r, Y(h)});
  p.quadTo({bR, Y(h)}, {bR, Y(h - r)});
  p.lineTo({bR, Y(j + s)});
  p.quadTo({bR, Y(j)}, {bR - s, Y(j)});
  p.lineTo({sR + f, Y(j)});
  p.quadTo({sR, Y(j)}, {sR, Y(j - f)});
  p.lineTo({sR, Y(e)});
  p.quadTo({sR, Y(0)}, {sR + e, Y(0)});
  p.closePath();
  return p;
}

bool NotchSilhouette::contains(Point p, double slop) const {
  // Checked before the probes, because the one at p.y - slop could otherwise accept a point above
  // the display's top edge.
  if (p.y > top) return false;
  Path outline = path();
  const Point probes[] = {p, {p.x, p.y - slop}, {p.x - slop, p.y}, {p.x + slop, p.y}, {p.x, p.y + slop}};
  for (const Point& q : probes)
    if (outline.contains(q, FillRule::nonZero)) return true;
  return false;
}

Json NotchSilhouette::payload() const {
  return Json{{"shape", std::string(rawValue(kind))},
              {"width", width},
              {"height", height},
              {"wing", wing},
              {"ear", ear},
              {"stemWidth", stemWidth}};
}

}  // namespace qv
