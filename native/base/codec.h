#pragma once
// Strict binary-to-text codecs. Decoders refuse anything that is not the one canonical
// encoding of some byte string: wrong alphabet, wrong padding, non-zero trailing bits,
// white space, impossible lengths.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string toString(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Standard alphabet, padded with '='.
std::string base64Encode(std::span<const uint8_t> data);
[[nodiscard]] std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe alphabet ('-', '_'), no padding.
std::string base64UrlEncode(std::span<const uint8_t> data);
[[nodiscard]] std::optional<Bytes> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const uint8_t> data);
// Accepts lower-case digits only unless `allowUpper`.
[[nodiscard]] std::optional<Bytes> hexDecode(std::string_view text, bool allowUpper = false);

}  // namespace qv
