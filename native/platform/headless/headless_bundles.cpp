/*
 * Reads and writes bundle descriptions as JSON files on disk, so that bundleAt can read back what
 * describe wrote. A folder that is missing, or whose description cannot be read or is not a JSON
 * object, yields nullopt.
 */
#include "native/platform/headless/headless_bundles.h"

#include "native/base/file.h"
#include "native/base/json.h"

namespace qv {

namespace {
constexpr size_t kMaxDescription = 64 * 1024;
}

std::optional<BundleInfo> HeadlessBundleReader::bundleAt(const std::filesystem::path& path) const {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  auto text = readFile(path / "Contents" / "Info.json", kMaxDescription);
  if (!text) return std::nullopt;
  auto info = parseJson(*text);
  if (!info || !info->is_object()) return std::nullopt;
  BundleInfo out;
  // Values that are not strings are left out without failing the bundle. The executable's path is
  // only composed below; whether the file exists is not checked.
  for (const auto& [key, value] : info->items())
    if (value.is_string()) out.infoStrings.emplace(key, value.get<std::string>());
  out.identifier = jsonString(*info, "CFBundleIdentifier");
  // Only a plain file name: the executable stays inside the bundle.
  if (auto name = jsonString(*info, "CFBundleExecutable");
      name && !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos)
    out.executable = path / "Contents" / "MacOS" / *name;
  return out;
}

bool HeadlessBundleReader::describe(const std::filesystem::path& bundle,
                                    const std::map<std::string, std::string>& info) {
  std::error_code ec;
  // Also creates "Contents", the folder the description is written into. Folders that already
  // exist are no error, so a bundle can be described again.
  std::filesystem::create_directories(bundle / "Contents" / "MacOS", ec);
  if (ec) return false;
  Json object = Json::object();
  for (const auto& [k, v] : info) object[k] = v;
  return atomicWrite(bundle / "Contents" / "Info.json", dumpJson(object)).ok();
}

}  // namespace qv
