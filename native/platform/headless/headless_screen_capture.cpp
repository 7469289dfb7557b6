/*
 * Answers screen capture calls from prepared windows, images and errors, and records what each
 * capture asked for. A prepared error comes first, then a prepared image, then a plain grey
 * picture of the asked size. The content list and window captures can be held back and let go
 * later by releaseHeld(). The mutex guards the prepared state and is released before a callback
 * runs, so a callback may call back into this object.
 */
#include "native/platform/headless/headless_screen_capture.h"

#include <cmath>

namespace qv {

namespace {

// A plain grey picture of the asked size; none for a size no capture could have.
std::optional<RgbaImage> greyPicture(int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height * 4, 0x80);
  // Alpha is each fourth byte, so a picture of 2 by 1 pixels gets 0xff at bytes 3 and 7 and stays
  // opaque.
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xff;
  return image;
}

}  // namespace

void HeadlessScreenCapture::shareableContent(std::function<void(ShareableContentResult)> done) {
  std::string error;
  ShareableContent content;
  {
    std::lock_guard lock(mutex_);
    error = contentError_;
    if (error.empty()) content.windows = windows_;
  }
  if (error.empty())
    for (const auto& s : screens_.screens()) {
      // A screen without a display ID could not be named in a capture request, so it is left out.
      if (!s.displayID) continue;
      content.displays.push_back({*s.displayID, static_cast<int>(std::lround(s.frame.width())),
                                  static_cast<int>(std::lround(s.frame.height())), s.frame});
    }
  ShareableContentResult result =
      error.empty() ? ShareableContentResult(std::move(content)) : ShareableContentResult(Failure{std::move(error)});
  // The result is complete before the hold is looked at, so a held answer shows the state at the
  // time of the call, not at its release.
  std::unique_lock lock(mutex_);
  if (hold_) {
    held_.push_back([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    return;
  }
  lock.unlock();
  done(std::move(result));
}

void HeadlessScreenCapture::captureDisplay(DisplayID display, const std::vector<int64_t>& excludedWindows, int width,
                                           int height, bool showsCursor, std::function<void(CaptureResult)> done) {
  CaptureResult result = [&]() -> CaptureResult {
    std::lock_guard lock(mutex_);
    // Recorded before the outcome is chosen, so failed captures show up in requests() too. The 0
    // stands in the window's place, as captureWindow() puts 0 in the display's.
    requests_.push_back({display, 0, width, height, showsCursor, excludedWindows});
    if (!captureError_.empty()) return Failure{captureError_};
    // A prepared image is returned at its own size, whatever width and height were asked for.
    if (auto it = images_.find(display); it != images_.end()) return it->second;
    if (auto grey = greyPicture(width, height)) return std::move(*grey);
    return Failure{std::string("The display could not be captured.")};
  }();
  done(std::move(result));
}

void HeadlessScreenCapture::captureWindow(uint32_t windowID, int width, int height, bool showsCursor,
                                          std::function<void(CaptureResult)> done) {
  auto answer = [&]() -> CaptureResult {
    if (!captureError_.empty()) return Failure{captureError_};
    if (windowImage_) return *windowImage_;
    if (auto grey = greyPicture(width, height)) return std::move(*grey);
    return Failure{std::string("The window could not be captured.")};
  };
  std::unique_lock lock(mutex_);
  requests_.push_back({0, windowID, width, height, showsCursor, {}});
  // The lambda reads guarded members without locking, so it has to be called while the lock is
  // held.
  CaptureResult result = answer();
  if (hold_) {
    held_.push_back([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    return;
  }
  lock.unlock();
  done(std::move(result));
}

void HeadlessScreenCapture::setWindows(std::vector<ShareableWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void HeadlessScreenCapture::setHoldAnswers(bool hold) {
  std::lock_guard lock(mutex_);
  // Turning the hold off affects later calls only; answers already held wait for releaseHeld().
  hold_ = hold;
}

void HeadlessScreenCapture::releaseHeld() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list first, so a callback that asks again under a hold is queued for
    // the next release and does not disturb this loop.
    held.swap(held_);
  }
  for (auto& f : held) f();
}

void HeadlessScreenCapture::setImage(DisplayID display, RgbaImage image) {
  std::lock_guard lock(mutex_);
  images_[display] = std::move(image);
}

void HeadlessScreenCapture::setWindowImage(std::optional<RgbaImage> image) {
  std::lock_guard lock(mutex_);
  windowImage_ = std::move(image);
}

void HeadlessScreenCapture::failContent(std::string error) {
  std::lock_guard lock(mutex_);
  // An empty text ends the failure, since shareableContent() takes empty to mean no error.
  contentError_ = std::move(error);
}

void HeadlessScreenCapture::failCapture(std::string error) {
  std::lock_guard lock(mutex_);
  captureError_ = std::move(error);
}

std::vector<HeadlessScreenCapture::Request> HeadlessScreenCapture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace qv
