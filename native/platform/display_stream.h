#pragma once
// A running stream of one display's pictures, the pointer drawn in and the application's
// own windows left out. Frames arrive on the queue the stream was opened with, one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/result.h"
#include "native/platform/screens.h"

namespace qv {

// One complete picture: BGRA, four bytes a pixel, rows `stride` bytes apart.
struct DisplayFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  const uint8_t* bgra = nullptr;  // valid only during the frame callback
};

struct DisplayStreamHandlers {
  std::function<void(const DisplayFrame&)> frame;  // complete frames only
  std::function<void()> stopped;                   // the stream ended by itself, not through stop()
};

class DisplayStream {
 public:
  virtual ~DisplayStream() = default;
  // Ends the stream for good; no callback runs once it returns.
  virtual void stop() = 0;
};

class DisplayStreams {
 public:
  virtual ~DisplayStreams() = default;
  // Opens a stream of `display` at width x height pixels, at most `fps` frames a second,
  // delivering its frames on `queue`. `started` runs once, on any thread: a success while
  // capturing, or why it could not start.
  using Started = Result<void, std::string>;
  virtual std::shared_ptr<DisplayStream> open(DisplayID display, int width, int height, int fps, Executor& queue,
                                              DisplayStreamHandlers handlers, std::function<void(Started)> started) = 0;
};

}  // namespace qv
