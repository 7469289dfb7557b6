/*
 * Gathers the pointer's path in `points` and hands it to `finish` on release, or calls `cancel` on
 * Escape; draw paints the path so far and the hint over a faint tint.
 */
#include "native/bridge/services/screen_focus_view.h"

namespace qv {

void ScreenFocusView::mouseUp(const MouseEvent& e) {
  // A click without a drag thus leaves two points, the press and the release.
  points.push_back(e.locationInWindow);
  // The callback may close the overlay that holds this view.
  if (auto f = finish) f(points);
}

void ScreenFocusView::keyDown(int keyCode) {
  if (keyCode != kEscapeKeyCode) return;
  // Calling a local copy keeps the function object alive even if the call destroys this view.
  if (auto c = cancel) c();
}

void ScreenFocusView::draw(Canvas& canvas) const {
  Rect b = bounds();
  Path all;
  all.addRect(b);
  canvas.setFillColor(Color::black(0.08));
  canvas.fill(all);
  if (!points.empty()) {
    Path stroke;
    stroke.moveTo(points.front());
    for (size_t i = 1; i < points.size(); ++i) stroke.lineTo(points[i]);
    canvas.setStrokeColor(Color::systemBlue());
    canvas.setLineWidth(4);
    canvas.setLineCap(LineCap::round);
    canvas.setLineJoin(LineJoin::round);
    canvas.stroke(stroke);
  }
  // Leaves 18 points each side of the text: a 200-point hint makes a 236-point pill, at x 382 in a
  // 1000-point view.
  double textWidth = canvas.textWidth(kHint, 14, FontWeight::medium);
  double width = textWidth + 36;
  Rect pillRect((b.width() - width) / 2, 40, width, 38);
  Path pill;
  pill.addRoundedRect(pillRect, 19, 19);
  canvas.setFillColor(Color::black(0.75));
  canvas.fill(pill);
  canvas.drawText(kHint, Point{pillRect.minX() + 18, pillRect.minY() + 14}, 14, FontWeight::medium, Color::white());
}

Canvas ScreenFocusView::render() const {
  Canvas canvas(bounds().size);
  draw(canvas);
  return canvas;
}

}  // namespace qv
