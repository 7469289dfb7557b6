/*
 * Builds the question shown before a phone gains scopes and runs it as a modal alert, turning the
 * pressed button into a yes or no.
 */
#include "native/remote/app/remote_scope_confirmation.h"

#include "native/platform/application.h"
#include "native/remote/pairing/remote_pairing_policy.h"

namespace qv::RemoteScopeConfirmation {

Alert alert(const std::string& deviceName, const std::vector<std::string>& added) {
  Alert a;
  a.style = Alert::Style::warning;
  a.messageText = "Let \u201c" + RemotePairingPolicy::phoneName(deviceName) + "\u201d do more on this Mac?";
  std::string labels;
  for (const auto& scope : added) {
    if (!labels.empty()) labels += ", ";
    labels += RemotePairingPolicy::scopeLabel(scope);
  }
  a.informativeText = "It will also be able to " + labels + ".";
  // The order matters: confirm() takes button index 0 as consent, so Allow must stay first.
  a.buttons = {{"Allow", ""}, {"Cancel", "\x1b"}};
  return a;
}

bool confirm(Dialogs& dialogs, Application* application, const std::string& deviceName,
             const std::vector<std::string>& added) {
  if (added.empty()) return true;
  if (application) application->activateIgnoringOtherApps();
  // Any result other than 0 counts as a refusal.
  return dialogs.runModal(alert(deviceName, added)) == 0;
}

}  // namespace qv::RemoteScopeConfirmation
