#pragma once
// Version-4 UUIDs from the CSPRNG.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid random();
  // Accepts the 8-4-4-4-12 form in either case.
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

  std::string lower() const;  // canonical 8-4-4-4-12, lower case
  std::string upper() const;  // 8-4-4-4-12, upper case
  std::string token() const;  // 32 upper-case hexadecimal digits, no hyphens

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace qv
