#pragma once
// Code signatures of application bundles on disk, and the facts a bundle carries about itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class CodeSignature {
 public:
  virtual ~CodeSignature() = default;
  // True only when the bundle's code is validly signed (all architectures, nested code,
  // strict) and satisfies `requirement`. Checked afresh on every call.
  virtual bool satisfies(const std::filesystem::path& bundle, const std::string& requirement) = 0;
  // A text value of the bundle's info dictionary; none when the bundle cannot be read, the
  // key is missing or the value is not text.
  virtual std::optional<std::string> infoValue(const std::filesystem::path& bundle, std::string_view key) = 0;
};

}  // namespace qv
