#include "native/voice/realtime_voice_capture_buffer.h"

namespace qv {

namespace {
// One second of audio up front, so the first holds rarely grow the store on the audio thread.
constexpr size_t initialCapacity = 48'000;
}  // namespace

RealtimeVoiceCaptureBuffer::RealtimeVoiceCaptureBuffer() { bytes_.reserve(initialCapacity); }

bool RealtimeVoiceCaptureBuffer::append(std::span<const uint8_t> data) {
  std::lock_guard guard(lock_);
  if (!accepting_ || overflow_) return false;
  if (data.size() > maximumBufferedBytes - bytes_.size()) {
    overflow_ = true;
    accepting_ = false;
    return false;
  }
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  count_ += static_cast<int64_t>(data.size());
  return true;
}

void RealtimeVoiceCaptureBuffer::close() {
  std::lock_guard guard(lock_);
  accepting_ = false;
}

void RealtimeVoiceCaptureBuffer::reopen() {
  std::lock_guard guard(lock_);
  if (!overflow_) accepting_ = true;
}

Bytes RealtimeVoiceCaptureBuffer::drain() {
  std::lock_guard guard(lock_);
  Bytes out(bytes_.begin(), bytes_.end());
  bytes_.clear();  // keeps the capacity
  return out;
}

int64_t RealtimeVoiceCaptureBuffer::totalBytes() const {
  std::lock_guard guard(lock_);
  return count_;
}

bool RealtimeVoiceCaptureBuffer::overflowed() const {
  std::lock_guard guard(lock_);
  return overflow_;
}

}  // namespace qv
