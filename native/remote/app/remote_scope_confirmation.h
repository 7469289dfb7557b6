#pragma once
// The user confirms before a paired phone gains scopes it did not have; taking scopes away
// needs no confirmation.

#include <string>
#include <vector>

#include "native/platform/dialogs.h"

namespace qv {
class Application;
}

namespace qv::RemoteScopeConfirmation {

// The warning alert naming the phone and what it would gain: "Allow" (Return does not press
// it) and "Cancel" (Escape).
Alert alert(const std::string& deviceName, const std::vector<std::string>& added);
// True when the change may go ahead: nothing is added, or the user chose Allow. Brings the
// application forward, so the question is not left behind another application's window, and
// blocks in the alert's modal loop.
bool confirm(Dialogs& dialogs, Application* application, const std::string& deviceName,
             const std::vector<std::string>& added);

}  // namespace qv::RemoteScopeConfirmation
