#pragma once
// The audio engine as the voice engine uses it: a microphone input with a tap that
// delivers float samples at the device rate on an audio thread, and a player that
// schedules mono float buffers, tells when each was heard and reports its sample time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

struct AudioStreamFormat {
  double sampleRate = 0;
  int channels = 0;
};

class AudioPlayerNode {
 public:
  virtual ~AudioPlayerNode() = default;
  // Mono samples at the rate the player was attached with. `playedBack` runs on an audio
  // thread once the samples have been heard, or once stop() discarded them.
  virtual void scheduleBuffer(std::vector<float> samples, std::function<void()> playedBack) = 0;
  virtual void play() = 0;
  // Discards everything scheduled; the sample time starts again at the next play().
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
  // The player's own sample time at its last render; none while it cannot tell.
  virtual std::optional<int64_t> sampleTime() const = 0;
};

// Interleaved samples of `frames` frames in the input format.
using AudioTap = std::function<void(std::span<const float> samples, size_t frames)>;

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // Echo cancellation on the input; false when it cannot be switched on.
  virtual bool setVoiceProcessingEnabled(bool enabled) = 0;
  // The input's format on bus 0; a rate of 0 or no channels when there is no usable input.
  virtual AudioStreamFormat inputFormat() const = 0;
  // One tap on bus 0, asking for buffers of `frames` frames; the tap runs on an audio thread.
  virtual void installInputTap(size_t frames, AudioTap tap) = 0;
  virtual void removeInputTap() = 0;
  // A player connected to the main mixer, mono float at `sampleRate`.
  virtual std::shared_ptr<AudioPlayerNode> attachPlayer(double sampleRate) = 0;
  // Nothing on success, else the failure's description.
  virtual std::optional<std::string> start() = 0;
  virtual void stop() = 0;
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
};

}  // namespace qv
