#pragma once
// The Mac's durable memory of the phone link: the trusted phones with their keys and
// sequence state, the Mac's identity on the relay, and the ledger of admitted envelope ids.
// Plain values; the core owns the live copy and the link service stores its JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/base/json.h"
#include "native/remote/protocol/remote_replay_window.h"

namespace qv {

class RemoteDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RemoteTrustedDevice {
  std::string deviceId;
  std::string name;
  std::string platform;
  std::string pairedVia;
  std::vector<std::string> scopes;
  std::string ds;  // signing public key, 87 base64url symbols
  std::string dx;  // key-agreement public key
  std::string du;  // step-up signing public key
  std::string th;  // pairing transcript hash, 43 base64url symbols
  std::string pairingId;
  int64_t pairedAt = 0;
  std::optional<int64_t> lastSeenAt;
  RemoteReplayWindow inbound;
  int64_t outboundCeiling = 0;
  std::optional<int64_t> pendingUntil;

  // Absent optionals are left out, never written as null.
  Json toJson() const;
  // Throws RemoteDecodingError; members are checked for their JSON types only.
  static RemoteTrustedDevice fromJson(const Json& json);

  friend bool operator==(const RemoteTrustedDevice&, const RemoteTrustedDevice&) = default;
};

struct RemoteTrustStore {
  int64_t version = 1;
  std::optional<std::string> ownerId;
  std::optional<std::string> macId;
  std::optional<std::string> registeredSession;
  std::optional<std::string> trustEpoch;
  std::optional<std::string> watermark;
  std::map<std::string, RemoteTrustedDevice> devices;
  std::map<std::string, int64_t> ledger;

  RemoteTrustStore() = default;
  explicit RemoteTrustStore(std::optional<std::string> owner) : ownerId(std::move(owner)) {}

  Json toJson() const;
  // Throws RemoteDecodingError; one bad record fails the whole store.
  static RemoteTrustStore fromJson(const Json& json);

  friend bool operator==(const RemoteTrustStore&, const RemoteTrustStore&) = default;
};

}  // namespace qv
