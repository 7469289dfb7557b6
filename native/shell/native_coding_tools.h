#pragma once
// Whether a dropped or picked application is a runnable copy of one of the supported
// coding tools, and what the bar page is told about it; and the bar's drop routing.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/bundles.h"
#include "native/platform/web_view.h"

namespace qv {

namespace NativeCodingTools {

// {"tool", "app_path", "bundle_id", "name"}.
using Identity = std::map<std::string, std::string>;

// A path whose extension, after symbolic links are resolved, is "app" in any letter case.
bool isApplication(const std::filesystem::path& url);
// The identity of a runnable supported application (and of `tool`, when one is asked for).
std::optional<Identity> identity(const std::filesystem::path& url, const std::optional<std::string>& tool,
                                 const BundleReader& bundles);

}  // namespace NativeCodingTools

// The drop routing of the bar page's web view: applications go to coding-tool
// registration, a folder to the page as a path, anything else to the page itself.
class BarDropTarget final : public DragInterceptor {
 public:
  struct Owner {
    std::function<void(const std::filesystem::path& app)> registerCodingTool;
    std::function<void(const std::string& folder)> sendFolder;
  };
  BarDropTarget(const BundleReader& bundles, Owner owner) : bundles_(bundles), owner_(std::move(owner)) {}

  std::optional<DragOperation> draggingEntered(const std::vector<std::filesystem::path>& urls) override;
  std::optional<bool> performDragOperation(const std::vector<std::filesystem::path>& urls) override;

 private:
  const BundleReader& bundles_;
  Owner owner_;
};

}  // namespace qv
