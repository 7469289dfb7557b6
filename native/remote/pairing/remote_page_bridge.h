#pragma once
// The phone link's state as the workspace page may see it: a display-safe, capped copy of the
// snapshot, and the one script statement that hands it to the page as JSON text.

#include <optional>
#include <set>
#include <string>

#include "native/remote/protocol/remote_link_state.h"

namespace qv::RemotePageBridge {

// Connection states the page knows; anything else is shown as "offline".
inline const std::set<std::string, std::less<>> connections = {"off", "connecting", "online", "offline"};

inline constexpr size_t maxDevices = 50;
inline constexpr size_t maxAudit = 100;

// The page-safe copy: names cleaned, texts cut, unknown values replaced, lists capped, and
// devices or a desktop session with an invalid device id left out.
RemoteLinkSnapshot pageState(const RemoteLinkSnapshot& snapshot);

// "window.qvRemoteState?.(JSON.parse(([\"…\"])[0]))" carrying pageState(snapshot) as an escaped
// JSON string; nothing when the state cannot be encoded.
std::optional<std::string> stateScript(const RemoteLinkSnapshot& snapshot);

}  // namespace qv::RemotePageBridge
