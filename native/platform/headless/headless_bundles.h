#pragma once
// Bundles described on disk: a folder holding "Contents/Info.json", a JSON object of the
// info dictionary. Its "CFBundleIdentifier" is the identifier and its "CFBundleExecutable"
// names the executable in "Contents/MacOS".

#include "native/platform/bundles.h"

namespace qv {

class HeadlessBundleReader final : public BundleReader {
 public:
  std::optional<BundleInfo> bundleAt(const std::filesystem::path& path) const override;

  // Writes such a description (for tests and sample bundles); false when it cannot.
  static bool describe(const std::filesystem::path& bundle, const std::map<std::string, std::string>& info);
};

}  // namespace qv
