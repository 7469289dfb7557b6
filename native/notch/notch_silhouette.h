#pragma once
// One notch outline hanging from a display's top edge: its path, hit test, hover area and
// the description the hosted pages lay themselves out by. Global points, y upwards.

#include <optional>
#include <string_view>

#include "native/base/json_fwd.h"
#include "native/platform/canvas.h"
#include "native/platform/geometry.h"

namespace qv {

struct NotchSilhouette {
  enum class Kind { closed, flush, sheet };

  Kind kind = Kind::closed;
  double top = 0;    // y of the display's top edge
  double stemX = 0;  // centre of the part that hugs the camera housing
  double stemWidth = 0;
  double junction = 0;  // depth below top where the stem meets the body
  double bodyX = 0;     // centre of the body
  double width = 0;     // of the body
  double height = 0;    // total depth below top
  double ear = 0;       // flares at the stem's top corners
  double fillet = 0;    // concave corners where stem meets body
  double shoulder = 0;  // the body's upper outer corners
  double radius = 0;    // the body's lower corners
  double wing = 0;      // reach of a closed outline beyond the housing on each side
  bool hiddenAtRest = false;

  static std::string_view rawValue(Kind kind);
  static std::optional<Kind> kindFromRawValue(std::string_view raw);

  // The full depth of the outline, stem included.
  Rect body() const;
  // Where the pointer counts as hovering over the resting outline.
  Rect hoverRect() const;
  // The outline in a coordinate system whose origin is `origin` in global coordinates.
  Path path(Point origin = {}) const;
  // Whether the outline holds the point or a point `slop` away from it (never above top).
  bool contains(Point p, double slop = 2) const;
  Json payload() const;

  friend bool operator==(const NotchSilhouette&, const NotchSilhouette&) = default;
};

}  // namespace qv
