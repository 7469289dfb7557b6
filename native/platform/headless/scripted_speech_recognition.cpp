/*
 * Connects the recognisers handed to the application with the tasks a test drives. Each recogniser
 * adds its new tasks to a list shared with ScriptedSpeechRecognition, where the test picks them up
 * and calls partial, final or fail to reach the handler. A task's mutex guards its frame count and
 * its ended and cancelled flags; the task list has no lock.
 */
#include "native/platform/headless/scripted_speech_recognition.h"

#include <sstream>

namespace qv {

ScriptedSpeechTask::ScriptedSpeechTask(SpeechRecognitionOptions options, SpeechResultHandler handler)
    : options_(options), handler_(std::move(handler)) {}

void ScriptedSpeechTask::appendAudio(std::span<const float>, size_t frames, AudioStreamFormat) {
  std::lock_guard lock(mutex_);
  // Audio arriving after the end or a cancel is dropped from the count, so framesHeard stays at
  // what came before.
  if (!ended_ && !cancelled_) frames_ += frames;
}

void ScriptedSpeechTask::endAudio() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

void ScriptedSpeechTask::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

void ScriptedSpeechTask::partial(const std::string& text) { report(text, false); }
void ScriptedSpeechTask::final(const std::string& text) { report(text, true); }

void ScriptedSpeechTask::fail(const std::string& error) {
  if (handler_) handler_(std::nullopt, error);
}

void ScriptedSpeechTask::report(const std::string& text, bool isFinal) {
  SpeechRecognitionResult result{text, isFinal, {}};
  std::istringstream words(text);
  std::string word;
  for (double at = 0; words >> word; at += 0.4) result.segments.push_back({word, at, 0.35});
  if (handler_) handler_(result, std::nullopt);
}

size_t ScriptedSpeechTask::framesHeard() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool ScriptedSpeechTask::audioEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool ScriptedSpeechTask::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

namespace {

// Holds a copy of the language settings, so a later setLanguage affects only recognisers made
// after it. Sharing ownership of the list lets a recogniser outlive the object that made it.
class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  ScriptedRecognizer(ScriptedSpeechRecognition::Language language,
                     std::shared_ptr<std::vector<std::shared_ptr<ScriptedSpeechTask>>> tasks)
      : language_(language), tasks_(std::move(tasks)) {}
  bool isAvailable() const override { return language_.available; }
  bool supportsOnDeviceRecognition() const override { return language_.onDevice; }
  std::shared_ptr<SpeechRecognitionTask> recognize(const SpeechRecognitionOptions& options,
                                                   SpeechResultHandler handler) override {
    auto task = std::make_shared<ScriptedSpeechTask>(options, std::move(handler));
    tasks_->push_back(task);
    return task;
  }

 private:
  ScriptedSpeechRecognition::Language language_;
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedSpeechTask>>> tasks_;
};

}  // namespace

ScriptedSpeechRecognition::ScriptedSpeechRecognition()
    : tasks_(std::make_shared<std::vector<std::shared_ptr<ScriptedSpeechTask>>>()) {
  languages_["en-US"] = Language{};
}

std::unique_ptr<SpeechRecognizer> ScriptedSpeechRecognition::recognizer(const std::string& locale) {
  auto it = languages_.find(locale);
  if (it == languages_.end()) return nullptr;
  return std::make_unique<ScriptedRecognizer>(it->second, tasks_);
}

std::unique_ptr<SpeechRecognizer> ScriptedSpeechRecognition::defaultRecognizer() {
  // Goes through recognizer, so a default locale whose language was removed also gives null.
  return defaultLocale_ ? recognizer(*defaultLocale_) : nullptr;
}

void ScriptedSpeechRecognition::setLanguage(const std::string& locale, std::optional<Language> language) {
  if (language)
    languages_[locale] = *language;
  else
    languages_.erase(locale);
}

}  // namespace qv
