#pragma once
// JPEG encoding and decoding (libjpeg-turbo).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native/platform/rgba_image.h"

namespace qv {

// Baseline JPEG of the image's colour (alpha is dropped) at quality 1...100; nothing when
// the image is invalid or encoding fails.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeJpeg(const RgbaImage& image, int quality);
// Decodes to RGBA with alpha 255; nothing for data that is not a JPEG or is larger than
// `maxPixels`.
[[nodiscard]] std::optional<RgbaImage> decodeJpeg(std::span<const uint8_t> data, uint64_t maxPixels = 64u << 20);

}  // namespace qv
