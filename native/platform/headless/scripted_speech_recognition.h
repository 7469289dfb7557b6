#pragma once
// Speech recognition that recognises nothing by itself: tests choose which languages have a
// recogniser and whether it works offline, and script each task's partial and final results
// and errors. Results reach the task's handler on the thread that scripts them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/speech_recognition.h"

namespace qv {

class ScriptedSpeechTask final : public SpeechRecognitionTask {
 public:
  ScriptedSpeechTask(SpeechRecognitionOptions options, SpeechResultHandler handler);
  void appendAudio(std::span<const float> samples, size_t frames, AudioStreamFormat format) override;
  void endAudio() override;
  void cancel() override;

  // Reports a result or an error to the handler, whatever state the task is in, as a late
  // callback of a real recogniser would. Segments are one per word, 0.4 s apart.
  void partial(const std::string& text);
  void final(const std::string& text);
  void fail(const std::string& error);

  const SpeechRecognitionOptions& options() const { return options_; }
  size_t framesHeard() const;
  bool audioEnded() const;
  bool cancelled() const;

 private:
  void report(const std::string& text, bool isFinal);
  SpeechRecognitionOptions options_;
  SpeechResultHandler handler_;
  mutable std::mutex mutex_;
  size_t frames_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
};

class ScriptedSpeechRecognition final : public SpeechRecognition {
 public:
  struct Language {
    bool available = true;
    bool onDevice = true;
  };
  // Starts with "en-US" as the user's and the default language, available and offline.
  ScriptedSpeechRecognition();

  std::string currentLocale() const override { return locale_; }
  std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override;
  std::unique_ptr<SpeechRecognizer> defaultRecognizer() override;

  void setCurrentLocale(std::string locale) { locale_ = std::move(locale); }
  // None removes the language's recogniser.
  void setLanguage(const std::string& locale, std::optional<Language> language);
  void setDefaultLocale(std::optional<std::string> locale) { defaultLocale_ = std::move(locale); }

  // Every task started so far, oldest first.
  const std::vector<std::shared_ptr<ScriptedSpeechTask>>& tasks() const { return *tasks_; }
  std::shared_ptr<ScriptedSpeechTask> lastTask() const { return tasks_->empty() ? nullptr : tasks_->back(); }

 private:
  std::string locale_ = "en-US";
  std::optional<std::string> defaultLocale_ = "en-US";
  std::map<std::string, Language> languages_;
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedSpeechTask>>> tasks_;
};

}  // namespace qv
