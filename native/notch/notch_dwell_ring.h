#pragma once
// The small ring beside the pointer that fills while the pointer dwells on a resting notch.

#include <memory>

#include "native/platform/canvas.h"
#include "native/platform/windows.h"

namespace qv {

class NotchRingView final : public View {
 public:
  explicit NotchRingView(Rect frame = {}) : View(frame) {}

  double progress() const { return progress_; }
  void setProgress(double p) {
    progress_ = p;
    needsDisplay_ = true;
  }
  Color color() const { return color_; }
  void setColor(Color c) {
    color_ = c;
    needsDisplay_ = true;
  }
  bool needsDisplay() const { return needsDisplay_; }
  // Draws the track and the arc into the view's bounds on the canvas.
  void draw(Canvas& canvas);

 private:
  double progress_ = 0;
  Color color_ = Color::systemBlue();
  bool needsDisplay_ = true;
};

class NotchDwellRing {
 public:
  static constexpr double side = 24;
  // Above the menu bar: the main-menu level + 4.
  static constexpr int level = 24 + 4;

  explicit NotchDwellRing(WindowSystem& windows);

  // Shows the ring strictly between 0.12 and 1, right of and below the pointer (global
  // coordinates, y upwards); hides it otherwise.
  void update(double progress, Point at, Color color);

  Panel* panel() const { return panel_.get(); }
  NotchRingView* ring() const { return ring_.get(); }
  // The panel's content as the display pass draws it, at the given pixels per point.
  Canvas render(double scale = 2) const;

 private:
  WindowSystem& windows_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<NotchRingView> ring_;
};

}  // namespace qv
