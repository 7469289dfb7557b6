#pragma once
// Captures answered from images the test (or the program) sets per display; a display
// without an image is captured as a plain grey picture. Calls are recorded.

#include <map>
#include <mutex>
#include <optional>

#include "native/platform/headless/headless_screens.h"
#include "native/platform/screen_capture.h"

namespace qv {

class HeadlessScreenCapture final : public ScreenCapture {
 public:
  // The displays offered are those of `screens` that have a display id.
  explicit HeadlessScreenCapture(const Screens& screens) : screens_(screens) {}

  void shareableContent(std::function<void(ShareableContentResult)> done) override;
  using ScreenCapture::captureDisplay;
  void captureDisplay(DisplayID display, const std::vector<int64_t>& excludedWindows, int width, int height,
                      bool showsCursor, std::function<void(CaptureResult)> done) override;
  void captureWindow(uint32_t windowID, int width, int height, bool showsCursor,
                     std::function<void(CaptureResult)> done) override;
  // While set, content and captures answer later: held until releaseHeld() runs them.
  void setHoldAnswers(bool hold);
  void releaseHeld();

  // The image a display captures, returned as it is whatever size is asked.
  void setImage(DisplayID display, RgbaImage image);
  // The image every window capture returns, as it is whatever size is asked; unset, a grey
  // picture of the asked size.
  void setWindowImage(std::optional<RgbaImage> image);
  // The on-screen windows the content lists.
  void setWindows(std::vector<ShareableWindow> windows);
  // Makes the next calls fail with this description; empty clears it.
  void failContent(std::string error);
  void failCapture(std::string error);

  struct Request {
    DisplayID display = 0;  // 0 for a window capture
    uint32_t window = 0;
    int width = 0;
    int height = 0;
    bool showsCursor = false;
    std::vector<int64_t> excludedWindows;
  };
  std::vector<Request> requests() const;

 private:
  const Screens& screens_;
  mutable std::mutex mutex_;
  std::map<DisplayID, RgbaImage> images_;
  std::optional<RgbaImage> windowImage_;
  std::vector<ShareableWindow> windows_;
  std::string contentError_;
  std::string captureError_;
  std::vector<Request> requests_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace qv
