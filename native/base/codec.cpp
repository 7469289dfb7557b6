#include "native/base/codec.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two output characters of every 12-bit value: one lookup per half of a 3-byte group.
struct CharPairs {
  char pairs[4096][2];
};
constexpr CharPairs makePairs(const char* alphabet) {
  CharPairs t{};
  for (int v = 0; v < 4096; ++v) {
    t.pairs[v][0] = alphabet[v >> 6];
    t.pairs[v][1] = alphabet[v & 63];
  }
  return t;
}
constexpr CharPairs kStdPairs = makePairs(kStd);
constexpr CharPairs kUrlPairs = makePairs(kUrl);

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step with byte shuffles, while sixteen bytes remain
// readable. Returns how many input bytes it consumed (a multiple of 3).
__attribute__((target("ssse3"))) size_t encodeWide(const uint8_t* in, size_t size, char* out, bool url) {
  // The offset from each 6-bit value to its character, indexed by a class of the value:
  // 13 for A-Z, 0 for a-z, 1-10 for digits, 11 and 12 for the last two characters.
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, (url ? '-' : '+') - 62, (url ? '_' : '/') - 63, 'A', 0, 0);
  // Each 32-bit lane gets the bytes b1 b0 b2 b1 of its 3-byte group.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  size_t i = 0;
  for (; i + 16 <= size; i += 12) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    // Move the four 6-bit fields of each lane into the low bits of its four bytes.
    __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    __m128i values = _mm_or_si128(hi, lo);
    __m128i klass = _mm_subs_epu8(values, _mm_set1_epi8(51));
    klass = _mm_or_si128(klass, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    __m128i chars = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, klass));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 3 * 4), chars);
  }
  return i;
}

bool hasWideEncoder() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

std::string encode(std::span<const uint8_t> d, const char* alphabet, bool pad) {
  // Sized once and written through a pointer: this runs over every sealed message and every
  // piece of microphone audio.
  const CharPairs& pairs = alphabet == kStd ? kStdPairs : kUrlPairs;
  const size_t rest = d.size() % 3;
  std::string out(d.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  size_t i = 0;
#if defined(__x86_64__)
  if (hasWideEncoder()) {
    i = encodeWide(d.data(), d.size(), o, alphabet == kUrl);
    o += i / 3 * 4;
  }
#endif
  // Six bytes at a time from one 8-byte load, while two bytes beyond them remain readable.
  for (; i + 8 <= d.size(); i += 6) {
    uint64_t x;
    std::memcpy(&x, d.data() + i, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    char group[8];
    std::memcpy(group, pairs.pairs[(x >> 52) & 0xFFF], 2);
    std::memcpy(group + 2, pairs.pairs[(x >> 40) & 0xFFF], 2);
    std::memcpy(group + 4, pairs.pairs[(x >> 28) & 0xFFF], 2);
    std::memcpy(group + 6, pairs.pairs[(x >> 16) & 0xFFF], 2);
    std::memcpy(o, group, 8);
    o += 8;
  }
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    std::memcpy(o, pairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, pairs.pairs[v & 0xFFF], 2);
    o += 4;
  }
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (pad) *o++ = '=', *o++ = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
  return out;
}

int value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded text of any valid length (len % 4 != 1); trailing bits must be zero.
[[nodiscard]] std::optional<Bytes> decodeBody(std::string_view t, bool url) {
  if (t.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(t.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = value(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string base64Encode(std::span<const uint8_t> data) { return encode(data, kStd, true); }
std::string base64UrlEncode(std::span<const uint8_t> data) { return encode(data, kUrl, false); }

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && body.size() % 4 == 1) return std::nullopt;
  return decodeBody(body, false);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeBody(text, true); }

std::string hexEncode(std::span<const uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text, bool allowUpper) {
  if (text.size() % 2) return std::nullopt;
  auto nib = [allowUpper](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (allowUpper && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int h = nib(text[i]), l = nib(text[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(uint8_t(h << 4 | l));
  }
  return out;
}

}  // namespace qv
