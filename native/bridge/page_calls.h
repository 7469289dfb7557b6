#pragma once
// Script text for calls into the backend's pages. Values only ever reach a script as JSON
// text; function names are the caller's own constants.

#include <optional>
#include <string>

#include "native/base/json_fwd.h"

namespace qv::PageCalls {

// Compact JSON text of a payload; nothing when it cannot be written (e.g. invalid UTF-8).
std::optional<std::string> encode(const Json& payload);

// The bar page call: window.<name> && window.<name>((["<text>"])[0]).
std::optional<std::string> barScript(const std::string& name, const std::string& text);

// The onboarding page call: window.<name>?.("<json>") with the JSON text as a quoted literal.
std::string onboardingScript(const std::string& name, const std::string& json);

}  // namespace qv::PageCalls
