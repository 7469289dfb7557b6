/*
 * Answers window list reads from two scripted lists, ordinary windows and desktop elements, under
 * one mutex. Each read returns a fresh copy, with the desktop elements placed after the windows
 * when the caller wants them.
 */
#include "native/platform/headless/headless_window_list.h"

namespace qv {

std::optional<std::vector<WindowListEntry>> HeadlessWindowList::onScreenWindows(bool excludeDesktopElements) const {
  std::lock_guard lock(mutex_);
  // Counted before the unreadable check, so failed reads show up in reads() too.
  ++reads_;
  if (unreadable_) return std::nullopt;
  auto out = windows_;
  if (!excludeDesktopElements) out.insert(out.end(), desktop_.begin(), desktop_.end());
  return out;
}

void HeadlessWindowList::setWindows(std::vector<WindowListEntry> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void HeadlessWindowList::setDesktopElements(std::vector<WindowListEntry> windows) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(windows);
}

void HeadlessWindowList::setUnreadable(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

int HeadlessWindowList::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace qv
