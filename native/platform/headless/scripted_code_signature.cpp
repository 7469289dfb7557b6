/*
 * Answers signature and info queries from two plain files inside the bundle folder, which
 * makeBundle writes. Nothing is cached, so each query sees the files as they are at that moment.
 */
#include "native/platform/headless/scripted_code_signature.h"

#include "native/base/file.h"
#include "native/base/json.h"

namespace qv {

bool ScriptedCodeSignature::satisfies(const std::filesystem::path& bundle, const std::string& requirement) {
  auto text = readFile(bundle / "headless-signature", 1u << 16);
  // The match is exact: even a trailing newline in the file makes the bundle count as unsigned.
  return text && *text == requirement;
}

std::optional<std::string> ScriptedCodeSignature::infoValue(const std::filesystem::path& bundle, std::string_view key) {
  auto text = readFile(bundle / "info.json", 1u << 20);
  if (!text) return std::nullopt;
  auto json = parseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return jsonString(*json, key);
}

void ScriptedCodeSignature::makeBundle(const std::filesystem::path& bundle, const std::string& build,
                                       const std::optional<std::string>& requirement) {
  std::filesystem::create_directories(bundle);
  (void)atomicWrite(bundle / "info.json", dumpJson(Json{{"CFBundleVersion", build}}));
  if (requirement) {
    (void)atomicWrite(bundle / "headless-signature", *requirement);
  } else {
    // A bundle rebuilt at the same path may still hold an earlier signature file, which would keep
    // it signed. The error code keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove(bundle / "headless-signature", ec);
  }
}

}  // namespace qv
