#pragma once
// Code signatures that tests script on disk. A bundle counts as signed for a requirement
// when it holds the file "headless-signature" whose whole text is that requirement; its
// info dictionary is the JSON object in its file "info.json". Both files travel with a
// copy of the bundle, as a real signature does.

#include "native/platform/code_signature.h"

namespace qv {

class ScriptedCodeSignature final : public CodeSignature {
 public:
  bool satisfies(const std::filesystem::path& bundle, const std::string& requirement) override;
  std::optional<std::string> infoValue(const std::filesystem::path& bundle, std::string_view key) override;

  // Writes a bundle folder at `bundle` with the given build number, signed for
  // `requirement` when it is given and unsigned otherwise.
  static void makeBundle(const std::filesystem::path& bundle, const std::string& build,
                         const std::optional<std::string>& requirement);
};

}  // namespace qv
