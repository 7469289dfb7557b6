#pragma once
// Which URLs a page may have opened in the user's browser: any https URL without user
// information, or a sign-in callback on the local backend.

#include <optional>
#include <string>
#include <string_view>

namespace qv::NativeWorkspaceURL {

// The URL to open, or none. `port` is the local backend's port.
std::optional<std::string> validated(std::string_view text, int port);

}  // namespace qv::NativeWorkspaceURL
