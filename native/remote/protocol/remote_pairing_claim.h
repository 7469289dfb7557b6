#pragma once
// The Mac's side of pairing: the records the pairing service keeps while it pairs a phone,
// the result of judging a phone's claim, and the relay's device row. The judging and the
// grant are members of RemoteCore; these are plain values.

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "native/base/codec.h"

namespace qv {

// Dates are seconds since 1970.
struct RemoteOfferSecrets {
  std::string pairingId;
  Bytes s;  // 16 bytes, carried in the QR link
  Bytes t;  // 5 bytes, carried in the typed code
  std::string handle;
  double claimDeadline = 0;
  double expiresAt = 0;
};

struct RemoteClaim {
  std::string pairingId;
  std::string deviceId;
  std::string name;  // cleaned, never empty
  std::string platform;
  std::string ds;
  std::string dx;
  std::string du;
  Bytes transcriptHash;
  std::string code;       // six-digit comparison code
  std::string pairedVia;  // "scan", "code" or "scan_signin"
  bool wantsSignin = false;
  bool contested = false;
  std::string proof;  // exactly as the claim carried it
  double expiresAt = 0;
  friend bool operator==(const RemoteClaim&, const RemoteClaim&) = default;
};

struct RemoteClaimResult {
  struct BadProof {
    friend bool operator==(BadProof, BadProof) = default;
  };
  struct Malformed {
    friend bool operator==(Malformed, Malformed) = default;
  };
  std::variant<RemoteClaim, BadProof, Malformed> value;

  static RemoteClaimResult valid(RemoteClaim claim) { return {std::move(claim)}; }
  static RemoteClaimResult badProof() { return {BadProof{}}; }
  static RemoteClaimResult malformed() { return {Malformed{}}; }
  bool isValid() const { return std::holds_alternative<RemoteClaim>(value); }
  bool isBadProof() const { return std::holds_alternative<BadProof>(value); }
  const RemoteClaim* claim() const { return std::get_if<RemoteClaim>(&value); }
  friend bool operator==(const RemoteClaimResult&, const RemoteClaimResult&) = default;
};

struct RemotePairingState {
  // The distant past of the idle state.
  static constexpr double distantPast = -62135769600.0;

  bool active = false;
  double since = distantPast;
  std::map<std::string, RemoteOfferSecrets> offers;
  std::optional<std::string> currentId;
  std::map<std::string, RemoteClaim> claims;
  // The marker of the claim last evaluated per offer: its proof, then "|contested" if so.
  std::map<std::string, std::string> evaluated;
  double retryAt = distantPast;
  double lastPoll = distantPast;

  // True when the shown offer, with no claim held, has reached its claim deadline.
  bool rotationDue(double now) const;
};

struct RemoteServerDevice {
  std::string id;
  std::string name;  // already cleaned
  std::string platform;
  std::string pairedVia;
  std::optional<double> createdAt;
  std::optional<std::string> lastSeenAt;
  bool finishingSetup = false;
  friend bool operator==(const RemoteServerDevice&, const RemoteServerDevice&) = default;
};

}  // namespace qv
