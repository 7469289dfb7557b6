#include "native/companion/tovik_stroke.h"

#include <cmath>

namespace qv {

void TovikStroke::add(Point point) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return;
  if (!points.empty()) {
    double d = std::hypot(point.x - points.back().x, point.y - points.back().y);
    if (d < minStep) return;
    travelled += d;
  }
  if (points.size() < maxPoints) points.push_back(point);
}

std::vector<Point> TovikStroke::topLeft(double primaryHeight) const {
  std::vector<Point> out;
  if (!visible()) return out;
  out.reserve(points.size());
  for (Point p : points) out.push_back({p.x, primaryHeight - p.y});
  return out;
}

void TovikStrokeView::draw(Canvas& canvas) {
  needsDisplay_ = false;
  Panel* panel = window();
  if (points_.size() < 2 || !panel) return;
  Point origin = panel->frame().origin;
  Path path;
  path.moveTo({points_[0].x - origin.x, points_[0].y - origin.y});
  for (size_t i = 1; i < points_.size(); ++i) path.lineTo({points_[i].x - origin.x, points_[i].y - origin.y});
  canvas.setLineCap(LineCap::round);
  canvas.setLineJoin(LineJoin::round);
  canvas.setStrokeColor(Color::black(0.3));
  canvas.setLineWidth(7);
  canvas.stroke(path);
  canvas.setStrokeColor(color_);
  canvas.setLineWidth(4);
  canvas.stroke(path);
}

Canvas TovikStrokeView::render(double scale) {
  Canvas canvas(frame().size, scale);
  draw(canvas);
  return canvas;
}

void TovikStrokeOverlay::show(const TovikStroke& stroke, Color color) {
  if (!stroke.visible()) {
    hide();
    return;
  }
  std::vector<ScreenInfo> screens = screens_ ? screens_->screens() : std::vector<ScreenInfo>{};
  bool stale = panels_.size() != screens.size();
  for (size_t i = 0; !stale && i < panels_.size(); ++i) stale = panels_[i]->frame() != screens[i].frame;
  if (stale) rebuild(screens);
  for (const auto& panel : panels_) {
    auto* view = dynamic_cast<TovikStrokeView*>(panel->contentView());
    if (!view) continue;
    view->setColor(color);
    view->setPoints(stroke.points);
    if (!panel->isVisible()) panel->orderFrontRegardless();
  }
}

void TovikStrokeOverlay::hide() {
  for (const auto& panel : panels_) {
    if (auto* view = dynamic_cast<TovikStrokeView*>(panel->contentView())) view->setPoints({});
    panel->orderOut();
  }
}

std::vector<uint32_t> TovikStrokeOverlay::windowIDs() const {
  std::vector<uint32_t> ids;
  for (const auto& panel : panels_)
    if (panel->windowNumber() > 0) ids.push_back(static_cast<uint32_t>(panel->windowNumber()));
  return ids;
}

void TovikStrokeOverlay::rebuild(const std::vector<ScreenInfo>& screens) {
  for (const auto& panel : panels_) panel->orderOut();
  panels_.clear();
  for (const ScreenInfo& screen : screens) {
    auto panel = windows_.makePanel(screen.frame, PanelStyle{true, true, false});
    panel->setLevel(level);
    panel->setOpaque(false);
    panel->setClearBackground(true);
    panel->setHasShadow(false);
    panel->setIgnoresMouseEvents(true);
    panel->setHidesOnDeactivate(false);
    panel->setCollectionBehavior(CollectionBehavior{true, true, true, true});
    panel->setFrame(screen.frame, false);
    panel->setContentView(std::make_shared<TovikStrokeView>(Rect(0, 0, screen.frame.width(), screen.frame.height())));
    panels_.push_back(std::move(panel));
  }
}

}  // namespace qv
