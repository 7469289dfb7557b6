#pragma once
// One recognition session at a time over the microphone, strictly on the device: a language
// whose recogniser cannot work offline is refused. While capturing it reports input levels;
// on finish it delivers the final text, or the latest partial text when no final result
// comes within 2.0 s. Main thread only; the audio tap and the recogniser post back to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/base/executor.h"

namespace qv {

class AudioDevices;
class AudioEngine;
class PermissionSources;
class SpeechRecognition;
class SpeechRecognitionTask;

class OnDeviceDictation final {
 public:
  struct Services {
    Executor& main;
    const Clock& clock;
    PermissionSources& permissions;
    AudioDevices& audio;
    SpeechRecognition& speech;
  };
  static constexpr double finalResultWait = 2.0;
  static constexpr double levelInterval = 0.05;
  static constexpr size_t tapFrames = 1024;

  explicit OnDeviceDictation(Services services);
  ~OnDeviceDictation();
  OnDeviceDictation(const OnDeviceDictation&) = delete;
  OnDeviceDictation& operator=(const OnDeviceDictation&) = delete;

  // The input level 0...1 while capturing, at most 20 times a second.
  std::function<void(float)> onLevel;
  // The running transcript after every recognition result.
  std::function<void(const std::string&)> onText;

  // Nothing when Speech Recognition and the microphone are both allowed, else the sentence.
  // Runs before returning when no prompt is needed, else later on the main queue.
  void authorize(std::function<void(std::optional<std::string>)> completion);

  // Nothing when capture and recognition started, else a refusal sentence.
  std::optional<std::string> start();
  // Ends capture and calls `completion` once with the text, unless cancel() comes first.
  void finish(std::function<void(std::string)> completion);
  // Ends everything; no completion is called.
  void cancel();
  bool active() const { return engine_ != nullptr; }

 private:
  friend struct OnDeviceDictationTestAccess;

  // Neither authorization is still undetermined, so no prompt would appear.
  bool permissionsKnown() const;
  void deliver();
  void stopAudio();
  void authorizeMicrophone(std::function<void(std::optional<std::string>)> completion);

  Services services_;
  std::unique_ptr<AudioEngine> engine_;
  std::shared_ptr<SpeechRecognitionTask> task_;  // receives the audio, reports the results
  std::string transcript_;
  std::function<void(std::string)> finishing_;
  uint64_t generation_ = 0;
  WeakAnchor anchor_;
};

}  // namespace qv
