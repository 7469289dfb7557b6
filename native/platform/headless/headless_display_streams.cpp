/*
 * Serves display streams whose frames come from a painter callback instead of a real screen.
 * open() either posts a refusal or makes a Stream, which repeats a timer on the caller's frame
 * queue; a tick has the painter fill the stream's buffer and hands that buffer to the frame
 * handler. The owner keeps weak pointers only, so the caller's shared pointer decides how long a
 * stream lives. A stream calls back into its owner for the painter, so the owner has to outlive
 * any painting.
 */
#include "native/platform/headless/headless_display_streams.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace qv {

class HeadlessDisplayStreams::Stream final : public DisplayStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(HeadlessDisplayStreams& owner, DisplayID display, int width, int height, DisplayStreamHandlers handlers)
      : owner_(owner), display_(display), width_(width), height_(height), handlers_(std::move(handlers)) {}
  ~Stream() override { timer_.cancel(); }

  // Each paint holds the stream: the owner may drop it on another thread meanwhile.
  void begin(Executor& queue, int fps, double t0) {
    t0_ = t0;
    // The weak pointer keeps the timer from holding its own stream alive. weak_from_this() needs a
    // shared pointer to exist already, so this cannot move into the constructor. An fps of 0 or
    // less is treated as 1, which avoids dividing by zero.
    timer_ = queue.repeat(1.0 / std::max(fps, 1), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->paint();
    });
  }
  void paint() {
    std::lock_guard guard(paintLock_);
    if (stopped_) return;
    pixels_.assign(size_t(width_) * height_ * 4, 0);
    owner_.painter_(display_, clock_, width_, height_, pixels_.data());
    clock_ += 1.0 / 30;
    // The frame carries the address of this stream's own buffer, which the next paint overwrites.
    if (handlers_.frame) handlers_.frame({width_, height_, width_ * 4, pixels_.data()});
  }
  void end() {
    // The exchange lets one caller through: a second end(), or an end() after stop(), reports
    // nothing.
    if (stopped_.exchange(true)) return;
    timer_.cancel();
    if (handlers_.stopped) handlers_.stopped();
  }
  void stop() override {
    // Set before waiting for the lock, so a paint that gets the lock later returns without
    // delivering.
    stopped_ = true;
    timer_.cancel();
    // A paint under way on the queue finishes before this returns.
    std::lock_guard guard(paintLock_);
  }

 private:
  HeadlessDisplayStreams& owner_;
  DisplayID display_;
  int width_, height_;
  DisplayStreamHandlers handlers_;
  std::atomic<bool> stopped_{false};
  std::mutex paintLock_;  // a test's paintAll against the queue's
  TaskHandle timer_;
  double t0_ = 0;
  double clock_ = 0;
  std::vector<uint8_t> pixels_;
};

HeadlessDisplayStreams::HeadlessDisplayStreams(Executor& queue, Painter painter)
    : queue_(queue), painter_(std::move(painter)) {}

std::shared_ptr<DisplayStream> HeadlessDisplayStreams::open(DisplayID display, int width, int height, int fps,
                                                            Executor& frameQueue, DisplayStreamHandlers handlers,
                                                            std::function<void(Started)> started) {
  if (refused_.count(display) || width < 2 || height < 2) {
    const char* reason = refused_.count(display) ? "the display refused capture" : "the picture is too small";
    queue_.post([started, reason] { started(Failure{std::string(reason)}); });
    return nullptr;
  }
  auto stream = std::make_shared<Stream>(*this, display, width, height, std::move(handlers));
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    opened_.push_back({display, width, height, fps});
  }
  stream->begin(frameQueue, fps, 0);
  queue_.post([started] { started(Started{}); });
  return stream;
}

HeadlessDisplayStreams::Painter HeadlessDisplayStreams::movingMarker() {
  return [](DisplayID, double t, int width, int height, uint8_t* bgra) {
    for (int i = 0; i < width * height; ++i) {
      bgra[i * 4 + 0] = 40;
      bgra[i * 4 + 1] = 40;
      bgra[i * 4 + 2] = 40;
      bgra[i * 4 + 3] = 255;
    }
    int x0 = markerX(t, width);
    int y0 = height / 2 - markerSize / 2;
    for (int y = std::max(y0, 0); y < std::min(y0 + markerSize, height); ++y)
      for (int x = std::max(x0, 0); x < std::min(x0 + markerSize, width); ++x)
        std::fill_n(bgra + (size_t(y) * width + x) * 4, 3, uint8_t(255));
  };
}

int HeadlessDisplayStreams::markerX(double t, int width) {
  // With a width of 132 the square has 100 pixels to travel: t = 1 gives phase 0.25 and x = 25,
  // and t = 4 wraps back to 0.
  double phase = std::fmod(t, 4.0) / 4.0;
  return int(phase * (width - markerSize));
}

void HeadlessDisplayStreams::endAll() {
  // The streams are collected under mutex_ but ended after it is released, so a stopped handler
  // may call open() or openCount() without deadlocking.
  std::vector<std::shared_ptr<Stream>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : streams_)
      if (auto s = w.lock()) live.push_back(s);
  }
  for (auto& s : live) s->end();
}

void HeadlessDisplayStreams::paintAll() {
  std::vector<std::shared_ptr<Stream>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : streams_)
      if (auto s = w.lock()) live.push_back(s);
  }
  for (auto& s : live) s->paint();
}

size_t HeadlessDisplayStreams::openCount() const {
  std::lock_guard lock(mutex_);
  return size_t(std::count_if(streams_.begin(), streams_.end(), [](const auto& w) { return !w.expired(); }));
}

std::vector<HeadlessDisplayStreams::Opened> HeadlessDisplayStreams::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace qv
