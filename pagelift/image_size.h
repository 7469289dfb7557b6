#pragma once
// How many pixels decoding an image would produce, read from its headers without decoding
// it, for the formats whose library reader only finds that out by decoding.

#include <cstdint>
#include <istream>
#include <optional>

namespace qv::pagelift {

// Above this many pixels an image is refused before it is decoded. It covers an A3 page
// scanned at 600 dpi (70 megapixels) and the photos of current phones, while decoding and
// recognition stay within about a gigabyte.
inline constexpr uint64_t kMaxImagePixels = 100'000'000;

// A GIF decoder reads every frame into memory, so this is the sum over all frames of the
// width times height each frame's descriptor declares. The walk stops where a decoder
// would stop (the trailer, a record it does not know, the end of the data); nullopt when
// the stream does not start with a GIF header.
[[nodiscard]] std::optional<uint64_t> gifDecodedPixels(std::istream& in);

// Width times height from a BMP's information header; a negative height (rows stored top
// down) counts by its size. nullopt when the stream is not a BMP or is too short.
[[nodiscard]] std::optional<uint64_t> bmpPixels(std::istream& in);

}  // namespace qv::pagelift
