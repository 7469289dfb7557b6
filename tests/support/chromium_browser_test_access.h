#pragma once
// The browser's one test peer: the profile folder it was started with.

#include <filesystem>

#include "native/platform/chromium/chromium_browser.h"

namespace qv {

struct ChromiumBrowserTestAccess {
  static const std::filesystem::path& profileFolder(const ChromiumBrowser& b) { return b.profile_; }
};

}  // namespace qv
