#pragma once
// Speech output on Linux: espeak-ng renders the text to samples on a worker thread and
// hands them, piece by piece, to the audio output.

#include <atomic>
#include <memory>
#include <thread>

#include "native/platform/audio_output.h"
#include "native/platform/speech_synthesis.h"

namespace qv {

class EspeakSpeechSynthesizer final : public SpeechSynthesizer {
 public:
  explicit EspeakSpeechSynthesizer(AudioOutput& output);
  ~EspeakSpeechSynthesizer() override;
  EspeakSpeechSynthesizer(const EspeakSpeechSynthesizer&) = delete;
  EspeakSpeechSynthesizer& operator=(const EspeakSpeechSynthesizer&) = delete;

  void speak(const std::string& text) override;
  void stopSpeaking() override;
  bool isSpeaking() const override;

  // One utterance's state, shared with its rendering thread.
  struct Job;

 private:
  friend struct EspeakSpeechSynthesizerTestAccess;
  // The rate of the samples it renders; 0 when the engine cannot start.
  static int sampleRate();
  // Blocks until the current utterance is rendered.
  void waitUntilDone();

  AudioOutput& output_;
  std::shared_ptr<Job> job_;
  std::thread worker_;
};

}  // namespace qv
