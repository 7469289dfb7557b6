#pragma once
// The pointer path recorded while the talk keys are held, and the click-through panels, one
// per screen, that draw it over everything.

#include <memory>
#include <vector>

#include "native/platform/canvas.h"
#include "native/platform/screens.h"
#include "native/platform/windows.h"

namespace qv {

struct TovikStroke {
  static constexpr size_t maxPoints = 4000;
  static constexpr double minStep = 2.0;
  static constexpr double minTravel = 12.0;

  std::vector<Point> points;
  double travelled = 0;

  // Ignores non-finite points and steps under 2 pt; beyond the cap the step still counts.
  void add(Point point);
  void reset() {
    points.clear();
    travelled = 0;
  }
  // Under 12 pt of movement counts as no stroke.
  bool visible() const { return travelled >= minTravel; }
  // The points with y measured downwards from the primary display's top; empty when not visible.
  std::vector<Point> topLeft(double primaryHeight) const;

  friend bool operator==(const TovikStroke&, const TovikStroke&) = default;
};

class TovikStrokeView final : public View {
 public:
  explicit TovikStrokeView(Rect frame = {}) : View(frame) {}

  const std::vector<Point>& points() const { return points_; }
  void setPoints(std::vector<Point> points) {
    points_ = std::move(points);
    needsDisplay_ = true;
  }
  Color color() const { return color_; }
  void setColor(Color color) {
    color_ = color;
    needsDisplay_ = true;
  }
  bool needsDisplay() const { return needsDisplay_; }
  // The stroke in panel coordinates: a shadow pass, then the colour pass; the path stays open.
  void draw(Canvas& canvas);
  Canvas render(double scale = 1);

 private:
  std::vector<Point> points_;
  Color color_ = Color::white();
  bool needsDisplay_ = true;
};

class TovikStrokeOverlay {
 public:
  // Main-menu level + 2, one below the bubble.
  static constexpr int level = 24 + 2;

  TovikStrokeOverlay(WindowSystem& windows, Screens* screens) : windows_(windows), screens_(screens) {}

  void show(const TovikStroke& stroke, Color color);
  void hide();
  std::vector<uint32_t> windowIDs() const;

 private:
  friend struct TovikStrokeOverlayTestAccess;

  void rebuild(const std::vector<ScreenInfo>& screens);

  WindowSystem& windows_;
  Screens* screens_;
  std::vector<std::shared_ptr<Panel>> panels_;
};

}  // namespace qv
