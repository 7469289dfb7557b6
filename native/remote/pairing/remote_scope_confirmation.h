#pragma once
// The user confirms before a paired phone gains scopes it did not have; taking scopes away
// needs no confirmation.

#include <string>
#include <vector>

#include "native/platform/dialogs.h"

namespace qv::RemoteScopeConfirmation {

// The warning alert naming the phone and what it would gain: "Allow" (Return does not press
// it) and "Cancel" (Escape).
Alert alert(const std::string& deviceName, const std::vector<std::string>& added);
// True when the change may go ahead: nothing is added, or the user chose Allow. Blocks in the
// alert's modal loop.
bool confirm(Dialogs& dialogs, const std::string& deviceName, const std::vector<std::string>& added);

}  // namespace qv::RemoteScopeConfirmation
