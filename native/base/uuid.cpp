/*
 * Makes, prints and reads 16-byte UUIDs. Random bytes get the version and variant bits stamped in,
 * while parsing takes the bytes as written and does not check those bits. The hyphenated forms can
 * be parsed back; the token form cannot, as it has 32 characters.
 */
#include "native/base/uuid.h"

#include "native/base/random.h"

namespace qv {

Uuid Uuid::random() {
  Uuid u;
  fillRandom(u.bytes);
  // The high four bits become 4, so 0xAB turns into 0x4B.
  u.bytes[6] = uint8_t((u.bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, so 0xFF turns into 0xBF.
  u.bytes[8] = uint8_t((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

namespace {
std::string format(const Uuid& u, bool upper, bool hyphens) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[u.bytes[i] >> 4];
    out += digits[u.bytes[i] & 15];
  }
  return out;
}
}  // namespace

std::string Uuid::lower() const { return format(*this, false, true); }
std::string Uuid::upper() const { return format(*this, true, true); }
std::string Uuid::token() const { return format(*this, true, false); }

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  Uuid u;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Each group has an even length, so a pair never runs into an expected hyphen or past the end.
    int h = nib(t[i]), l = nib(t[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    u.bytes[b++] = uint8_t(h << 4 | l);
    i += 2;
  }
  return u;
}

}  // namespace qv
