#pragma once
// The espeak synthesizer's one test peer: its sample rate and a join on its rendering thread.

#include "native/platform/espeak_speech_synthesizer.h"

namespace qv {

struct EspeakSpeechSynthesizerTestAccess {
  static int sampleRate() { return EspeakSpeechSynthesizer::sampleRate(); }
  static void waitUntilDone(EspeakSpeechSynthesizer& s) { s.waitUntilDone(); }
};

}  // namespace qv
