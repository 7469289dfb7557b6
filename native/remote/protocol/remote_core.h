#pragma once
// The Mac's protocol core of the phone link: owns the trust store and the Mac's keys,
// admits or refuses every envelope from a phone, and seals every envelope to one.
// Not thread-safe: used on the link's one serial queue. The store changes only through
// `update` and `commit`, which persist before the change takes effect; a failure to persist
// is answered, with the store as it was.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "native/base/executor.h"
#include "native/base/json.h"
#include "native/base/result.h"
#include "native/remote/protocol/remote_envelope.h"
#include "native/remote/protocol/remote_link_state.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_pairing_claim.h"
#include "native/remote/protocol/remote_trust_store.h"

namespace qv {

struct RemoteRejection {
  std::string status;  // "rejected", "duplicate" or "expired"
  std::optional<std::string> reason;
  std::string type;            // the command type, or "unknown" before it was read
  bool authenticated = false;  // signed by the phone: commit it although refused
  bool replyable = false;      // the sender is a paired phone that can be answered
  friend bool operator==(const RemoteRejection&, const RemoteRejection&) = default;
};

struct RemoteInbound {
  RemoteEnvelope envelope;
  RemoteTrustedDevice device;
  std::string type;
  Json body;  // always an object
  bool stepUp = false;
  int64_t relayCreatedAt = 0;
};

using RemoteOpenResult = Result<RemoteInbound, RemoteRejection>;

class RemoteCore {
 public:
  // A trusted phone's two message keys, set up once and kept until the phone goes or the
  // store is reset.
  struct DirectionKeys {
    RemoteAesGcmKey d2m;
    RemoteAesGcmKey m2d;
  };
  // Makes a store durable, or says why it could not.
  using Persist = std::function<Result<void, RemoteLinkError>(const RemoteTrustStore&)>;

  // `clock` must outlive the core; its wall time is the core's now.
  RemoteCore(RemoteTrustStore store, std::shared_ptr<const RemoteMacKeys> keys, const Clock& clock, Persist persist);

  const RemoteTrustStore& store() const { return store_; }
  const RemoteMacKeys& keys() const { return *keys_; }
  int64_t nowSeconds() const;

  Result<void, RemoteLinkError> save();
  // Applies `body` to a copy; when the copy differs, persists it and only then adopts it.
  Result<void, RemoteLinkError> update(const std::function<void(RemoteTrustStore&)>& body);
  Result<void, RemoteLinkError> reset(std::optional<std::string> ownerId);
  // Fails with "keys" / "Device keys are invalid." for a phone's unusable keys.
  Result<const DirectionKeys*, RemoteLinkError> directionKeys(const RemoteTrustedDevice& device);

  // Judges an envelope from a phone; reads the store, never changes it. An admitted
  // command's body is moved out of the parsed plaintext, never copied.
  RemoteOpenResult open(const RemoteEnvelope& envelope, std::optional<int64_t> relayCreatedAt);
  // Spends an envelope's id and sequence number and persists, when that changes the store.
  // Works in place and undoes its change when persisting fails, leaving the store as it was.
  Result<void, RemoteLinkError> commit(const RemoteEnvelope& envelope);
  // Seals and signs `plaintext` for the trusted phone `to`. Fails with "unknown_device"
  // for a phone that is not trusted, and as makeEnvelope does.
  Result<RemoteEnvelope, RemoteLinkError> seal(const std::string& to, const std::string& cls,
                                               std::span<const uint8_t> plaintext, int64_t lifetime);

  static constexpr size_t ledgerCap = 2000;

  // Pairing. Judges a phone's claim on `offer` from the relay's pairing row; reads the
  // store and the keys only.
  RemoteClaimResult evaluateClaim(const RemoteOfferSecrets& offer, const Json& row) const;
  // The signed grant for an allowed phone. Fails with RemoteLinkError::unavailable without
  // a Mac id, with RemoteLinkError::crypto when signing fails.
  Result<Json, RemoteLinkError> grant(const std::string& pairingId, const RemoteTrustedDevice& device) const;
  // Drops control and format characters, collapses white space runs to one space, keeps
  // the first 40 characters.
  static std::string cleanName(std::string_view text);

  // Revocations. Removes the trusted phones among `deviceIds` with one persist and forgets
  // their keys and outbound numbers; returns the removed ids, sorted. A persist failure
  // passes through with nothing changed.
  Result<std::vector<std::string>, RemoteLinkError> applyRevocations(const std::vector<std::string>& deviceIds);
  // The relay's phones this Mac does not trust, as "pair_again" or "not_approved" rows.
  std::vector<RemoteDeviceInfo> unapproved(const std::vector<RemoteServerDevice>& rows) const;

 private:
  const Clock& clock_;
  RemoteTrustStore store_;
  std::shared_ptr<const RemoteMacKeys> keys_;
  Persist persist_;
  std::map<std::string, DirectionKeys> keyCache_;
  std::map<std::string, int64_t> nextOut_;
  // Phones' signing keys by their exact text, so admission parses each key once.
  std::optional<RemoteSigningPublicKey> signingKey(const std::string& text);
  std::map<std::string, RemoteSigningPublicKey> signingKeys_;
};

}  // namespace qv
