/*
 * Matches application paths against a fixed table of bundle identifiers and routes what is dropped
 * on the bar page. A path has its symbolic links resolved before its bundle is read, and the first
 * failed test ends the check with no identity. The drop target keeps nothing between hover and
 * drop: both calls sort the paths afresh, applications before folders.
 */
#include "native/shell/native_coding_tools.h"

#include <unistd.h>

#include <algorithm>

#include "native/base/ascii.h"

namespace qv {

namespace NativeCodingTools {

namespace {

struct Entry {
  const char* tool;
  const char* name;
};

const std::map<std::string, Entry>& supportedBundles() {
  static const std::map<std::string, Entry> bundles = {
      {"com.openai.codex", {"codex", "Codex"}},
      {"com.anthropic.claudefordesktop", {"claude", "Claude Code"}},
  };
  return bundles;
}

// Uses the error-code overload so that a file system error does not throw; the path is then only
// tidied as text, with its links unresolved.
std::filesystem::path resolved(const std::filesystem::path& url) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(url, ec);
  return ec ? url.lexically_normal() : r;
}

bool isDirectory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

// Judges the name alone: a plain file called "notes.app" passes too, so identity tests for a
// directory itself.
bool isApplication(const std::filesystem::path& url) {
  return ascii::toLower(resolved(url).extension().string()) == ".app";
}

std::optional<Identity> identity(const std::filesystem::path& url, const std::optional<std::string>& tool,
                                 const BundleReader& bundles) {
  if (url.empty() || !isApplication(url)) return std::nullopt;
  std::filesystem::path app = resolved(url);
  if (!isDirectory(app)) return std::nullopt;
  auto bundle = bundles.bundleAt(app);
  if (!bundle || !bundle->identifier) return std::nullopt;
  auto entry = supportedBundles().find(*bundle->identifier);
  if (entry == supportedBundles().end()) return std::nullopt;
  if (tool && *tool != entry->second.tool) return std::nullopt;
  auto type = bundle->infoStrings.find("CFBundlePackageType");
  if (type == bundle->infoStrings.end() || type->second != "APPL") return std::nullopt;
  // The directory test is needed because X_OK on a directory means it may be searched, so access
  // alone would accept one.
  if (!bundle->executable || ::access(bundle->executable->c_str(), X_OK) != 0 || isDirectory(*bundle->executable))
    return std::nullopt;
  return Identity{{"tool", entry->second.tool},
                  {"app_path", app.string()},
                  {"bundle_id", *bundle->identifier},
                  {"name", entry->second.name}};
}

}  // namespace NativeCodingTools

namespace {
std::vector<std::filesystem::path> applications(const std::vector<std::filesystem::path>& urls) {
  std::vector<std::filesystem::path> apps;
  for (const auto& u : urls)
    if (NativeCodingTools::isApplication(u)) apps.push_back(u);
  return apps;
}

bool namesDirectory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}
}  // namespace

std::optional<DragOperation> BarDropTarget::draggingEntered(const std::vector<std::filesystem::path>& urls) {
  auto apps = applications(urls);
  // Application bundles are directories themselves, so they must be handled before the folder test
  // below. One supported application among several is enough for a copy.
  if (!apps.empty()) {
    bool any = std::any_of(apps.begin(), apps.end(),
                           [&](const auto& a) { return NativeCodingTools::identity(a, std::nullopt, bundles_); });
    return any ? DragOperation::copy : DragOperation::none;
  }
  if (std::any_of(urls.begin(), urls.end(), namesDirectory)) return DragOperation::copy;
  return std::nullopt;
}

std::optional<bool> BarDropTarget::performDragOperation(const std::vector<std::filesystem::path>& urls) {
  auto apps = applications(urls);
  if (!apps.empty()) {
    // Every application is handed over, including those identity would turn down.
    for (const auto& app : apps)
      if (owner_.registerCodingTool) owner_.registerCodingTool(app);
    return true;
  }
  // Only the first folder is sent: dropping a.txt, /x and /y sends "/x".
  auto folder = std::find_if(urls.begin(), urls.end(), namesDirectory);
  if (folder != urls.end()) {
    if (owner_.sendFolder) owner_.sendFolder(folder->string());
    return true;
  }
  return std::nullopt;
}

}  // namespace qv
