#pragma once
// The browser's one test peer: the profile folder it was started with, and its program's own
// hold on the profile's owner file.

#include <filesystem>

#include "native/platform/chromium/browser_profile.h"
#include "native/platform/chromium/chromium_browser.h"

namespace qv {

struct BrowserProfileTestAccess {
  // Closes the program's own descriptor of the owner file, as its kill would.
  static void dropOwnerAsAKillWould(BrowserProfile& p) { p.owner_.reset(); }
};

struct ChromiumBrowserTestAccess {
  static const std::filesystem::path& profileFolder(const ChromiumBrowser& b) { return b.profile_.folder(); }
  // As above; the browser keeps its own descriptor.
  static void dropOwnerAsAKillWould(ChromiumBrowser& b) { BrowserProfileTestAccess::dropOwnerAsAKillWould(b.profile_); }
};

}  // namespace qv
