#pragma once
// A scripted window list.

#include <mutex>

#include "native/platform/window_list.h"
#include "native/platform/windows.h"

namespace qv {

class HeadlessWindowList final : public WindowList {
 public:
  std::optional<std::vector<WindowListEntry>> onScreenWindows(bool excludeDesktopElements) const override;
  int statusWindowLevel() const override { return WindowLevel::statusBar; }

  void setWindows(std::vector<WindowListEntry> windows);
  // Desktop elements are listed only when the caller does not exclude them.
  void setDesktopElements(std::vector<WindowListEntry> windows);
  // While set, reading the list fails.
  void setUnreadable(bool unreadable);
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WindowListEntry> windows_;
  std::vector<WindowListEntry> desktop_;
  bool unreadable_ = false;
  mutable int reads_ = 0;
};

}  // namespace qv
