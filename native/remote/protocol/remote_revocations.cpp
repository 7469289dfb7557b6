/*
 * Takes devices out of the trust store when they are revoked, and lists the relay's devices that
 * the store does not trust. A removal is saved first, and only then are the per-device caches in
 * memory cleared.
 */
#include <algorithm>
#include <set>

#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_relay_date.h"

namespace qv {

Result<std::vector<std::string>, RemoteLinkError> RemoteCore::applyRevocations(
    const std::vector<std::string>& deviceIds) {
  // The set drops repeated ids and fixes the order of the answer. Ids the store does not know are
  // left out, and if none remain nothing is saved.
  std::set<std::string> found;
  for (const auto& id : deviceIds)
    if (store_.devices.count(id)) found.insert(id);
  std::vector<std::string> removed(found.begin(), found.end());
  if (removed.empty()) return removed;
  auto persisted = update([&](RemoteTrustStore& s) {
    for (const auto& id : removed) s.devices.erase(id);
  });
  // Returning here keeps the cached keys and outgoing counters when the save fails.
  if (!persisted) return Failure{persisted.error()};
  for (const auto& id : removed) {
    keyCache_.erase(id);
    nextOut_.erase(id);
  }
  return removed;
}

std::vector<RemoteDeviceInfo> RemoteCore::unapproved(const std::vector<RemoteServerDevice>& rows) const {
  std::optional<double> epoch;
  if (store_.trustEpoch) epoch = RemoteRelayDate::parseDate(*store_.trustEpoch);
  std::vector<RemoteDeviceInfo> out;
  for (const auto& row : rows) {
    if (store_.devices.count(row.id)) continue;
    // Only a device created strictly before the trust epoch is told to pair again. If either date
    // is missing, or the epoch does not parse, it is "not_approved".
    const bool again = epoch && row.createdAt && *row.createdAt < *epoch;
    out.push_back(RemoteDeviceInfo{row.id,
                                   row.name,
                                   row.platform,
                                   row.pairedVia == "scan_signin" ? "scan_signin" : "pair",
                                   {},
                                   row.lastSeenAt,
                                   again ? "pair_again" : "not_approved"});
  }
  return out;
}

}  // namespace qv
