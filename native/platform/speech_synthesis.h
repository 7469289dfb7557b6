#pragma once
// Speech output: one utterance at a time in the default voice, rate, pitch and volume.
// Main thread.

#include <string>

namespace qv {

class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;
  // Starts speaking the text; what was being spoken is cut off first.
  virtual void speak(const std::string& text) = 0;
  // Stops at once; nothing more is heard.
  virtual void stopSpeaking() = 0;
  virtual bool isSpeaking() const = 0;
};

}  // namespace qv
