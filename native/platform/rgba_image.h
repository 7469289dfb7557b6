#pragma once
// A bitmap in memory, the form images take between platform areas (captures, icons,
// drawings handed to an encoder).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// 8-bit RGBA, not premultiplied, rows top first, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
  bool valid() const {
    return width > 0 && height > 0 && pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  }
};

}  // namespace qv
