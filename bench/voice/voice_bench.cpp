// The microphone path of the voice engine: 48 kHz float microphone buffers of 2,048 frames
// to 24 kHz PCM16 and base64 pieces for the wire, against raw libsoxr resampling the same
// buffers with the same settings, measured in the same run. vs_reference = our rate / raw
// rate; realtime = seconds of audio per second of our processing.

#include <benchmark/benchmark.h>
#include <soxr.h>
#include <time.h>

#include <cmath>
#include <vector>

#include "native/base/codec.h"
#include "native/voice/voice_audio_converter.h"

namespace qv {
namespace {

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
constexpr double kRate = 48'000;
constexpr size_t kTapFrames = 2'048;
constexpr size_t kSeconds = 4;

std::vector<float> speechLike() {
  std::vector<float> out(static_cast<size_t>(kRate) * kSeconds);
  uint32_t noise = 1;
  for (size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    noise = noise * 1'664'525u + 1'013'904'223u;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1'370 * t) +
                                0.05 * (static_cast<double>(noise >> 8) / 16'777'216.0 - 0.5));
  }
  return out;
}

void BM_MicrophonePath(benchmark::State& state) {
  const auto audio = speechLike();
  auto ours = VoiceAudioConverter::make({kRate, 1});
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t raw = soxr_create(kRate, VoiceAudioConverter::wireRate, 1, nullptr, &io, &quality, &runtime);
  if (!ours || !raw) {
    state.SkipWithError("no resampler");
    return;
  }
  std::vector<int16_t> rawOut(VoiceAudioConverter::capacity(kTapFrames, kRate));
  // Ours and the reference take turns buffer by buffer, timed on this thread's CPU clock, so
  // load on a shared machine weighs on both alike.
  double oursSeconds = 0, rawSeconds = 0;
  size_t wireBytes = 0;
  for (auto _ : state) {
    for (size_t at = 0; at + kTapFrames <= audio.size(); at += kTapFrames) {
      double t0 = threadSeconds();
      std::string piece = *ours->convertToBase64(std::span(audio).subspan(at, kTapFrames), kTapFrames);
      benchmark::DoNotOptimize(piece.data());
      double t1 = threadSeconds();
      size_t used = 0, made = 0;
      soxr_process(raw, audio.data() + at, kTapFrames, &used, rawOut.data(), rawOut.size(), &made);
      benchmark::DoNotOptimize(rawOut.data());
      double t2 = threadSeconds();
      oursSeconds += t1 - t0;
      rawSeconds += t2 - t1;
      wireBytes += piece.size();
    }
  }
  soxr_delete(raw);
  double audioSeconds = static_cast<double>(state.iterations() * (audio.size() / kTapFrames * kTapFrames)) / kRate;
  state.counters["vs_reference"] = oursSeconds > 0 ? rawSeconds / oursSeconds : 0;
  state.counters["realtime"] = oursSeconds > 0 ? audioSeconds / oursSeconds : 0;
  state.counters["wire_bytes_per_s"] = audioSeconds > 0 ? static_cast<double>(wireBytes) / audioSeconds : 0;
}
BENCHMARK(BM_MicrophonePath)->MinTime(1.0);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
