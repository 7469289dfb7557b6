#pragma once
// Displays and the pointer. Frames are global screen coordinates with the origin at the
// bottom-left of the primary display and y growing upwards; the first screen of the list
// is the primary display.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/geometry.h"

namespace qv {

using DisplayID = uint32_t;

struct ScreenInfo {
  // The display's number; absent when the system's description of the screen lacks one.
  std::optional<DisplayID> displayID;
  std::string localizedName;
  Rect frame;
  // The frame less the menu bar and the Dock.
  Rect visibleFrame;
  double backingScale = 1;
  // Height the camera housing takes at the top; 0 on a display without one.
  double safeAreaTop = 0;
  // The unobscured strips left and right of the camera housing, when the display has one.
  std::optional<Rect> auxiliaryTopLeftArea;
  std::optional<Rect> auxiliaryTopRightArea;

  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Every display, the primary first; empty when none is attached.
  virtual std::vector<ScreenInfo> screens() const = 0;
  // The display that holds the key window or, failing that, the primary one.
  virtual std::optional<ScreenInfo> mainScreen() const = 0;
  // The pointer in global coordinates (y upwards).
  virtual Point pointerLocation() const = 0;
  // Height of the menu bar's status area.
  virtual double statusBarThickness() const = 0;

  // The display whose frame holds the point, if any.
  std::optional<ScreenInfo> screenContaining(Point p) const;
  std::optional<ScreenInfo> screenWithID(DisplayID id) const;
};

}  // namespace qv
