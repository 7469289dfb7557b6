#pragma once
// The headless audio engine: no device. Tests feed microphone samples, which reach every
// started engine's tap in buffers of the frame count it asked for, and render the player,
// which hands out what it had scheduled, advances its sample time and reports each buffer
// played back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/platform/audio.h"

namespace qv {

class HeadlessAudioPlayer final : public AudioPlayerNode {
 public:
  void scheduleBuffer(std::vector<float> samples, std::function<void()> playedBack) override;
  void play() override;
  void stop() override;
  bool isPlaying() const override;
  std::optional<int64_t> sampleTime() const override;

  // Plays `frames` frames (silence once nothing is scheduled) while playing; returns how
  // many scheduled frames were heard. Completions of finished buffers run on this thread.
  size_t render(size_t frames);
  // Every sample heard since the player was made.
  std::vector<float> heard() const;
  size_t queuedFrames() const;

 private:
  struct Scheduled {
    std::vector<float> samples;
    size_t consumed = 0;
    std::function<void()> playedBack;
  };
  mutable std::mutex mutex_;
  std::deque<Scheduled> scheduled_;
  std::vector<float> heard_;
  bool playing_ = false;
  int64_t sampleTime_ = 0;
};

class HeadlessAudio final : public AudioDevices {
 public:
  HeadlessAudio();
  ~HeadlessAudio() override;
  std::unique_ptr<AudioEngine> makeEngine() override;

  // What new engines report and do; set before they are made.
  void setMicrophone(AudioStreamFormat format);
  void setStartError(std::optional<std::string> error);

  // Delivers interleaved samples to the tap of every started engine, cut into buffers of the
  // tap's frame count (the last one may be shorter). Returns the number of tap calls.
  size_t feedMicrophone(std::span<const float> samples);
  // The player most recently attached to an engine that still exists.
  std::shared_ptr<HeadlessAudioPlayer> player() const;
  // Engines alive with a tap installed and started.
  size_t runningTaps() const;
  size_t enginesMade() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv
