#pragma once
// The sound output: mono 16-bit samples queued for playback. Callable from any thread.

#include <cstdint>
#include <vector>

namespace qv {

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Queues samples at `sampleRate` after what is already queued.
  virtual void play(std::vector<int16_t> samples, int sampleRate) = 0;
  // Drops what is queued and falls silent at once.
  virtual void stop() = 0;
};

}  // namespace qv
