/*
 * Keeps a list of displays, a main-screen index, a pointer position and a status bar thickness in
 * memory behind one mutex. Setters replace a value whole and readers get copies, so a list already
 * handed out does not change later. The static builders only fill in a ScreenInfo, which counts
 * once it is passed to setScreens.
 */
#include "native/platform/headless/headless_screens.h"

namespace qv {

HeadlessScreens::HeadlessScreens() { screens_.push_back(plainDisplay(1, Rect(0, 0, 1440, 900))); }

ScreenInfo HeadlessScreens::plainDisplay(DisplayID id, Rect frame, double menuBar) {
  ScreenInfo s;
  s.displayID = id;
  s.localizedName = "Display " + std::to_string(id);
  s.frame = frame;
  // The y axis points up, so the menu bar comes off the height while the origin stays: a 900-high
  // frame with a bar of 24 leaves 0 to 876.
  s.visibleFrame = Rect(frame.minX(), frame.minY(), frame.width(), frame.height() - menuBar);
  return s;
}

ScreenInfo HeadlessScreens::notchedDisplay(DisplayID id, double x) {
  ScreenInfo s;
  s.displayID = id;
  s.localizedName = "Built-in";
  s.frame = Rect(x, 0, 1512, 982);
  s.visibleFrame = Rect(x, 0, 1512, 950);
  s.safeAreaTop = 32;
  // The two areas flank the housing: 662 + 188 + 662 = 1512 across, and 950 + 32 = 982 reaches the
  // top of the frame.
  s.auxiliaryTopLeftArea = Rect(x, 950, 662, 32);
  s.auxiliaryTopRightArea = Rect(x + 850, 950, 662, 32);
  s.backingScale = 2;
  return s;
}

std::vector<ScreenInfo> HeadlessScreens::screens() const {
  std::lock_guard lock(mutex_);
  return screens_;
}

std::optional<ScreenInfo> HeadlessScreens::mainScreen() const {
  std::lock_guard lock(mutex_);
  if (screens_.empty()) return std::nullopt;
  // setScreens leaves the index alone, so a shorter list can put it out of range; the first screen
  // then answers.
  return mainIndex_ < screens_.size() ? screens_[mainIndex_] : screens_.front();
}

Point HeadlessScreens::pointerLocation() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

double HeadlessScreens::statusBarThickness() const {
  std::lock_guard lock(mutex_);
  return statusBarThickness_;
}

void HeadlessScreens::setScreens(std::vector<ScreenInfo> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
}

void HeadlessScreens::setMainIndex(size_t index) {
  std::lock_guard lock(mutex_);
  mainIndex_ = index;
}

void HeadlessScreens::setPointer(Point p) {
  std::lock_guard lock(mutex_);
  pointer_ = p;
}

void HeadlessScreens::setStatusBarThickness(double thickness) {
  std::lock_guard lock(mutex_);
  statusBarThickness_ = thickness;
}

}  // namespace qv
