#pragma once
// The on-screen window list, front to back. Bounds are in window-list coordinates: origin
// at the top-left of the primary display, y growing downwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/geometry.h"

namespace qv {

struct WindowListEntry {
  int64_t number = 0;
  int32_t ownerPid = 0;
  std::string ownerName;
  int layer = 0;
  // Absent when the window's description lacks a complete X, Y, Width and Height.
  std::optional<Rect> bounds;
  double alpha = 1;

  friend bool operator==(const WindowListEntry&, const WindowListEntry&) = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Windows on screen, front to back; nothing when the list cannot be read.
  virtual std::optional<std::vector<WindowListEntry>> onScreenWindows(bool excludeDesktopElements) const = 0;
  // The layer that status-item windows sit in.
  virtual int statusWindowLevel() const = 0;
};

}  // namespace qv
