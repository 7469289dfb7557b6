/*
 * Converts between RGBA pixels and JPEG bytes through the TurboJPEG API. Each call creates its own
 * handle, released on every return path by TjHandle, so calls share no state. Failures come back
 * as an empty optional.
 */
#include "native/platform/jpeg.h"

#include <turbojpeg.h>

#include <memory>

namespace qv {

namespace {
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;
}  // namespace

std::optional<std::vector<uint8_t>> encodeJpeg(const RgbaImage& image, int quality) {
  if (!image.valid() || quality < 1 || quality > 100) return std::nullopt;
  TjHandle tj(tjInitCompress());
  if (!tj) return std::nullopt;
  // A null buffer with size 0 makes the library allocate the output, so it must go back through
  // tjFree once the bytes are copied.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj.get(), image.pixels.data(), image.width, image.width * 4, image.height, TJPF_RGBA, &out,
                       &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  std::optional<std::vector<uint8_t>> result;
  if (rc == 0 && out != nullptr && size > 0) result.emplace(out, out + size);
  tjFree(out);
  return result;
}

std::optional<RgbaImage> decodeJpeg(std::span<const uint8_t> data, uint64_t maxPixels) {
  if (data.empty()) return std::nullopt;
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &width, &height, &subsampling, &colorspace) != 0)
    return std::nullopt;
  // Checked from the header alone, before the pixel buffer is allocated. The product is taken in
  // 64 bits because 65000 x 65000 would overflow an int.
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > maxPixels)
    return std::nullopt;
  RgbaImage image;
  image.width = width;
  image.height = height;
  // Four bytes per pixel with no row padding, matching the pitch of width * 4 below: 4000 x 3000
  // needs 48,000,000 bytes.
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  if (tjDecompress2(tj.get(), data.data(), data.size(), image.pixels.data(), width, width * 4, height, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0)
    return std::nullopt;
  return image;
}

}  // namespace qv
