#pragma once
// Reading an application bundle at a path: its identifier, the text values of its info
// dictionary and where its executable lies.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qv {

struct BundleInfo {
  std::optional<std::string> identifier;
  // The info dictionary's text values by key; values of other types are left out.
  std::map<std::string, std::string> infoStrings;
  // The executable the bundle names; whether it exists is not checked here.
  std::optional<std::filesystem::path> executable;
};

class BundleReader {
 public:
  virtual ~BundleReader() = default;
  // Nothing when no bundle opens at the path.
  virtual std::optional<BundleInfo> bundleAt(const std::filesystem::path& path) const = 0;
};

}  // namespace qv
