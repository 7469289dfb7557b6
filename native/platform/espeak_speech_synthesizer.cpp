#include "native/platform/espeak_speech_synthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <mutex>
#include <system_error>

#include "native/base/asio_executor.h"
#include "native/base/log.h"

// espeak-ng asks its audio library for a sound device when it starts, even for synchronous
// output, and probing for one connects to the sound server, whose client makes folders in the
// home and the temporary folder. We only render to memory, so the device is none, as on a
// machine without sound; defined here, this takes the place of the audio library's own.
extern "C" {
struct audio_object;
__attribute__((visibility("default"))) audio_object* create_audio_device_object(const char*, const char*, const char*);
audio_object* create_audio_device_object(const char*, const char*, const char*) { return nullptr; }
}

namespace qv {

// The engine is one per process: every utterance renders under this lock, and the
// callback finds its job through `current`.
namespace {
std::mutex& engineMutex() {
  static std::mutex m;
  return m;
}
int engineRate = 0;
bool engineTried = false;
}  // namespace

struct EspeakSpeechSynthesizer::Job {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> running{true};
  AudioOutput* output = nullptr;
  int rate = 0;
};

namespace {
EspeakSpeechSynthesizer::Job* current = nullptr;

// With the engine lock held.
int startEngine() {
  if (!engineTried) {
    engineTried = true;
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, 0);
    engineRate = rate > 0 ? rate : 0;
  }
  return engineRate;
}
}  // namespace

// Called on the worker thread with each rendered piece; a non-zero answer ends rendering.
static int onSamples(short* wav, int count, espeak_EVENT*) {
  auto* job = current;
  if (job == nullptr || job->cancelled.load()) return 1;
  if (wav != nullptr && count > 0) job->output->play(std::vector<int16_t>(wav, wav + count), job->rate);
  return 0;
}

EspeakSpeechSynthesizer::EspeakSpeechSynthesizer(AudioOutput& output) : output_(output) {}

EspeakSpeechSynthesizer::~EspeakSpeechSynthesizer() { stopSpeaking(); }

int EspeakSpeechSynthesizer::sampleRate() {
  std::lock_guard lock(engineMutex());
  return startEngine();
}

void EspeakSpeechSynthesizer::speak(const std::string& text) {
  stopSpeaking();
  auto job = std::make_shared<Job>();
  job->output = &output_;
  job_ = job;
  try {
    worker_ = std::thread([job, text] {
      {
        std::lock_guard lock(engineMutex());
        job->rate = startEngine();
        if (job->rate > 0 && !job->cancelled.load()) {
          current = job.get();
          espeak_SetSynthCallback(onSamples);
          espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
          current = nullptr;
        }
      }
      job->running.store(false);
    });
  } catch (const std::system_error& e) {
    // This utterance is not heard; the next one tries again.
    job->running.store(false);
    logLine("Quorvel cannot speak: " + threadNotMade(e.code().message()) + ".");
  }
}

void EspeakSpeechSynthesizer::stopSpeaking() {
  if (job_) job_->cancelled.store(true);
  output_.stop();
  if (worker_.joinable()) worker_.join();
  // Pieces rendered before the flag was seen may have been queued after the first stop.
  if (job_) output_.stop();
  job_.reset();
}

bool EspeakSpeechSynthesizer::isSpeaking() const { return job_ && job_->running.load(); }

void EspeakSpeechSynthesizer::waitUntilDone() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace qv
