#pragma once
// Carries hold-to-talk audio from the capture tap's thread to the main thread. Appends only
// copy under the lock; past 1,000,000 held bytes it refuses and stays closed for good.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "native/base/codec.h"

namespace qv {

class RealtimeVoiceCaptureBuffer final {
 public:
  // About 20.8 s of 24 kHz 16-bit mono audio.
  static constexpr size_t maximumBufferedBytes = 1'000'000;

  RealtimeVoiceCaptureBuffer();
  RealtimeVoiceCaptureBuffer(const RealtimeVoiceCaptureBuffer&) = delete;
  RealtimeVoiceCaptureBuffer& operator=(const RealtimeVoiceCaptureBuffer&) = delete;

  // Safe on the audio thread. False when closed, overflowed, or when the data would not fit;
  // the last case overflows the buffer and keeps what it holds.
  bool append(std::span<const uint8_t> data);
  void close();
  // Accepts again unless it has overflowed.
  void reopen();
  // Everything held, in append order; the storage is kept for the next appends.
  Bytes drain();
  // Bytes taken since the buffer was made; draining does not lower it.
  int64_t totalBytes() const;
  bool overflowed() const;

 private:
  mutable std::mutex lock_;
  bool accepting_ = true;
  Bytes bytes_;
  int64_t count_ = 0;
  bool overflow_ = false;
};

}  // namespace qv
