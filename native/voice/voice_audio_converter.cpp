/*
 * Converts interleaved float audio to the wire's PCM16 and decodes PCM16 back to floats. convert
 * and convertToBase64 both go through resample, which mixes to mono, runs soxr and leaves the
 * samples in out_. The soxr handle carries filter state from one call to the next, so buffers must
 * be passed in the order they were captured.
 */
#include "native/voice/voice_audio_converter.h"

#include <soxr.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace qv {

static_assert(std::endian::native == std::endian::little, "the wire's PCM16 is written in native order");

struct VoiceAudioConverter::Resampler {
  soxr_t handle = nullptr;
  ~Resampler() {
    if (handle) soxr_delete(handle);
  }
};

std::unique_ptr<VoiceAudioConverter> VoiceAudioConverter::make(AudioStreamFormat input) {
  // Written as !(rate > 0) so that NaN is refused as well; rate <= 0 would be false for it.
  if (!(input.sampleRate > 0) || !std::isfinite(input.sampleRate) || input.channels <= 0) return nullptr;
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  auto r = std::make_unique<Resampler>();
  r->handle = soxr_create(input.sampleRate, wireRate, 1, &error, &io, &quality, &runtime);
  if (error || !r->handle) return nullptr;
  return std::unique_ptr<VoiceAudioConverter>(new VoiceAudioConverter(input, std::move(r)));
}

VoiceAudioConverter::VoiceAudioConverter(AudioStreamFormat input, std::unique_ptr<Resampler> resampler)
    : input_(input), resampler_(std::move(resampler)) {}

VoiceAudioConverter::~VoiceAudioConverter() = default;

size_t VoiceAudioConverter::capacity(size_t frames, double rate) {
  // 480 frames at 48,000 Hz give 240 + 16 = 256.
  return static_cast<size_t>(std::ceil(static_cast<double>(frames) * wireRate / rate)) + 16;
}

std::optional<std::span<const uint8_t>> VoiceAudioConverter::resample(std::span<const float> samples, size_t frames) {
  size_t channels = static_cast<size_t>(input_.channels);
  // More samples than frames * channels are allowed; the surplus is ignored.
  if (samples.size() < frames * channels) return std::nullopt;
  const float* in = samples.data();
  if (channels > 1) {
    mono_.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
      // The average stays within the range of the channels: 0.5 and -0.1 give 0.2, where a plain
      // sum could pass 1.
      mono_[f] = sum / static_cast<float>(channels);
    }
    in = mono_.data();
  }
  out_.resize(capacity(frames, input_.sampleRate));
  size_t used = 0, made = 0;
  soxr_error_t error = soxr_process(resampler_->handle, in, frames, &used, out_.data(), out_.size(), &made);
  if (error) return std::nullopt;
  // made counts samples, and each takes two bytes.
  return std::span(reinterpret_cast<const uint8_t*>(out_.data()), made * 2);
}

std::optional<Bytes> VoiceAudioConverter::convert(std::span<const float> samples, size_t frames) {
  auto pcm = resample(samples, frames);
  if (!pcm) return std::nullopt;
  return Bytes(pcm->begin(), pcm->end());
}

std::optional<std::string> VoiceAudioConverter::convertToBase64(std::span<const float> samples, size_t frames) {
  auto pcm = resample(samples, frames);
  if (!pcm) return std::nullopt;
  return base64Encode(*pcm);
}

std::optional<std::vector<float>> pcm16ToFloat(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2) return std::nullopt;
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Low byte first: the bytes 0x00 0x80 form 0x8000, which is -32,768 as a signed value and
    // becomes -1.0.
    auto sample = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    out[i] = static_cast<float>(sample) / 32'768.0f;
  }
  return out;
}

}  // namespace qv
