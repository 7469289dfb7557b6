#include "pagelift/image_size.h"

#include <cstdlib>
#include <cstring>

namespace qv::pagelift {
namespace {

[[nodiscard]] bool readBytes(std::istream& in, unsigned char* out, std::streamsize n) {
  in.read(reinterpret_cast<char*>(out), n);
  return in.gcount() == n;
}

bool skip(std::istream& in, std::streamsize n) {
  in.ignore(n);
  return in.gcount() == n;
}

// Data sub-blocks: a length byte, that many bytes, until a zero length.
bool skipSubBlocks(std::istream& in) {
  for (;;) {
    int n = in.get();
    if (n == std::char_traits<char>::eof()) return false;
    if (n == 0) return true;
    if (!skip(in, n)) return false;
  }
}

// A colour table follows when the flag's top bit is set; its size is in the low three bits.
std::streamsize colourTableBytes(unsigned char flags) { return (flags & 0x80) != 0 ? 3 << ((flags & 7) + 1) : 0; }

uint32_t littleEndian16(const unsigned char* p) { return p[0] | (uint32_t{p[1]} << 8); }

int32_t littleEndian32(const unsigned char* p) {
  uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  int32_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

}  // namespace

std::optional<uint64_t> gifDecodedPixels(std::istream& in) {
  unsigned char head[13];  // signature, version, logical screen descriptor
  if (!readBytes(in, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) return std::nullopt;
  uint64_t total = 0;
  if (!skip(in, colourTableBytes(head[10]))) return total;
  for (;;) {
    int record = in.get();
    if (record == 0x21) {  // extension: a label, then sub-blocks
      if (in.get() == std::char_traits<char>::eof() || !skipSubBlocks(in)) return total;
    } else if (record == 0x2C) {  // image: left, top, width, height, flags
      unsigned char d[9];
      if (!readBytes(in, d, sizeof d)) return total;
      total += uint64_t{littleEndian16(d + 4)} * littleEndian16(d + 6);
      if (!skip(in, colourTableBytes(d[8]))) return total;
      // The LZW code size, then the compressed data.
      if (in.get() == std::char_traits<char>::eof() || !skipSubBlocks(in)) return total;
    } else {
      return total;  // the trailer, an unknown record or the end
    }
  }
}

std::optional<uint64_t> bmpPixels(std::istream& in) {
  unsigned char head[26];  // file header, then the information header's size, width, height
  if (!readBytes(in, head, sizeof head) || head[0] != 'B' || head[1] != 'M') return std::nullopt;
  auto size = [](int32_t v) { return static_cast<uint64_t>(std::llabs(int64_t{v})); };
  return size(littleEndian32(head + 18)) * size(littleEndian32(head + 22));
}

}  // namespace qv::pagelift
