#pragma once
// Still captures of a display. Completions may run on any thread, before the call returns
// or later.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/base/result.h"
#include "native/platform/geometry.h"
#include "native/platform/rgba_image.h"
#include "native/platform/screens.h"

namespace qv {

struct ShareableDisplay {
  DisplayID displayID = 0;
  int width = 0;  // points
  int height = 0;
  Rect frame;
};

// An on-screen window that can be captured; frames in window-list coordinates (origin at
// the top left of the primary display, y downwards).
struct ShareableWindow {
  uint32_t windowID = 0;
  Rect frame;
  int layer = 0;
  std::optional<int> ownerPid;  // absent when no application owns the window
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  // On-screen windows, front to back, desktop elements left out.
  std::vector<ShareableWindow> windows;
};

// The content, or why it could not be gathered.
using ShareableContentResult = Result<ShareableContent, std::string>;
// The image, or why nothing was captured.
using CaptureResult = Result<RgbaImage, std::string>;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The displays that can be captured (desktop windows included, on-screen windows only).
  virtual void shareableContent(std::function<void(ShareableContentResult)> done) = 0;
  // One image of the display at width x height pixels, excluding no windows.
  void captureDisplay(DisplayID display, int width, int height, bool showsCursor,
                      std::function<void(CaptureResult)> done) {
    captureDisplay(display, {}, width, height, showsCursor, std::move(done));
  }
  // The same without the listed windows (window ids of the shareable content).
  virtual void captureDisplay(DisplayID display, const std::vector<int64_t>& excludedWindows, int width, int height,
                              bool showsCursor, std::function<void(CaptureResult)> done) = 0;
  // One image of a single window alone, whatever lies in front of it, at width x height pixels.
  virtual void captureWindow(uint32_t windowID, int width, int height, bool showsCursor,
                             std::function<void(CaptureResult)> done) = 0;
};

}  // namespace qv
