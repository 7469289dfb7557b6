/*
 * Reduces a link snapshot to what the workspace page may display and wraps it in one script
 * statement. stateScript() runs pageState() first, so the encoder sees only the cleaned copy. The
 * caller's snapshot is never changed.
 */
#include "native/remote/pairing/remote_page_bridge.h"

#include <algorithm>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/remote/pairing/remote_pairing_policy.h"

namespace qv::RemotePageBridge {
namespace {

bool validID(const std::string& id) {
  Json value = id;
  return RemotePairingPolicy::deviceID(&value).has_value();
}

// Walks the policy's list, not the input, so the result is in canonical order without unknown or
// repeated names: {"chat", "x", "view", "chat"} gives {"view", "chat"}.
std::vector<std::string> knownScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : RemotePairingPolicy::scopes())
    if (std::find(scopes.begin(), scopes.end(), s) != scopes.end()) out.push_back(s);
  return out;
}

}  // namespace

RemoteLinkSnapshot pageState(const RemoteLinkSnapshot& snapshot) {
  RemoteLinkSnapshot out = snapshot;
  if (!connections.count(out.connection)) out.connection = "offline";
  out.macName = graphemePrefix(out.macName, 80);
  out.arrowColor = graphemePrefix(out.arrowColor, 16);

  out.devices.clear();
  // The cap counts entries read, not entries kept: of 60 devices the first 50 are looked at, and
  // an invalid one among them is not replaced by a later one.
  size_t devices = std::min(snapshot.devices.size(), maxDevices);
  for (size_t i = 0; i < devices; ++i) {
    RemoteDeviceInfo d = snapshot.devices[i];
    if (!validID(d.deviceId)) continue;
    d.name = RemotePairingPolicy::phoneName(d.name);
    d.scopes = knownScopes(d.scopes);
    if (d.lastSeenAt) d.lastSeenAt = graphemePrefix(*d.lastSeenAt, 40);
    out.devices.push_back(std::move(d));
  }

  if (out.screenSession) {
    if (!validID(out.screenSession->deviceId)) {
      out.screenSession.reset();
    } else {
      out.screenSession->deviceName = RemotePairingPolicy::phoneName(out.screenSession->deviceName);
    }
  }

  // Without the min, resize() would pad a short list with blank entries.
  out.audit.resize(std::min(out.audit.size(), maxAudit));
  for (auto& entry : out.audit) {
    entry.at = graphemePrefix(entry.at, 40);
    entry.deviceName = RemotePairingPolicy::phoneName(entry.deviceName);
    entry.command = graphemePrefix(entry.command, 64);
    entry.summary = graphemePrefix(entry.summary, 200);
  }
  return out;
}

std::optional<std::string> stateScript(const RemoteLinkSnapshot& snapshot) {
  try {
    // Strict handling throws on invalid UTF-8, which the catch below turns into an empty result.
    std::string text = pageState(snapshot).toJson().dump(-1, ' ', false, Json::error_handler_t::strict);
    // The whole state travels as one string literal, so nothing in it can end the statement;
    // the literal is kept to ASCII so no engine reads a line separator inside it.
    std::string literal = Json::array({text}).dump(-1, ' ', true, Json::error_handler_t::strict);
    return "window.qvRemoteState?.(JSON.parse((" + literal + ")[0]))";
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace qv::RemotePageBridge
