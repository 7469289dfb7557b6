// Raw bytes read for a picture's orientation twice: as a whole file (a JPEG, PNG or WebP
// when its signature says so), and as an EXIF block, alone and put where each container
// keeps one. A block gives one orientation wherever it is kept.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pagelift/image_orientation.h"

namespace {

using qv::fuzz::check;
using qv::pagelift::Orientation;

constexpr size_t kMaxBlock = 64 * 1024;

std::string bigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string littleEndian32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

Orientation ofFile(const std::string& bytes) {
  std::istringstream in(bytes);
  Orientation o = qv::pagelift::imageOrientation(in);
  check(static_cast<int>(o) >= 1 && static_cast<int>(o) <= 8);
  return o;
}

std::string pngChunk(const std::string& type, std::string_view data) {
  return bigEndian32(static_cast<uint32_t>(data.size())) + type + std::string(data) + std::string(4, '\0');
}

std::string riffChunk(const std::string& type, std::string_view data) {
  return type + littleEndian32(static_cast<uint32_t>(data.size())) + std::string(data) +
         std::string(data.size() % 2, '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  ofFile(std::string(block));

  const Orientation direct = qv::pagelift::exifOrientation(block);
  check(static_cast<int>(direct) >= 1 && static_cast<int>(direct) <= 8);
  // The readers take the first 64 KiB of a longer block.
  const Orientation capped = qv::pagelift::exifOrientation(block.substr(0, kMaxBlock));

  const std::string prefix("Exif\0\0", 6);
  const std::string scan("\xFF\xDA\0\x08\x01\x01\0\0\x3F\0\x12\xFF\xD9", 13);
  if (size + 8 <= 0xFFFF) {
    std::string app1 = prefix + std::string(block);
    std::string jpeg = "\xFF\xD8\xFF\xE1";
    jpeg += static_cast<char>((app1.size() + 2) >> 8);
    jpeg += static_cast<char>((app1.size() + 2) & 0xFF);
    check(ofFile(jpeg + app1 + scan) == direct);
  }

  const std::string png = "\x89PNG\r\n\x1A\n" + pngChunk("IHDR", std::string(13, '\x01'));
  check(ofFile(png + pngChunk("eXIf", block) + pngChunk("IDAT", "\x78\x9C")) == capped);

  // A WebP's block may keep the JPEG segment's prefix, which the reader drops.
  std::string chunks = riffChunk("VP8L", std::string(9, '\x2F')) + riffChunk("EXIF", block);
  std::string webp = "RIFF" + littleEndian32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
  std::string_view kept = block.substr(0, kMaxBlock);
  if (kept.starts_with(prefix)) kept.remove_prefix(prefix.size());
  check(ofFile(webp) == qv::pagelift::exifOrientation(kept));
  return 0;
}
