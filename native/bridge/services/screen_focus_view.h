#pragma once
// Fills one region-selection overlay: the user circles a region or clicks a point; Escape
// cancels. Points are in the view's coordinates (origin bottom-left) and may lie beyond its
// edges when the drag leaves them.

#include <functional>
#include <vector>

#include "native/platform/canvas.h"
#include "native/platform/windows.h"

namespace qv {

class ScreenFocusView final : public View {
 public:
  static constexpr int kEscapeKeyCode = 53;
  static constexpr const char* kHint = "Circle or point \u00b7 Esc to cancel";

  explicit ScreenFocusView(Rect frame) : View(frame) {}

  std::vector<Point> points;
  std::function<void(std::vector<Point>)> finish;
  std::function<void()> cancel;

  bool acceptsFirstMouse() const override { return true; }
  bool acceptsFirstResponder() const override { return true; }
  std::optional<Cursor> cursorRect() const override { return Cursor::arrow; }
  void mouseDown(const MouseEvent& e) override { points = {e.locationInWindow}; }
  void mouseDragged(const MouseEvent& e) override { points.push_back(e.locationInWindow); }
  void mouseUp(const MouseEvent& e) override;
  void keyDown(int keyCode) override;

  void draw(Canvas& canvas) const;
  Canvas render() const;
};

}  // namespace qv
