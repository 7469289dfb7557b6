#pragma once
// Speech recognition: a recogniser per language that may or may not work without a network,
// and recognition tasks fed with microphone buffers that report partial and final results.
// Authorization lives with the other permission sources (permissions.h).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/platform/audio.h"

namespace qv {

struct SpeechRecognitionOptions {
  bool requiresOnDeviceRecognition = false;
  bool shouldReportPartialResults = true;
  bool addsPunctuation = false;
};

// One recognised word or phrase with its place in the audio, in seconds from the start.
struct SpeechSegment {
  std::string substring;
  double timestamp = 0;
  double duration = 0;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

// The best transcription so far; a final result is the last one of its task.
struct SpeechRecognitionResult {
  std::string formattedString;
  bool isFinal = false;
  std::vector<SpeechSegment> segments;
};

// Runs on a thread of the recogniser's, with a result, an error description, or both.
using SpeechResultHandler =
    std::function<void(const std::optional<SpeechRecognitionResult>& result, const std::optional<std::string>& error)>;

class SpeechRecognitionTask {
 public:
  virtual ~SpeechRecognitionTask() = default;
  // Any thread (the audio tap): interleaved samples of `frames` frames in `format`.
  virtual void appendAudio(std::span<const float> samples, size_t frames, AudioStreamFormat format) = 0;
  // No more audio comes; the recogniser finishes what it heard.
  virtual void endAudio() = 0;
  // Stops recognising; a cancelled task may still report an error.
  virtual void cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() const = 0;
  // Whether it can recognise without sending audio anywhere.
  virtual bool supportsOnDeviceRecognition() const = 0;
  virtual std::shared_ptr<SpeechRecognitionTask> recognize(const SpeechRecognitionOptions& options,
                                                           SpeechResultHandler handler) = 0;
};

class SpeechRecognition {
 public:
  virtual ~SpeechRecognition() = default;
  // The user's language, as "en-US".
  virtual std::string currentLocale() const = 0;
  // None when there is no recogniser for `locale`.
  virtual std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
  // The recogniser of the system's default language; none when there is none.
  virtual std::unique_ptr<SpeechRecognizer> defaultRecognizer() = 0;
};

}  // namespace qv
