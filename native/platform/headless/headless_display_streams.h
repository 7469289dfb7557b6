#pragma once
// Display streams whose pictures are painted by the program or a test: each open stream
// paints a frame of the requested size every 1/fps seconds on the queue it was opened with.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "native/base/executor.h"
#include "native/platform/display_stream.h"

namespace qv {

class HeadlessDisplayStreams final : public DisplayStreams {
 public:
  // Paints one frame of `display` at time `t` (seconds since the stream opened) into a BGRA
  // buffer of width x height pixels, rows width*4 bytes apart.
  using Painter = std::function<void(DisplayID display, double t, int width, int height, uint8_t* bgra)>;

  // Start reports run on `queue`.
  explicit HeadlessDisplayStreams(Executor& queue, Painter painter = movingMarker());

  std::shared_ptr<DisplayStream> open(DisplayID display, int width, int height, int fps, Executor& frameQueue,
                                      DisplayStreamHandlers handlers, std::function<void(Started)> started) override;

  // A dark grey scene with a white 32-pixel square that crosses the picture once every
  // four seconds, left to right, at mid-height: markerX() says where it is at `t`.
  static Painter movingMarker();
  static int markerX(double t, int width);
  static constexpr int markerSize = 32;

  // Test hooks: displays that refuse to open; ends every open stream as if the system had.
  void refuse(DisplayID display) { refused_.insert(display); }
  void endAll();
  // Paints and delivers one frame on every open stream now, on the calling thread (for a
  // manual executor).
  void paintAll();
  size_t openCount() const;
  struct Opened {
    DisplayID display;
    int width, height, fps;
  };
  std::vector<Opened> opened() const;

 private:
  class Stream;
  Executor& queue_;
  Painter painter_;
  std::set<DisplayID> refused_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Stream>> streams_;
  std::vector<Opened> opened_;
};

}  // namespace qv
