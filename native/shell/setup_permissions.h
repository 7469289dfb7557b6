#pragma once
// Reads and requests the six setup permissions and reports one snapshot of all six after
// each read or request; posts the task-ready notification.

#include <functional>
#include <string>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/base/result.h"
#include "native/platform/accessibility.h"
#include "native/platform/permissions.h"
#include "native/platform/workspace.h"

namespace qv {

class SetupPermissions {
 public:
  static constexpr const char* kScreenSentence =
      "Enable Screen Recording for Quorvel in System Settings, then quit and reopen the app.";
  static constexpr const char* kLoginPrefix = "Move Quorvel to Applications to enable Open at Login. ";
  static constexpr const char* kUnavailable = "This setup option is unavailable.";
  static constexpr const char* kPanePrefix = "x-apple.systempreferences:com.apple.preference.security?";
  static constexpr const char* kNotificationsPane =
      "x-apple.systempreferences:com.apple.Notifications-Settings.extension";

  // Answers from the sources may arrive on any thread; reports run on `main`.
  SetupPermissions(PermissionSources& sources, Accessibility& accessibility, Workspace& workspace, Executor& main);
  ~SetupPermissions();

  // Called on the main thread with {"permissions": {...}, "error": text}; the text is empty
  // when the last request did not fail.
  std::function<void(const Json&)> event;

  // How the request a snapshot follows ended.
  using Outcome = Result<void, std::string>;

  void status(Outcome outcome = {});
  void request(const std::string& name);
  void disableLogin();
  void notifyTask(const std::string& id);

 private:
  void settings(const std::string& pane);
  void report(NotificationAuthorization notifications, const Outcome& outcome);

  PermissionSources& sources_;
  Accessibility& accessibility_;
  Workspace& workspace_;
  Executor& main_;
  WeakAnchor anchor_;
};

}  // namespace qv
