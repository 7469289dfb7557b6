#pragma once
// The browser's one test peer: the profile folder it was started with, and its program's own
// hold on the profile's owner file.

#include <filesystem>

#include "native/platform/chromium/chromium_browser.h"

namespace qv {

struct ChromiumBrowserTestAccess {
  static const std::filesystem::path& profileFolder(const ChromiumBrowser& b) { return b.profile_; }
  // Closes the program's own descriptor of the owner file, as its kill would; the browser keeps
  // its own.
  static void dropOwnerAsAKillWould(ChromiumBrowser& b) { b.owner_.reset(); }
};

}  // namespace qv
