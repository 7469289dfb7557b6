#include "native/platform/headless/headless_screen_capture.h"

#include <cmath>

namespace qv {

void HeadlessScreenCapture::shareableContent(std::function<void(ShareableContent)> done) {
  ShareableContent content;
  {
    std::lock_guard lock(mutex_);
    content.error = contentError_;
    if (content.error.empty()) content.windows = windows_;
  }
  if (content.error.empty())
    for (const auto& s : screens_.screens()) {
      if (!s.displayID) continue;
      content.displays.push_back({*s.displayID, static_cast<int>(std::lround(s.frame.width())),
                                  static_cast<int>(std::lround(s.frame.height())), s.frame});
    }
  std::unique_lock lock(mutex_);
  if (hold_) {
    held_.push_back([done = std::move(done), content = std::move(content)]() mutable { done(std::move(content)); });
    return;
  }
  lock.unlock();
  done(std::move(content));
}

void HeadlessScreenCapture::captureDisplay(DisplayID display, const std::vector<int64_t>& excludedWindows, int width,
                                           int height, bool showsCursor, std::function<void(CaptureResult)> done) {
  CaptureResult result;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({display, 0, width, height, showsCursor, excludedWindows});
    result.error = captureError_;
    if (result.error.empty()) {
      if (auto it = images_.find(display); it != images_.end()) {
        result.image = it->second;
      } else if (width > 0 && height > 0 && width <= 16384 && height <= 16384) {
        result.image.width = width;
        result.image.height = height;
        result.image.pixels.assign(static_cast<size_t>(width) * height * 4, 0x80);
        for (size_t i = 3; i < result.image.pixels.size(); i += 4) result.image.pixels[i] = 0xff;
      } else {
        result.error = "The display could not be captured.";
      }
    }
  }
  done(std::move(result));
}

void HeadlessScreenCapture::captureWindow(uint32_t windowID, int width, int height, bool showsCursor,
                                          std::function<void(CaptureResult)> done) {
  CaptureResult result;
  std::unique_lock lock(mutex_);
  requests_.push_back({0, windowID, width, height, showsCursor, {}});
  result.error = captureError_;
  if (result.error.empty()) {
    if (windowImage_) {
      result.image = *windowImage_;
    } else if (width > 0 && height > 0 && width <= 16384 && height <= 16384) {
      result.image.width = width;
      result.image.height = height;
      result.image.pixels.assign(static_cast<size_t>(width) * height * 4, 0x80);
      for (size_t i = 3; i < result.image.pixels.size(); i += 4) result.image.pixels[i] = 0xff;
    } else {
      result.error = "The window could not be captured.";
    }
  }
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
  hold_ = hold;
}

void HeadlessScreenCapture::releaseHeld() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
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
