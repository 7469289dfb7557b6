#pragma once
// The wire's audio format: 24 kHz mono signed 16-bit little-endian PCM. Microphone audio at
// the device's rate and channel count is mixed to mono and resampled with libsoxr; one
// converter serves one capture run and keeps its filter state across tap buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/base/codec.h"
#include "native/platform/audio.h"

namespace qv {

class VoiceAudioConverter {
 public:
  static constexpr double wireRate = 24'000;

  // None when the input cannot be converted (rate not above 0, no channels, or the
  // resampler refuses it).
  static std::unique_ptr<VoiceAudioConverter> make(AudioStreamFormat input);
  ~VoiceAudioConverter();
  VoiceAudioConverter(const VoiceAudioConverter&) = delete;
  VoiceAudioConverter& operator=(const VoiceAudioConverter&) = delete;

  // Output frames made room for per input buffer: ceil(frames × 24,000 ÷ rate) + 16.
  static size_t capacity(size_t frames, double rate);

  // One tap buffer of `frames` interleaved frames to PCM16 bytes (possibly empty while the
  // filter fills); none on a resampler error.
  std::optional<Bytes> convert(std::span<const float> samples, size_t frames);
  // The same, as standard base64 text for the wire, without an intermediate copy.
  std::optional<std::string> convertToBase64(std::span<const float> samples, size_t frames);

 private:
  struct Resampler;
  VoiceAudioConverter(AudioStreamFormat input, std::unique_ptr<Resampler> resampler);
  // PCM16 bytes in the converter's own storage, valid until the next call.
  std::optional<std::span<const uint8_t>> resample(std::span<const float> samples, size_t frames);
  AudioStreamFormat input_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> mono_;
  std::vector<int16_t> out_;
};

// PCM16 little-endian bytes as floats (sample ÷ 32,768); none for an odd byte count.
std::optional<std::vector<float>> pcm16ToFloat(std::span<const uint8_t> bytes);

}  // namespace qv
