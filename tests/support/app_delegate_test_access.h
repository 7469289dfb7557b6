#pragma once
// The application delegate's one test peer: the shell state the tests read directly.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/shell/app_delegate.h"

namespace qv {

struct AppDelegateTestAccess {
  static bool isReady(const AppDelegate& d) { return d.readyRan_; }
  static PageActions& pageActions(AppDelegate& d) { return d.actions_; }
  static LocalBackend& localBackend(AppDelegate& d) { return d.backend_; }
  static const std::string& token(const AppDelegate& d) { return d.backend_.token(); }
  static const std::string& remoteToken(const AppDelegate& d) { return d.backend_.remoteToken(); }
  static SetupPermissions& setupPermissions(AppDelegate& d) { return d.setupPermissions_; }
  static const std::shared_ptr<BarDragHandle>& dragHandle(const AppDelegate& d) { return d.dragHandle_; }
  static std::optional<Point> barAnchor(const AppDelegate& d) { return d.barAnchor_; }
  static double dockLeft(const AppDelegate& d) { return d.dockLeft_; }
  static bool barHidden(const AppDelegate& d) { return d.barHidden_; }
  static std::optional<int> hotKey(const AppDelegate& d) { return d.hotKey_; }
  static const std::string& shortcutText(const AppDelegate& d) { return d.shortcutText_; }
  // The termination steps that ran at the last quit, by name, in order.
  static const std::vector<std::string>& terminationSteps(const AppDelegate& d) { return d.terminationSteps_; }
};

}  // namespace qv
