#pragma once
// Page dictation: the bar page takes a short spoken text. "dictate" starts listening and a
// second one finishes; listening also ends after 20 s or at the recogniser's final result.
// The text goes back to the bar page as "nativeDictation", notices as "nativeError".
// Every session carries a generation, so a late result of an earlier session never stops
// or fills a later one. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "native/base/executor.h"

namespace qv {

class AudioDevices;
class AudioEngine;
class PermissionSources;
class SpeechRecognition;
class SpeechRecognitionTask;

class PageDictation final {
 public:
  struct Services {
    Executor& main;
    PermissionSources& permissions;
    AudioDevices& audio;
    SpeechRecognition& speech;
    // Calls window.<name> of the bar page with one text.
    std::function<void(const std::string& name, const std::string& text)> pageCall;
  };
  static constexpr double timeLimit = 20.0;

  explicit PageDictation(Services services);
  ~PageDictation();
  PageDictation(const PageDictation&) = delete;
  PageDictation& operator=(const PageDictation&) = delete;

  // The "dictate" action: finishes a running dictation, else starts one.
  void dictate();
  void startSpeech();
  void beginSpeech();
  void stopSpeech(bool deliver);

  bool running() const { return audioEngine_ != nullptr; }

 private:
  friend struct PageDictationTestAccess;

  Services services_;
  std::unique_ptr<AudioEngine> audioEngine_;
  std::shared_ptr<SpeechRecognitionTask> speechTask_;
  TaskHandle speechTimer_;
  std::string currentTranscript_;
  uint64_t generation_ = 0;
  WeakAnchor anchor_;
};

}  // namespace qv
