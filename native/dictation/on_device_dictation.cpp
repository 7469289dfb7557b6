/*
 * Runs one recognition session through authorize, start and then finish or cancel. Buffers go from
 * the tap straight to the recogniser task on the audio thread, while results and levels are posted
 * to the main queue. Each posted callback carries the generation of its session, and cancel()
 * raises that number so that late ones drop out. finish() ends capture but leaves the task alive
 * for its final result; deliver() then hands over the text at that result, an error or the
 * deadline, whichever comes first.
 */
#include "native/dictation/on_device_dictation.h"

#include <atomic>
#include <limits>

#include "native/dictation/dictation_policy.h"
#include "native/platform/audio.h"
#include "native/platform/permissions.h"
#include "native/platform/speech_recognition.h"

namespace qv {

OnDeviceDictation::OnDeviceDictation(Services services) : services_(services) {}

OnDeviceDictation::~OnDeviceDictation() {
  // The tap must not outlive the object it posts levels for.
  if (engine_) {
    engine_->stop();
    engine_->removeInputTap();
  }
  if (task_) task_->cancel();
}

// Speech comes first and the microphone is asked about only once speech is allowed, so a refusal
// names one permission at a time.
void OnDeviceDictation::authorize(std::function<void(std::optional<std::string>)> completion) {
  switch (services_.permissions.speechStatus()) {
    case AuthorizationStatus::notDetermined:
      services_.permissions.requestSpeech(
          anchor_.bindPost(services_.main, [this, completion](AuthorizationStatus status) {
            if (status == AuthorizationStatus::authorized)
              authorizeMicrophone(completion);
            else
              completion("Allow Speech Recognition for Quorvel to dictate.");
          }));
      return;
    case AuthorizationStatus::authorized:
      authorizeMicrophone(std::move(completion));
      return;
    // No request is made here: the system does not prompt again after a refusal, so the sentence
    // points to System Settings.
    case AuthorizationStatus::denied:
    case AuthorizationStatus::restricted:
      completion("Allow Speech Recognition for Quorvel in System Settings to dictate.");
      return;
  }
}

void OnDeviceDictation::authorizeMicrophone(std::function<void(std::optional<std::string>)> completion) {
  switch (services_.permissions.microphoneStatus()) {
    case AuthorizationStatus::notDetermined:
      services_.permissions.requestMicrophone(anchor_.bindPost(services_.main, [completion](bool granted) {
        completion(granted ? std::nullopt : std::optional<std::string>("Allow the microphone for Quorvel to dictate."));
      }));
      return;
    case AuthorizationStatus::authorized:
      completion(std::nullopt);
      return;
    case AuthorizationStatus::denied:
    case AuthorizationStatus::restricted:
      completion("Allow the microphone for Quorvel in System Settings to dictate.");
      return;
  }
}

bool OnDeviceDictation::permissionsKnown() const {
  return services_.permissions.speechStatus() != AuthorizationStatus::notDetermined &&
         services_.permissions.microphoneStatus() != AuthorizationStatus::notDetermined;
}

std::optional<std::string> OnDeviceDictation::start() {
  if (engine_) return "Already dictating.";
  auto recognizer = services_.speech.recognizer(services_.speech.currentLocale());
  // The default stands in only when the current locale has no recogniser at all, not when that one
  // is merely unavailable.
  if (!recognizer) recognizer = services_.speech.defaultRecognizer();
  if (!recognizer || !recognizer->isAvailable()) return "Dictation isn\u2019t available right now.";
  if (!recognizer->supportsOnDeviceRecognition())
    return "On-device dictation isn\u2019t available for this language. Nothing was sent anywhere.";

  auto engine = services_.audio.makeEngine();
  AudioStreamFormat format = engine->inputFormat();
  // The negated comparison also refuses a NaN rate.
  if (!(format.sampleRate > 0) || format.channels <= 0) return "No microphone is available.";

  transcript_.clear();
  // Raised before the task exists, so that the callbacks below can carry this session's number.
  const uint64_t generation = ++generation_;
  // The earlier session's finish can no longer come (its results carry the old generation);
  // kept, it would take this session's first recogniser error for its own and end it.
  finishing_ = nullptr;

  SpeechRecognitionOptions options;
  options.requiresOnDeviceRecognition = true;
  options.shouldReportPartialResults = true;
  options.addsPunctuation = true;
  auto task = recognizer->recognize(
      options, anchor_.bindPost(services_.main, [this, generation](std::optional<SpeechRecognitionResult> result,
                                                                   std::optional<std::string> error) {
        if (generation_ != generation) return;
        if (result) {
          // Replaces rather than appends, since each result holds the whole text so far.
          transcript_ = result->formattedString;
          if (onText) onText(transcript_);
        }
        if ((result && result->isFinal) || error) deliver();
      }));

  // The tap runs on the audio thread: it feeds the task and, at most every 0.05 s, posts a
  // level that the main queue drops once the session is over.
  auto lastReport = std::make_shared<std::atomic<double>>(-std::numeric_limits<double>::infinity());
  auto postLevel = anchor_.bindPost(services_.main, [this, generation](float level) {
    if (generation_ == generation && onLevel) onLevel(level);
  });
  const Clock& clock = services_.clock;
  // The tap captures the task and the posting function but not this object, which keeps the audio
  // thread away from main-thread members. The clock is held by reference and must outlive the tap.
  engine->installInputTap(
      tapFrames, [task, lastReport, postLevel, format, &clock](std::span<const float> samples, size_t frames) {
        task->appendAudio(samples, frames, format);
        double now = clock.uptime();
        // Minus infinity at the start lets the first buffer report. Buffers of 1024 frames at 48
        // kHz come about 0.021 s apart, so after that every third one does.
        if (now - lastReport->load() <= levelInterval) return;
        lastReport->store(now);
        size_t channels = static_cast<size_t>(format.channels);
        // Two channels and 1024 frames make 2048 interleaved samples, of which the stride reads
        // the 1024 of the first channel.
        postLevel(DictationLevel::normalized(samples.first(std::min(samples.size(), frames * channels)), channels));
      });
  task_ = task;
  // Until this succeeds the engine is only a local, so a failure leaves active() false and a later
  // start() is not refused as already dictating.
  if (auto failure = engine->start()) {
    engine->removeInputTap();
    task_->cancel();
    task_.reset();
    return "The microphone could not start: " + *failure;
  }
  engine_ = std::move(engine);
  return std::nullopt;
}

void OnDeviceDictation::finish(std::function<void(std::string)> completion) {
  // With no capture running the completion is called before this returns, with empty text.
  if (!engine_) {
    completion("");
    return;
  }
  // Stored before the audio stops, so that any result from here on finds someone to deliver to.
  // Capture ends before endAudio(), so no buffer follows the end mark.
  finishing_ = std::move(completion);
  stopAudio();
  if (task_) task_->endAudio();
  const uint64_t generation = generation_;
  services_.main.postAfter(finalResultWait, anchor_.bind([this, generation] {
    // If the result came first, deliver() has already raised the generation through cancel() and
    // this deadline does nothing.
    if (generation_ == generation) deliver();
  }));
}

void OnDeviceDictation::deliver() {
  if (finishing_) {
    // Text and completion are taken out first because cancel() clears the stored completion. It is
    // called last, when the session is torn down and a new one may start.
    std::string text = transcript_;
    auto completion = std::move(finishing_);
    finishing_ = nullptr;
    cancel();
    completion(std::move(text));
  } else if (!engine_) {
    cancel();
  }
}

void OnDeviceDictation::stopAudio() {
  if (!engine_) return;
  engine_->stop();
  engine_->removeInputTap();
  engine_.reset();
}

void OnDeviceDictation::cancel() {
  // Comes first, so that results, levels and deadlines already on their way are stale before the
  // teardown. The remaining steps do nothing when idle.
  ++generation_;
  finishing_ = nullptr;
  stopAudio();
  if (task_) {
    task_->endAudio();
    task_->cancel();
    task_.reset();
  }
}

}  // namespace qv
