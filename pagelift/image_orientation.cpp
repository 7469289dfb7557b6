#include "pagelift/image_orientation.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace qv::pagelift {
namespace {

// A JPEG segment holds at most 64 KiB; the other containers' blocks are read as far.
constexpr size_t kMaxExifBytes = 64 * 1024;
constexpr uint32_t kOrientationTag = 0x0112;
constexpr uint32_t kShortType = 3;

[[nodiscard]] bool readExactly(std::istream& in, char* out, size_t n) {
  in.read(out, static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}

// Skipped by seeking, so a large image chunk ahead of a WebP's EXIF is not read through.
bool seekPast(std::istream& in, uint64_t n) {
  in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
  return !in.fail();
}

uint32_t bigEndian(const char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint32_t littleEndian(const char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Reads the first `n` bytes of a block (at most kMaxExifBytes of them) and reads its tag.
Orientation blockOrientation(std::istream& in, uint64_t n, std::string_view skippedPrefix = {}) {
  std::string block(static_cast<size_t>(std::min<uint64_t>(n, kMaxExifBytes)), '\0');
  if (!readExactly(in, block.data(), block.size())) return Orientation::topLeft;
  std::string_view tiff = block;
  if (!skippedPrefix.empty() && tiff.starts_with(skippedPrefix)) tiff.remove_prefix(skippedPrefix.size());
  return exifOrientation(tiff);
}

constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

// Segments up to the first scan, as the decoder reads them; the first APP1 that starts with
// "Exif\0\0" holds the block.
Orientation jpegOrientation(std::istream& in) {
  for (;;) {
    int c = in.get();
    if (c != 0xFF) return Orientation::topLeft;
    while (c == 0xFF) c = in.get();                       // fill bytes before a marker
    if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;  // markers without a length
    if (c == std::char_traits<char>::eof() || c == 0x00 || c == 0xD8 || c == 0xD9 || c == 0xDA)
      return Orientation::topLeft;
    char length[2];
    if (!readExactly(in, length, sizeof length)) return Orientation::topLeft;
    uint32_t size = bigEndian(length, 2);
    if (size < 2) return Orientation::topLeft;
    size -= 2;
    if (c == 0xE1 && size >= kExifPrefix.size()) {
      char prefix[kExifPrefix.size()];
      if (!readExactly(in, prefix, sizeof prefix)) return Orientation::topLeft;
      if (std::string_view(prefix, sizeof prefix) == kExifPrefix)
        return blockOrientation(in, size - kExifPrefix.size());
      size -= kExifPrefix.size();
    }
    if (!seekPast(in, size)) return Orientation::topLeft;
  }
}

// Chunks up to the image data: an eXIf chunk after it is ignored, as decoders that show
// pictures ignore it.
Orientation pngOrientation(std::istream& in) {
  for (;;) {
    char head[8];  // length, type
    if (!readExactly(in, head, sizeof head)) return Orientation::topLeft;
    uint32_t length = bigEndian(head, 4);
    std::string_view type(head + 4, 4);
    if (length > 0x7FFFFFFF || type == "IDAT" || type == "IEND") return Orientation::topLeft;
    if (type == "eXIf") return blockOrientation(in, length);
    if (!seekPast(in, uint64_t{length} + 4)) return Orientation::topLeft;  // the data and the checksum
  }
}

// Chunks within the RIFF length; the EXIF chunk follows the image data. Some writers keep
// the JPEG segment's "Exif\0\0" in front of the block.
Orientation webpOrientation(std::istream& in, uint64_t riffBytes) {
  uint64_t at = 4;  // past "WEBP"
  for (;;) {
    char head[8];  // type, length
    if (at + sizeof head > riffBytes || !readExactly(in, head, sizeof head)) return Orientation::topLeft;
    uint32_t length = littleEndian(head + 4, 4);
    at += sizeof head;
    if (length > riffBytes - at) return Orientation::topLeft;
    if (std::string_view(head, 4) == "EXIF") return blockOrientation(in, length, kExifPrefix);
    uint64_t padded = uint64_t{length} + (length & 1);  // chunks are padded to even
    if (!seekPast(in, padded)) return Orientation::topLeft;
    at += padded;
  }
}

}  // namespace

Orientation exifOrientation(std::string_view tiff) {
  if (tiff.size() < 8) return Orientation::topLeft;
  bool little = tiff.starts_with("II");
  if (!little && !tiff.starts_with("MM")) return Orientation::topLeft;
  auto read = [&](size_t at, int bytes) {
    return little ? littleEndian(tiff.data() + at, bytes) : bigEndian(tiff.data() + at, bytes);
  };
  if (read(2, 2) != 42) return Orientation::topLeft;
  uint32_t ifd = read(4, 4);
  if (ifd < 8 || ifd > tiff.size() - 2) return Orientation::topLeft;
  uint32_t entries = read(ifd, 2);
  if ((tiff.size() - ifd - 2) / 12 < entries) return Orientation::topLeft;
  for (uint32_t i = 0; i < entries; ++i) {
    size_t entry = ifd + 2 + size_t{12} * i;
    if (read(entry, 2) != kOrientationTag) continue;
    // One SHORT, kept in the first two bytes of the value field.
    if (read(entry + 2, 2) != kShortType || read(entry + 4, 4) != 1) return Orientation::topLeft;
    uint32_t value = read(entry + 8, 2);
    return value >= 1 && value <= 8 ? static_cast<Orientation>(value) : Orientation::topLeft;
  }
  return Orientation::topLeft;
}

Orientation imageOrientation(std::istream& in) {
  char magic[12];
  if (!readExactly(in, magic, 2)) return Orientation::topLeft;
  if (bigEndian(magic, 2) == 0xFFD8) return jpegOrientation(in);
  if (!readExactly(in, magic + 2, 6)) return Orientation::topLeft;
  if (std::string_view(magic, 8) == "\x89PNG\r\n\x1A\n") return pngOrientation(in);
  if (!readExactly(in, magic + 8, 4)) return Orientation::topLeft;
  if (std::string_view(magic, 4) == "RIFF" && std::string_view(magic + 8, 4) == "WEBP")
    return webpOrientation(in, littleEndian(magic + 4, 4));
  return Orientation::topLeft;
}

}  // namespace qv::pagelift
