// The page-safe copy of any snapshot that reads, and the script that carries it: caps hold,
// names are never empty, and the script's string literal gives back exactly the copy.
#include <cstdlib>
#include <string>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/remote/pairing/remote_page_bridge.h"
#include "native/remote/pairing/remote_pairing_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string name = qv::RemotePairingPolicy::phoneName(text);
  if (name.empty() || qv::graphemeCount(name) > qv::RemotePairingPolicy::maxNameLength) abort();

  auto json = qv::parseJson(text);
  if (!json) return 0;
  auto snapshot = qv::RemoteLinkSnapshot::fromJson(*json);
  if (!snapshot) return 0;
  qv::RemoteLinkSnapshot page = qv::RemotePageBridge::pageState(*snapshot);
  if (page.devices.size() > qv::RemotePageBridge::maxDevices || page.audit.size() > qv::RemotePageBridge::maxAudit)
    abort();
  if (!qv::RemotePageBridge::connections.count(page.connection)) abort();
  for (const auto& d : page.devices)
    if (d.name.empty() || d.deviceId.empty() || d.deviceId.size() > 128) abort();
  if (qv::RemotePageBridge::pageState(page) != page) abort();  // cleaning is settled after one pass

  auto script = qv::RemotePageBridge::stateScript(*snapshot);
  if (!script) return 0;
  const std::string prefix = "window.qvRemoteState?.(JSON.parse((";
  const std::string suffix = ")[0]))";
  if (script->compare(0, prefix.size(), prefix) != 0) abort();
  auto array = qv::parseJson(script->substr(prefix.size(), script->size() - prefix.size() - suffix.size()));
  if (!array || !array->is_array() || array->size() != 1 || !(*array)[0].is_string()) abort();
  auto state = qv::parseJson((*array)[0].get<std::string>());
  if (!state || *state != page.toJson()) abort();
  return 0;
}
