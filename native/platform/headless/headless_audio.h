#pragma once
// Sound output and speech kept in memory: the output records every sample it is given
// (and plays nothing); the speech recorder keeps the texts it was asked to speak.

#include <mutex>
#include <string>
#include <vector>

#include "native/platform/audio_output.h"
#include "native/platform/speech_synthesis.h"

namespace qv {

class HeadlessAudioOutput final : public AudioOutput {
 public:
  void play(std::vector<int16_t> samples, int sampleRate) override;
  void stop() override;

  // Everything queued since the last stop, and every sample ever played.
  std::vector<int16_t> queued() const;
  size_t playedCount() const;
  int sampleRate() const;
  int stopCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> queued_;
  size_t played_ = 0;
  int rate_ = 0;
  int stops_ = 0;
};

class HeadlessSpeechSynthesizer final : public SpeechSynthesizer {
 public:
  void speak(const std::string& text) override {
    spoken_.push_back(text);
    speaking_ = true;
  }
  void stopSpeaking() override {
    ++stops_;
    speaking_ = false;
  }
  bool isSpeaking() const override { return speaking_; }

  const std::vector<std::string>& spoken() const { return spoken_; }
  int stopCount() const { return stops_; }
  // The utterance ends as if it had been spoken to its end.
  void finish() { speaking_ = false; }

 private:
  std::vector<std::string> spoken_;
  int stops_ = 0;
  bool speaking_ = false;
};

}  // namespace qv
