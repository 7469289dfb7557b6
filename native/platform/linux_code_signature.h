#pragma once
// Code signatures on Linux: there is no way here to check the maker's signature on a
// bundle, so nothing counts as signed and anything that depends on it stays off.

#include "native/platform/code_signature.h"

namespace qv {

class LinuxCodeSignature final : public CodeSignature {
 public:
  bool satisfies(const std::filesystem::path&, const std::string&) override { return false; }
  std::optional<std::string> infoValue(const std::filesystem::path&, std::string_view) override { return std::nullopt; }
};

}  // namespace qv
