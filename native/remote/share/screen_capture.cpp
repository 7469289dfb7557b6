/*
 * Turns a platform display stream into numbered JPEG frames in the frame store. Frames are encoded
 * on the capture queue, while start results are posted to the main executor. The stream's handlers
 * own no part of the capture: they share the atomic stop flag and reach the capture and the store
 * through weak pointers, so a late callback finds either the flag set or nothing to lock. A start
 * must come before any stop, since the flag is never cleared.
 */
#include "native/remote/share/screen_capture.h"

#include <turbojpeg.h>

#include "native/remote/share/screen_frame_store.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv::share {

ScreenJpegEncoder::ScreenJpegEncoder() : tj_(tjInitCompress()) {}

ScreenJpegEncoder::~ScreenJpegEncoder() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

// A row may be padded, so the stride can exceed width * 4 but not fall below it: a 100 pixel wide
// picture needs at least 400 bytes a row.
std::optional<std::string> ScreenJpegEncoder::encode(const DisplayFrame& frame) {
  if (!tj_ || !frame.bgra || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4)
    return std::nullopt;
  // Starting from null lets TurboJPEG allocate the output itself. That buffer has to go back
  // through tjFree, also after a failed compression, which is why the free below does not look at
  // rc.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(static_cast<tjhandle>(tj_), frame.bgra, frame.width, frame.stride, frame.height, TJPF_BGRA, &out,
                       &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::optional<std::string> result;
  if (rc == 0 && out && size > 0) result.emplace(reinterpret_cast<const char*>(out), size);
  if (out) tjFree(out);
  return result;
}

// queue_ is computed from ownQueue_, so ownQueue_ must stay declared before it. With a queue
// passed in, ownQueue_ holds a null pointer as a success; its error is therefore read only when
// its own start failed.
ScreenCapture::ScreenCapture(std::shared_ptr<ScreenFrameStore> frames, DisplayStreams* streams, Executor& main,
                             Executor* queue)
    : frames_(std::move(frames)),
      streams_(streams),
      main_(main),
      ownQueue_(queue ? Result<std::unique_ptr<SerialQueue>, std::string>(nullptr) : SerialQueue::start(queueLabel)),
      queue_(queue       ? queue
             : ownQueue_ ? &(*ownQueue_)->executor()
                         : nullptr) {}

// The stream stops first, then the queue its frames ran on.
ScreenCapture::~ScreenCapture() { stop(); }

void ScreenCapture::start(DisplayID display, int width, int height, std::function<void(Started)> completion) {
  auto stopped = stopped_;
  // Failures go through with their own reason. A success is checked again once it runs on main,
  // because stop() or destruction may have come between the stream opening and this task; it then
  // becomes "stopped".
  auto report = [main = &main_, weak = weak_from_this(), stopped, completion](Started started) {
    main->post([weak, stopped, completion, started = std::move(started)] {
      if (!started) return completion(started);
      if (stopped->load() || weak.expired()) return completion(Failure{std::string("stopped")});
      completion(Started{});
    });
  };
  if (stopped->load()) return report(Failure{std::string("stopped")});
  if (started_) return report(Failure{std::string("already started")});
  if (!streams_) return report(Failure{std::string("no display streams")});
  if (!queue_) return report(Failure{ownQueue_.error()});
  // Set only after the refusals above, and never reset, so a second start reports "already
  // started" even if the stream failed to open.
  started_ = true;
  // Used on the capture queue alone, one frame at a time.
  auto encoder = std::make_shared<ScreenJpegEncoder>();
  DisplayStreamHandlers handlers;
  std::weak_ptr<ScreenFrameStore> frames = frames_;
  handlers.frame = [stopped, encoder, frames](const DisplayFrame& frame) {
    if (stopped->load()) return;
    auto jpeg = encoder->encode(frame);
    if (!jpeg) return;
    if (auto store = frames.lock()) store->put(std::move(*jpeg));
  };
  std::weak_ptr<ScreenCapture> weak = weak_from_this();
  handlers.stopped = [weak, stopped] {
    if (stopped->load()) return;
    if (auto self = weak.lock())
      if (self->onStopped) self->onStopped();
  };
  stream_ = streams_->open(display, width, height, int(ScreenWire::maxFPS), *queue_, std::move(handlers), report);
}

// The flag goes up before the stream is told to stop, so frames still queued return early and
// onStopped stays quiet for a requested stop. A second call finds no stream and changes nothing.
void ScreenCapture::stop() {
  stopped_->store(true);
  if (stream_) stream_->stop();
  stream_.reset();
}

}  // namespace qv::share
