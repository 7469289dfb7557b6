/*
 * Shows dwell progress as an arc in a small floating panel that follows the pointer. `update`
 * builds the panel and its view on first need, then reuses them, hiding the panel when progress is
 * out of range.
 */
#include "native/notch/notch_dwell_ring.h"

#include <algorithm>

namespace qv {

void NotchRingView::draw(Canvas& canvas) {
  Rect b = bounds();
  Point centre{b.midX(), b.midY()};
  // For the 24-point view the radius is 24 / 2 - 3 = 9, so the 4-wide track reaches 11 and stays
  // inside the edge.
  double r = std::min(b.width(), b.height()) / 2 - 3;
  Path track;
  track.addArc(centre, r, 0, 360, false);
  canvas.setStrokeColor(Color::black(0.35));
  canvas.setLineWidth(4);
  canvas.setLineCap(LineCap::butt);
  canvas.stroke(track);
  canvas.setStrokeColor(Color::white(0.85));
  canvas.setLineWidth(1);
  canvas.stroke(track);
  // From the top, growing clockwise.
  Path arc;
  // Angles fall as progress grows: 0.25 ends at 90 - 90 = 0 degrees, a quarter turn from the top.
  arc.addArc(centre, r, 90, 90 - progress_ * 360, true);
  canvas.setStrokeColor(color_);
  canvas.setLineWidth(3);
  canvas.setLineCap(LineCap::round);
  canvas.stroke(arc);
  needsDisplay_ = false;
}

NotchDwellRing::NotchDwellRing(WindowSystem& windows) : windows_(windows) {}

void NotchDwellRing::update(double progress, Point at, Color color) {
  // Written as a negated range so that NaN hides the ring as well.
  if (!(progress > 0.12 && progress < 1)) {
    if (panel_) panel_->orderOut();
    return;
  }
  if (!panel_) {
    panel_ = windows_.makePanel(Rect(0, 0, side, side), PanelStyle{true, true, false});
    panel_->setLevel(level);
    panel_->setOpaque(false);
    panel_->setClearBackground(true);
    panel_->setHasShadow(false);
    panel_->setIgnoresMouseEvents(true);
    panel_->setHidesOnDeactivate(false);
    panel_->setCollectionBehavior(CollectionBehavior{true, true, true, true});
    ring_ = std::make_shared<NotchRingView>(Rect(0, 0, side, side));
    panel_->setContentView(ring_);
  }
  ring_->setColor(color);
  ring_->setProgress(progress);
  panel_->setFrameOrigin(Point{at.x + 12, at.y - 34});
  panel_->orderFrontRegardless();
}

Canvas NotchDwellRing::render(double scale) const {
  Canvas canvas(Size{side, side}, scale);
  // Until the first visible `update` there is no view, and the canvas is returned undrawn.
  if (ring_) ring_->draw(canvas);
  return canvas;
}

}  // namespace qv
