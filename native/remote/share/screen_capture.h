#pragma once
// One display captured to JPEG frames for the sharing page: a platform display stream at
// the given pixel size and at most 30 frames a second, each complete frame delivered and
// encoded at quality 72 on the capture's own serial queue ("com.quorvel.screen-capture"),
// away from the main thread, and put into the frame store. One instance serves one run; a
// stopped capture never starts again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/base/asio_executor.h"
#include "native/base/executor.h"
#include "native/platform/display_stream.h"

namespace qv::share {

class ScreenFrameStore;

// BGRA pictures to baseline JPEG with one reused TurboJPEG compressor. Not thread-safe.
class ScreenJpegEncoder {
 public:
  static constexpr int quality = 72;
  ScreenJpegEncoder();
  ~ScreenJpegEncoder();
  ScreenJpegEncoder(const ScreenJpegEncoder&) = delete;
  ScreenJpegEncoder& operator=(const ScreenJpegEncoder&) = delete;
  // Nothing when the picture is unusable or encoding fails.
  std::optional<std::string> encode(const DisplayFrame& frame);

 private:
  void* tj_ = nullptr;
};

class ScreenCapture : public std::enable_shared_from_this<ScreenCapture> {
 public:
  static constexpr const char* queueLabel = "com.quorvel.screen-capture";
  // Frames arrive and are encoded on `queue`; without one, on a serial queue of its own,
  // whose thread failing to start fails start() with the reason.
  ScreenCapture(std::shared_ptr<ScreenFrameStore> frames, DisplayStreams* streams, Executor& main,
                Executor* queue = nullptr);
  ~ScreenCapture();

  // Called on whatever thread the stream ends on, when it ends by itself.
  std::function<void()> onStopped;

  // `completion` runs once on main: a success while capturing, or why not (any failure, or
  // stop() came first).
  using Started = DisplayStreams::Started;
  void start(DisplayID display, int width, int height, std::function<void(Started)> completion);
  void stop();

 private:
  std::shared_ptr<ScreenFrameStore> frames_;
  DisplayStreams* streams_;
  Executor& main_;
  Result<std::unique_ptr<SerialQueue>, std::string> ownQueue_;
  Executor* queue_;  // none when the own queue could not start
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DisplayStream> stream_;
  bool started_ = false;
};

}  // namespace qv::share
