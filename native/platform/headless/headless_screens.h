#pragma once
// Screens kept in memory: tests attach displays and move the pointer.

#include <mutex>

#include "native/platform/screens.h"

namespace qv {

class HeadlessScreens final : public Screens {
 public:
  // One 1440 x 900 display without a camera housing and a 24-point menu bar.
  HeadlessScreens();

  std::vector<ScreenInfo> screens() const override;
  std::optional<ScreenInfo> mainScreen() const override;
  Point pointerLocation() const override;
  double statusBarThickness() const override;

  void setScreens(std::vector<ScreenInfo> screens);
  // Index into the list of the main screen; out of range means the primary one.
  void setMainIndex(size_t index);
  void setPointer(Point p);
  void setStatusBarThickness(double thickness);

  static ScreenInfo plainDisplay(DisplayID id, Rect frame, double menuBar = 24);
  // A 1512 x 982 built-in display at `x` with a camera housing 188 points wide and 32 deep.
  static ScreenInfo notchedDisplay(DisplayID id, double x = 0);

 private:
  mutable std::mutex mutex_;
  std::vector<ScreenInfo> screens_;
  size_t mainIndex_ = 0;
  Point pointer_;
  double statusBarThickness_ = 24;
};

}  // namespace qv
