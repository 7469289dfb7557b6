/*
 * Judges a phone's claim on a pairing offer and builds the signed grant for a trusted device. A
 * claim passes through shape checks, then key and name checks, and only then the proof, which is
 * checked against a hash recomputed from the offer, the Mac's own keys and the claim. The outcome
 * keeps a claim that cannot be read apart from one whose proof fails. The grant starts from a
 * device record instead, narrows its scopes to those pairing may give, and signs the canonical
 * form. Neither can work before the trust store holds a Mac id.
 */
#include "native/remote/protocol/remote_pairing_claim.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "native/base/text.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

namespace {

// The pointer refers into `object`, so it lives only as long as that JSON value stays unchanged. A
// missing member and one of another type both answer null.
const std::string* textMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

bool RemotePairingState::rotationDue(double now) const {
  if (!active || !claims.empty() || !currentId) return false;
  // A current id with no entry in `offers` is not due. The deadline itself already counts as
  // reached.
  auto it = offers.find(*currentId);
  return it != offers.end() && now >= it->second.claimDeadline;
}

std::string RemoteCore::cleanName(std::string_view text) {
  std::string out;
  bool pendingSpace = false;
  for (char32_t cp : codePoints(text)) {
    const int8_t type = u_charType(static_cast<UChar32>(cp));
    // This test comes before the white space test, so a tab or newline, being a control character,
    // vanishes without leaving a space: "a", tab, "b" gives "ab".
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
    if (isWhiteSpace(cp)) {
      // The space is only noted here and written before the next kept character. Runs shrink to
      // one space and none is left at either end: "  Ann   B " gives "Ann B".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    appendCodePoint(out, cp);
  }
  // Counting graphemes keeps a base character together with its combining marks at the cut.
  return graphemePrefix(out, 40);
}

RemoteClaimResult RemoteCore::evaluateClaim(const RemoteOfferSecrets& offer, const Json& row) const {
  const auto malformed = RemoteClaimResult::malformed();
  if (!store_.macId || !row.is_object()) return malformed;
  auto claimIt = row.find("claim");
  if (claimIt == row.end() || !claimIt->is_object()) return malformed;
  const Json& claim = *claimIt;
  const std::string* modeText = textMember(row, "mode");
  const std::string* viaText = textMember(row, "claim_via");
  const std::string mode = modeText ? *modeText : std::string();
  const std::string via = viaText ? *viaText : std::string();

  const std::string* deviceId = textMember(claim, "device_id");
  if (!deviceId || !RemoteCrypto::isUUID(*deviceId)) return malformed;
  // A device that is already trusted cannot claim again, so a claim never replaces the keys stored
  // under its id.
  if (store_.devices.count(*deviceId)) return malformed;
  const std::string* ds = textMember(claim, "ds");
  const std::string* dx = textMember(claim, "dx");
  const std::string* du = textMember(claim, "du");
  if (!ds || !dx || !du) return malformed;
  if (!RemoteCrypto::signingKey(*ds) || !RemoteCrypto::agreementKey(*dx) || !RemoteCrypto::signingKey(*du))
    return malformed;
  const std::string* platform = textMember(claim, "platform");
  if (!platform || (*platform != "ios" && *platform != "android")) return malformed;
  const std::string* proofText = textMember(claim, "proof");
  if (!proofText) return malformed;
  auto proof = RemoteCrypto::unb64url(*proofText, 32);
  if (!proof) return malformed;
  const std::string* rawName = textMember(claim, "name");
  std::string name = cleanName(rawName ? *rawName : std::string());
  // A name made only of white space or dropped characters ends up empty here and fails the whole
  // claim.
  if (name.empty()) return malformed;

  // Points at one of the offer's two secrets without copying it. The route decides which: a typed
  // code proves knowledge of `t`, the other accepted routes of `s`. Any other pair of mode and
  // route is malformed, for instance "signin" with "code".
  const Bytes* secret = nullptr;
  std::string pairedVia;
  if (mode == "pair" && via == "qr") {
    secret = &offer.s, pairedVia = "scan";
  } else if (mode == "pair" && via == "code") {
    secret = &offer.t, pairedVia = "code";
  } else if (mode == "signin" && (via == "signin" || via == "qr")) {
    secret = &offer.s, pairedVia = "scan_signin";
  } else {
    return malformed;
  }

  // The hash covers the pairing id, both device ids and the public keys of both sides. If one of
  // them differs from what the phone hashed, the proof does not match.
  Bytes th = RemoteCrypto::sha256(
      RemoteCrypto::transcript(offer.pairingId, *store_.macId, *deviceId, keys_->ms(), keys_->mx(), *ds, *dx, *du));
  if (!RemoteCrypto::proofValid(*proof, *secret, th)) return RemoteClaimResult::badProof();

  auto contested = row.find("contested");
  RemoteClaim out;
  out.pairingId = offer.pairingId;
  out.deviceId = *deviceId;
  out.name = std::move(name);
  out.platform = *platform;
  out.ds = *ds;
  out.dx = *dx;
  out.du = *du;
  // Must run before the hash is moved into `transcriptHash` on the next line.
  out.code = RemoteCrypto::comparisonCode(th);
  out.transcriptHash = std::move(th);
  out.pairedVia = std::move(pairedVia);
  out.wantsSignin = mode == "signin";
  // Only a JSON `true` counts; a missing member or another type reads as false.
  out.contested = contested != row.end() && contested->is_boolean() && contested->get<bool>();
  out.proof = *proofText;
  out.expiresAt = offer.expiresAt;
  return RemoteClaimResult::valid(std::move(out));
}

Result<Json, RemoteLinkError> RemoteCore::grant(const std::string& pairingId, const RemoteTrustedDevice& device) const {
  if (!store_.macId) return Failure{RemoteLinkError::unavailable};
  const auto& allowed = RemoteWire::pairingScopes();
  std::vector<std::string> scopes;
  for (const auto& scope : device.scopes)
    if (std::find(allowed.begin(), allowed.end(), scope) != allowed.end()) scopes.push_back(scope);
  // Sorting makes the signed bytes independent of the order in which the device record lists its
  // scopes.
  std::sort(scopes.begin(), scopes.end());
  Json body{{"v", 1},
            {"pairing_id", pairingId},
            {"mac_id", *store_.macId},
            {"device_id", device.deviceId},
            {"ds", device.ds},
            {"dx", device.dx},
            {"du", device.du},
            {"scopes", scopes},
            {"paired_at", device.pairedAt}};
  auto bytes = RemoteCrypto::canonicalData(body);
  if (!bytes) return Failure{RemoteLinkError::unavailable};
  // The Mac's keys report a signing failure by throwing.
  try {
    // The signature is added after the canonical bytes were taken, so it covers every member
    // except "sig" itself. Whoever verifies the grant has to leave "sig" out first.
    body["sig"] = base64UrlEncode(keys_->sign(*bytes));
  } catch (const std::exception& e) {
    return Failure{RemoteLinkError::crypto(e.what())};
  }
  return body;
}

}  // namespace qv
