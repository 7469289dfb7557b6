#pragma once
// The phone link's published state and the records handed to the pairing window.
// Plain values copied between queues. The four JSON records write every key of their form
// (an empty optional as null) and read strictly: a missing required key or a value of the
// wrong type fails the whole record, and with it any list or snapshot that holds it.

#include <optional>
#include <string>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv {

struct RemoteDeviceInfo {
  std::string deviceId;
  std::string name;
  std::string platform;
  std::string pairedVia;  // "scan_signin", "pair", ...
  std::vector<std::string> scopes;
  std::optional<std::string> lastSeenAt;
  std::string status;  // "active", "finishing_setup", "not_approved" or "pair_again"

  Json toJson() const;
  [[nodiscard]] static std::optional<RemoteDeviceInfo> fromJson(const Json& json);
  friend bool operator==(const RemoteDeviceInfo&, const RemoteDeviceInfo&) = default;
};

struct RemoteAuditEntry {
  std::string at;
  std::string deviceName;
  std::string command;
  std::string summary;

  Json toJson() const;
  [[nodiscard]] static std::optional<RemoteAuditEntry> fromJson(const Json& json);
  friend bool operator==(const RemoteAuditEntry&, const RemoteAuditEntry&) = default;

  // The audit list as stored in the user defaults: a JSON array of entries, newest last.
  static Json listToJson(const std::vector<RemoteAuditEntry>& entries);
  static std::optional<std::vector<RemoteAuditEntry>> listFromJson(const Json& json);
};

struct RemoteScreenLive {
  std::string deviceId;
  std::string deviceName;
  bool control = false;

  Json toJson() const;
  [[nodiscard]] static std::optional<RemoteScreenLive> fromJson(const Json& json);
  friend bool operator==(const RemoteScreenLive&, const RemoteScreenLive&) = default;
};

struct RemoteLinkSnapshot {
  bool enabled = false;
  bool paused = false;
  std::string connection;  // "off", "connecting", "online" or "offline"
  std::string macName;
  std::string arrowColor;
  std::vector<RemoteDeviceInfo> devices;
  std::vector<RemoteAuditEntry> audit;
  bool removed = false;
  bool screenEnabled = false;
  std::optional<RemoteScreenLive> screenSession;

  Json toJson() const;
  // "removed" and "screen_enabled" are required here, although construction defaults them.
  [[nodiscard]] static std::optional<RemoteLinkSnapshot> fromJson(const Json& json);
  friend bool operator==(const RemoteLinkSnapshot&, const RemoteLinkSnapshot&) = default;
};

// An offer the pairing window shows. No equality.
struct RemotePairingOffer {
  std::string pairingId;
  std::string qrPayload;
  std::string typedCode;
  double expiresAt = 0;  // seconds since 1970
};

// A phone's valid claim waiting for Allow or Deny. No equality.
struct RemotePairingRequest {
  std::string pairingId;
  std::string phoneName;  // already cleaned
  std::string platform;
  std::string comparisonCode;
  bool wantsSignin = false;
  bool contested = false;
};

}  // namespace qv
