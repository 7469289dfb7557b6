#pragma once
// Which navigations the backend's pages may make: the backend's own origin stays in the
// view, preview pages only in sub-frames, outside web links go to the user's browser.

#include <cstdint>
#include <optional>
#include <string>

#include "native/platform/web_view.h"

namespace qv::NavigationRules {

struct Decision {
  NavigationPolicy policy = NavigationPolicy::cancel;
  std::optional<std::string> openExternally;  // after cancelling, hand this URL to the browser
};

// `workspace` is true for the workspace page's web view.
Decision decide(const NavigationAction& action, bool workspace, int64_t port, std::optional<int64_t> previewPort);

}  // namespace qv::NavigationRules
