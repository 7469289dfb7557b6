/*
 * Toggles speech recognition for the page and sends the transcript and the status sentences
 * through the page call. Starting asks for both permissions, then opens the microphone and the
 * recogniser; a second click, a final result, an error or the time limit all end in stopSpeech().
 * The generation is raised at each start and stop, which makes results and timers of an earlier
 * run stale.
 */
#include "native/dictation/page_dictation.h"

#include "native/platform/audio.h"
#include "native/platform/permissions.h"
#include "native/platform/speech_recognition.h"

namespace qv {

PageDictation::PageDictation(Services services) : services_(std::move(services)) {}

PageDictation::~PageDictation() {
  if (audioEngine_) {
    audioEngine_->stop();
    audioEngine_->removeInputTap();
  }
  if (speechTask_) speechTask_->cancel();
}

void PageDictation::dictate() {
  if (running())
    stopSpeech(true);
  else
    startSpeech();
}

void PageDictation::startSpeech() {
  services_.permissions.requestSpeech(anchor_.bindPost(services_.main, [this](AuthorizationStatus status) {
    if (status != AuthorizationStatus::authorized) {
      services_.pageCall("nativeError", "Allow Speech Recognition in System Settings to use dictation.");
      return;
    }
    services_.permissions.requestMicrophone(anchor_.bindPost(services_.main, [this](bool granted) {
      if (!granted) {
        services_.pageCall("nativeError", "Allow microphone access in System Settings to use dictation.");
        return;
      }
      beginSpeech();
    }));
  }));
}

void PageDictation::beginSpeech() {
  // Another dictation may have begun while the permission answers were pending; the recogniser
  // then stays empty and no second engine is made.
  auto recognizer = running() ? nullptr : services_.speech.recognizer(services_.speech.currentLocale());
  if (!recognizer || !recognizer->isAvailable()) {
    services_.pageCall("nativeError", "Speech recognition is unavailable.");
    return;
  }
  auto engine = services_.audio.makeEngine();
  currentTranscript_.clear();
  const uint64_t generation = ++generation_;
  AudioEngine& input = *engine;
  // Stored before it starts, so that stopSpeech() can clean up a failed start. The reference stays
  // good because only the ownership moves.
  audioEngine_ = std::move(engine);

  SpeechRecognitionOptions options;
  // Unlike the system dictation session, this one does not require recognition on the device.
  options.shouldReportPartialResults = true;
  auto task = recognizer->recognize(
      options, anchor_.bindPost(services_.main, [this, generation](std::optional<SpeechRecognitionResult> result,
                                                                   std::optional<std::string> error) {
        // A result of an earlier dictation neither fills nor stops this one.
        if (generation != generation_) return;
        if (result) currentTranscript_ = result->formattedString;
        if ((result && result->isFinal) || error)
          services_.main.post(anchor_.bind([this, generation] {
            if (generation == generation_) stopSpeech(true);
          }));
      }));
  speechTask_ = task;
  AudioStreamFormat format = input.inputFormat();
  input.installInputTap(1024, [task, format](std::span<const float> samples, size_t frames) {
    task->appendAudio(samples, frames, format);
  });
  if (auto failure = input.start()) {
    stopSpeech(false);
    services_.pageCall("nativeError", "Could not start microphone: " + *failure);
    return;
  }
  services_.pageCall("nativeError", "Listening\u2026 Click the microphone again to finish. Stops after 20 seconds.");
  speechTimer_ = services_.main.postAfter(timeLimit, anchor_.bind([this, generation] {
    if (generation == generation_) stopSpeech(true);
  }));
}

// Without an engine this does nothing, so of several stops for one run only the first can deliver.
void PageDictation::stopSpeech(bool deliver) {
  if (!audioEngine_) return;
  speechTimer_.cancel();
  speechTimer_ = {};
  audioEngine_->stop();
  audioEngine_->removeInputTap();
  // Raised before the task is ended, so that a result or error this provokes is dropped; the text
  // sent is the latest one received before the stop.
  ++generation_;
  if (speechTask_) {
    speechTask_->endAudio();
    speechTask_->cancel();
  }
  audioEngine_.reset();
  speechTask_.reset();
  // Sent after everything is released; an empty transcript sends nothing.
  if (deliver && !currentTranscript_.empty()) services_.pageCall("nativeDictation", currentTranscript_);
}

}  // namespace qv
