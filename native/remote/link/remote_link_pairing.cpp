// Pairing a phone and looking after the trusted ones: offers and their rotation, claim
// watching with the wrong-proof lock-out, approval and the signed grant, rejection and the
// redemption watch, removal, scopes, the audit list and the backend's copy of the phones.
// Everything below the public entry points runs on `q`.
#include <algorithm>
#include <cmath>

#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/random.h"
#include "native/base/text.h"
#include "native/platform/user_defaults.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

namespace {

// Seconds an unclaimed offer's secrets are kept past its claim deadline. With a deadline at 100
// the offer survives until 115, so a claim made just in time but seen late can still be checked.
constexpr double offerGrace = 15;
// Seconds past the claim deadline during which an unclaimed offer is still polled; shorter than
// `offerGrace`, so the secrets outlive the last poll.
constexpr double watchWindow = 5;
constexpr double watchSpacing = 3;
// Seconds added to a phone's `pendingUntil` before the redemption watch gives up on it.
constexpr int64_t watchGrace = 30;
constexpr size_t auditLimit = 50;

bool listHas(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ---- offers ----

void RemoteLink::beginPairing(std::function<void(OfferResult)> completion) {
  // Switching the link on happens on the caller's side, before the work is queued; the rest reads
  // and changes pairing state and so runs on the queue. The completion is called exactly once per
  // attempt, through `deliver`.
  if (!enabled()) setEnabled(true);
  onQueue_([this, completion = std::move(completion)] {
    auto finish = [this, completion](OfferResult result) {
      deliver([completion, result = std::move(result)] { completion(result); });
    };
    running_ = true;
    reconcile();
    if (now() < lockedUntil_) return finish(Failure{RemoteLinkError::attempts});
    refreshSessionIfNeeded(true);
    if (!session_) return finish(Failure{RemoteLinkError::signedOut});
    if (!core_ || !cloudClient_) return finish(Failure{RemoteLinkError::unavailable});
    // Must come before the new state is set: it replaces `pairing_` as a whole and would wipe
    // `active` and `since`. Offers left from an earlier session are cancelled here too.
    endPairing("closed", true);
    pairing_.active = true;
    pairing_.since = now();
    requestOffer([this, finish](OfferResult result) {
      // A failed first offer switches pairing off, so the ticks do not go on rotating for a caller
      // that was told it failed. If an offer is already current, pairing stays on.
      if (!result && !pairing_.currentId) pairing_.active = false;
      finish(std::move(result));
    });
  });
}

// The id is ignored: the whole pairing session ends, not one offer.
void RemoteLink::cancelPairing(const std::string&) {
  onQueue_([this] { endPairing("closed", true); });
}

// Callers arriving while an offer is being made only join the waiting list, and one result answers
// them all. This keeps a panel opening and a rotation from creating two offers at once.
void RemoteLink::requestOffer(std::function<void(OfferResult)> completion) {
  offerWaiters_.push_back(std::move(completion));
  if (creatingOffer_) return;
  creatingOffer_ = true;
  auto deliverAll = [this](OfferResult result) {
    // The flag is cleared and the list moved out before the waiters run, so a waiter may ask for
    // another offer without being swallowed by this round or changing the list being walked.
    creatingOffer_ = false;
    auto waiters = std::move(offerWaiters_);
    offerWaiters_.clear();
    for (auto& w : waiters) w(result);
  };
  ensureRegistered([this, deliverAll](const Registration& registered) {
    if (!registered) return deliverAll(Failure{registered.error()});
    createOffer(deliverAll);
  });
}

void RemoteLink::createOffer(std::function<void(OfferResult)> completion) {
  // The core and client are held for the length of the call; the reply compares this `core` with
  // `core_` to notice that it was replaced meanwhile.
  std::shared_ptr<RemoteCore> core = core_;
  std::shared_ptr<RemoteCloud> client = cloudClient_;
  if (!core || !core->store().macId || !session_ || !client) return completion(Failure{RemoteLinkError::unavailable});
  // Checked again although `beginPairing` checks it, because rotations arrive here without passing
  // that test and registration may have taken time.
  if (now() < lockedUntil_) return completion(Failure{RemoteLinkError::attempts});
  const std::string macId = *core->store().macId;
  const std::string token = session_->token;
  // `s` travels in the QR payload and the service is sent only its hash; `t` is combined with the
  // returned handle into the typed code. Both are kept in `pairing_.offers`, since a claim can be
  // checked only against the values of its own offer.
  Bytes s = randomBytes(16);
  Bytes t = randomBytes(5);
  Json params = {{"p_mac_id", macId}, {"p_signin_hash", RemoteCrypto::signinHashHex(s)}};
  call(*client, "qv_remote_pair_begin", params, token,
       [this, core, client, macId, token, s, t, completion](RemoteCloudResult r) {
         if (!r.ok()) {
           cloudFailed(r.error());
           if (r.error().code == "rate_limited") return completion(Failure{RemoteLinkError::rateLimited});
           if (r.error().code == "signin_not_allowed") return completion(Failure{RemoteLinkError::notAllowed});
           return completion(Failure{RemoteLinkError::unavailable});
         }
         cloudOK();
         if (!cloudValue(r) || !cloudValue(r)->is_object()) return completion(Failure{RemoteLinkError::unavailable});
         auto rawId = jsonString(*cloudValue(r), "pairing_id");
         if (!rawId) return completion(Failure{RemoteLinkError::unavailable});
         const std::string id = toLower(*rawId);
         if (!RemoteCrypto::isUUID(id)) return completion(Failure{RemoteLinkError::unavailable});
         auto handle = jsonString(*cloudValue(r), "handle");
         if (!handle) return completion(Failure{RemoteLinkError::unavailable});
         auto code = RemoteCrypto::typedCode(*handle, t);
         if (!code) return completion(Failure{RemoteLinkError::unavailable});
         // Pairing may have ended, or the core changed, while the request was under way. The row
         // now exists remotely, so it is cancelled there instead of being stored in a state nobody
         // is showing.
         if (!pairing_.active || core_ != core) {
           call(*client, "qv_remote_pair_cancel", {{"p_pairing_id", id}, {"p_reason", "panel_closed"}}, token,
                [](RemoteCloudResult) {});
           return completion(Failure{RemoteLinkError::notPending});
         }
         // Deadlines run from the local time of the reply, not from a time in the row. The offer
         // shown expires with the claim window, while the stored secrets also carry the end of the
         // pairing window.
         const double created = now();
         pairing_.offers[id] = RemoteOfferSecrets{
             id, s, t, *handle, created + RemoteWire::claimWindow, created + RemoteWire::pairingWindow};
         // Only the pointer moves. Earlier offers stay in the map until they lapse, so a phone
         // that read the previous code just before a rotation can still claim it.
         pairing_.currentId = id;
         RemotePairingOffer offer;
         offer.pairingId = id;
         offer.qrPayload = std::string(RemoteWire::pairBase) + id + "#v=1&m=" + macId + "&ms=" + core->keys().ms() +
                           "&mx=" + core->keys().mx() + "&s=" + base64UrlEncode(s);
         offer.typedCode = *code;
         offer.expiresAt = created + RemoteWire::claimWindow;
         completion(offer);
       });
}

// `force` skips only the question whether a rotation is due. A waiting claim, an approval under
// way, an offer being created, the retry delay and the overall time limit hold back a forced
// rotation as well.
void RemoteLink::rotate(bool force) {
  if (!pairing_.active || !pairing_.claims.empty() || !approving_.empty() || creatingOffer_) return;
  if (now() < pairing_.retryAt) return;
  if (!force && !pairing_.rotationDue(now())) return;
  // Past the limit no new offers are made, but those already out remain and lapse through
  // `tickPairing`.
  if (now() - pairing_.since >= RemoteWire::rotationLimit) {
    pairing_.active = false;
    return;
  }
  requestOffer([this](OfferResult result) {
    if (result) {
      if (onPairingOffer) deliver([cb = onPairingOffer, offer = *result] { cb(offer); });
      return;
    }
    const RemoteLinkError& error = result.error();
    // `createOffer` answers `attempts` while the lock-out runs; the session is then ended as a
    // whole instead of being retried.
    if (error == RemoteLinkError::attempts) {
      lockPairing(std::nullopt);
    } else {
      // Without a delay each tick could try again at once. A rate-limited failure at time 100
      // blocks rotation until 160, any other failure until 110.
      pairing_.retryAt = now() + (error == RemoteLinkError::rateLimited ? 60 : 10);
    }
  });
}

// Pairings being approved, or approved but not yet redeemed, are exempt: cancelling their rows
// would pull the grant from under a phone that is about to use it. They get no cancel call and no
// notice here.
void RemoteLink::endPairing(const std::string& reason, bool cancelRemote) {
  std::set<std::string> exempt = approving_;
  if (core_) {
    for (const auto& [id, device] : core_->store().devices) {
      if (device.pendingUntil) exempt.insert(device.pairingId);
    }
  }
  // A set, because a claimed pairing is in both maps and should be cancelled once.
  std::set<std::string> ending;
  for (const auto& [id, offer] : pairing_.offers) ending.insert(id);
  for (const auto& [id, claim] : pairing_.claims) ending.insert(id);
  for (const auto& id : exempt) ending.erase(id);
  if (cancelRemote) {
    for (const auto& id : ending) {
      cloud([&](RemoteCloud& client, const std::string& token) {
        call(client, "qv_remote_pair_cancel", {{"p_pairing_id", id}, {"p_reason", "panel_closed"}}, token,
             [](RemoteCloudResult) {});
      });
    }
  }
  // Only pairings with a claim are reported, as those were put before the user; a bare offer ends
  // silently.
  for (const auto& [id, claim] : pairing_.claims) {
    if (!exempt.count(id)) notifyCancelled(id, reason);
  }
  // Everything in `pairing_` goes, retry delay and evaluated proofs included. The bad-proof times,
  // the lock-out and `approving_` live outside it and survive, so reopening pairing does not lift
  // a lock-out.
  pairing_ = RemotePairingState{};
}

void RemoteLink::notifyCancelled(const std::string& pairingId, const std::string& reason) {
  if (onPairingCancelled) deliver([cb = onPairingCancelled, pairingId, reason] { cb(pairingId, reason); });
}

// Reduces the row's status and reason to the words the callback uses. For example "cancelled" with
// "user_switched" gives "signed_out", "cancelled" with "rotated" gives "closed", and a status not
// named here, even an empty one, gives "expired".
std::string RemoteLink::cancelReason(const std::string& status, const std::optional<std::string>& reason) {
  const std::string r = reason.value_or("");
  if (status == "cancelled") {
    if (r == "contested" || r == "bad_proof") return r;
    if (r == "signed_out" || r == "user_switched") return "signed_out";
    return "closed";
  }
  if (status == "rejected") return "rejected";
  return "expired";
}

// ---- claims ----

void RemoteLink::tickPairing() {
  const double t = now();
  // Collected first and handled afterwards, since erasing entries and `afterClaimEnded` change the
  // maps being walked.
  std::vector<std::string> lapsed;
  for (const auto& [id, claim] : pairing_.claims) {
    if (claim.expiresAt <= t) lapsed.push_back(id);
  }
  for (const auto& id : lapsed) {
    pairing_.claims.erase(id);
    pairing_.offers.erase(id);
    notifyCancelled(id, "expired");
    afterClaimEnded(id);
  }
  // An offer stays while it may still be claimed or a late claim may show up, while a claim refers
  // to it, or while it is the current one and has not expired.
  std::erase_if(pairing_.offers, [&](const auto& entry) {
    const auto& [id, offer] = entry;
    return !(t < offer.claimDeadline + offerGrace || pairing_.claims.count(id) ||
             (pairing_.currentId == id && t < offer.expiresAt));
  });
  // `currentId` must name an offer that is still in the map, so it is cleared before the rotation
  // looks at the state.
  if (pairing_.currentId && !pairing_.offers.count(*pairing_.currentId)) pairing_.currentId.reset();
  rotate(false);
  std::set<std::string> poll;
  for (const auto& [id, claim] : pairing_.claims) poll.insert(id);
  // Unclaimed offers are polled a little past their deadline: with a deadline at 100, the last
  // poll starts before 105.
  for (const auto& [id, offer] : pairing_.offers) {
    if (!pairing_.claims.count(id) && offer.claimDeadline + watchWindow > t) poll.insert(id);
  }
  // A waiting claim sets the pace at 3 seconds even when the socket is joined. Without a claim,
  // polling drops to every 10 seconds with the socket and runs every 2 without it.
  const double interval = !pairing_.claims.empty() ? 3 : socketJoined_ ? 10 : 2;
  if (!poll.empty() && t - pairing_.lastPoll >= interval) {
    pairing_.lastPoll = t;
    checkClaims({poll.begin(), poll.end()});
  }
  tickWatches();
}

void RemoteLink::checkClaims(const std::vector<std::string>& ids) {
  if (!session_ || !cloudClient_) return;
  for (const auto& id : ids) {
    call(*cloudClient_, "qv_remote_pair_get", {{"p_pairing_id", id}}, session_->token, [this, id](RemoteCloudResult r) {
      if (!r.ok()) {
        cloudFailed(r.error());
        // An unclaimed offer the service no longer knows is useless and goes; a claimed one is
        // kept until it expires or its row reports an end. If the dropped offer was current, the
        // next tick clears `currentId`.
        if (r.error().code == "not_found" && !pairing_.claims.count(id)) pairing_.offers.erase(id);
        return;
      }
      cloudOK();
      if (cloudValue(r) && cloudValue(r)->is_object()) handlePairingRow(id, *cloudValue(r));
    });
  }
}

void RemoteLink::handlePairingRow(const std::string& id, const Json& row) {
  // During an approval the replies handled in `approve` decide the outcome; a polled row must not
  // end or re-announce the same pairing.
  if (!core_ || approving_.count(id)) return;
  const std::string status = jsonString(row, "status").value_or("");
  const std::optional<std::string> reason = jsonString(row, "cancel_reason");
  if (status == "claimed") {
    auto offer = pairing_.offers.find(id);
    if (offer == pairing_.offers.end()) return;
    std::string proof;
    if (const Json* claim = jsonObject(row, "claim")) proof = jsonString(*claim, "proof").value_or("");
    const bool contested = jsonBool(row, "contested") == true;
    // The same row comes back with each poll, so a claim is evaluated once per proof and contested
    // state. "abc" followed by "abc" is skipped, but "abc|contested" is new and sends the request
    // again with the flag set.
    const std::string key = proof + (contested ? "|contested" : "");
    if (auto it = pairing_.evaluated.find(id); it != pairing_.evaluated.end() && it->second == key) return;
    pairing_.evaluated[id] = key;
    auto result = core_->evaluateClaim(offer->second, row);
    if (const RemoteClaim* valid = result.claim()) {
      // The first valid claim holds its place: a later one with another proof does not replace
      // what the user is already looking at.
      if (auto waiting = pairing_.claims.find(id);
          waiting != pairing_.claims.end() && waiting->second.proof != valid->proof)
        return;
      RemoteClaim claim = *valid;
      claim.contested = contested;
      pairing_.claims[id] = claim;
      RemotePairingRequest request{id, claim.name, claim.platform, claim.code, claim.wantsSignin, contested};
      if (onPairingRequest) deliver([cb = onPairingRequest, request] { cb(request); });
      return;
    }
    // A claim that fails evaluation counts as a bad proof only when no valid claim is waiting, so
    // it cannot knock out the phone already shown.
    if (!pairing_.claims.count(id)) badProof(id);
    return;
  }
  static const std::set<std::string> ends = {"cancelled", "expired", "rejected", "redeemed", "approved"};
  if (!ends.count(status)) return;
  // An unclaimed offer that was replaced by a newer one is expected to end this way, so it goes
  // without a notice or another rotation.
  if (status == "cancelled" && reason == "rotated" && !pairing_.claims.count(id) && pairing_.currentId != id) {
    pairing_.offers.erase(id);
    return;
  }
  // Both facts are noted before the erasing, because they decide whether the user hears of it: a
  // superseded, unclaimed offer disappears quietly.
  const bool hadClaim = pairing_.claims.erase(id) > 0;
  const bool current = pairing_.currentId == id;
  pairing_.offers.erase(id);
  if (hadClaim || current) {
    notifyCancelled(id, cancelReason(status, reason));
    afterClaimEnded(id);
  }
}

// Counts wrong proofs in a sliding window and either moves on to a new offer or locks pairing. The
// offer is dropped in both cases, so one code cannot be tried repeatedly.
void RemoteLink::badProof(const std::string& id) {
  const double t = now();
  std::erase_if(badProofs_, [t](double at) { return !(t - at < RemoteWire::badProofWindow); });
  badProofs_.push_back(t);
  // Erased before a possible lock, so `endPairing` does not cancel the same row a second time with
  // another reason.
  pairing_.offers.erase(id);
  cloud([&](RemoteCloud& client, const std::string& token) {
    call(client, "qv_remote_pair_cancel", {{"p_pairing_id", id}, {"p_reason", "bad_proof"}}, token,
         [](RemoteCloudResult) {});
  });
  if (badProofs_.size() < static_cast<size_t>(RemoteWire::badProofLimit)) {
    notifyCancelled(id, "bad_proof");
    afterClaimEnded(id);
  } else {
    lockPairing(id);
  }
}

// Starts the lock-out and ends the session. Clearing the bad-proof times makes counting start from
// zero once the lock-out is over.
void RemoteLink::lockPairing(const std::optional<std::string>& id) {
  lockedUntil_ = now() + RemoteWire::lockout;
  badProofs_.clear();
  // The failing pairing and the current one are often the same; the set keeps that from giving two
  // notices.
  std::set<std::string> told;
  for (const auto& each : {id, pairing_.currentId}) {
    if (each && told.insert(*each).second) notifyCancelled(*each, "attempts");
  }
  endPairing("attempts", true);
}

// ---- approval ----

void RemoteLink::approve(const RemotePairingRequest& request, Done completion, std::vector<std::string> requested) {
  // Only the pairing id is taken from the request. Everything stored and granted comes from the
  // claim held on the queue, which may have changed or gone since the request was shown.
  onQueue_([this, id = request.pairingId, completion = std::move(completion), requested = std::move(requested)] {
    Done done = [this, completion](Result<void, RemoteLinkError> result) {
      if (completion) deliver([completion, result] { completion(result); });
    };
    auto claimIt = pairing_.claims.find(id);
    // A contested claim may still be approved unless it also wants sign-in. A device id already in
    // the store is refused, so an approval never overwrites a trusted phone; that one has to be
    // removed first.
    if (!core_ || !session_ || !cloudClient_ || claimIt == pairing_.claims.end() || approving_.count(id) ||
        !(now() < claimIt->second.expiresAt) || (claimIt->second.wantsSignin && claimIt->second.contested) ||
        core_->store().devices.count(claimIt->second.deviceId)) {
      return done(Failure{RemoteLinkError::notPending});
    }
    const RemoteClaim claim = claimIt->second;
    std::vector<std::string> scopes;
    // Scopes not offered at pairing are dropped, and if none remain the defaults apply, so
    // approving with an empty list does not mean a phone without rights.
    for (const auto& s : requested) {
      if (listHas(RemoteWire::pairingScopes(), s)) scopes.push_back(s);
    }
    if (scopes.empty()) scopes = RemoteWire::defaultScopes();
    RemoteTrustedDevice record;
    record.deviceId = claim.deviceId;
    record.name = claim.name;
    record.platform = claim.platform;
    record.pairedVia = claim.pairedVia;
    record.scopes = scopes;
    record.ds = claim.ds;
    record.dx = claim.dx;
    record.du = claim.du;
    record.th = base64UrlEncode(claim.transcriptHash);
    record.pairingId = id;
    record.pairedAt = core_->nowSeconds();
    // Marks the phone as not yet confirmed; `tickWatches` looks for this field, and
    // `confirmPaired` clears it. An expiry of 1000.7 is stored as 1000.
    record.pendingUntil = static_cast<int64_t>(std::floor(claim.expiresAt));
    // Stored before the grant is sent, because `finished` accepts an answer only if the device is
    // still in the store. A removal during the call thus turns even a successful answer into an
    // unfinished one.
    if (!core_->update([&](RemoteTrustStore& s) { s.devices[record.deviceId] = record; }))
      return done(Failure{RemoteLinkError::keychain});
    auto grant = core_->grant(id, record);
    if (!grant) {
      forget(record);
      return done(Failure{RemoteLinkError::unavailable});
    }
    // From here until `finished` or `notFinished` erases it, the id is shielded from a second
    // approval, row handling, cancellation and the redemption watch. Each path below must end in
    // one of the two, or rotation would stay blocked.
    approving_.insert(id);
    Json params = {{"p_pairing_id", id}, {"p_grant", std::move(*grant)}, {"p_allow_signin", claim.wantsSignin}};
    call(*cloudClient_, "qv_remote_pair_finish", params, session_->token,
         [this, id, claim, record, done](RemoteCloudResult r) {
           if (r.ok()) {
             cloudOK();
             std::string status;
             if (cloudValue(r) && cloudValue(r)->is_object())
               status = jsonString(*cloudValue(r), "status").value_or("");
             return finished(claim, record, status, done);
           }
           const RemoteCloudError error = r.error();
           cloudFailed(error);
           // A definite error settles the matter; anything else leaves open whether the grant was
           // stored, and the row is read to find out.
           if (error.definite()) return notFinished(claim, record, error, done);
           // No answer: the relay may have taken the grant. Its row tells; when it cannot be
           // asked the attempt ends unfinished, so the id never stays in `approving`.
           if (!cloudClient_ || !session_) return notFinished(claim, record, error, done);
           call(*cloudClient_, "qv_remote_pair_get", {{"p_pairing_id", id}}, session_->token,
                [this, claim, record, error, done](RemoteCloudResult row) {
                  std::string status;
                  std::optional<std::string> grantee;
                  if (row.ok() && cloudValue(row) && cloudValue(row)->is_object()) {
                    status = jsonString(*cloudValue(row), "status").value_or("");
                    if (const Json* g = jsonObject(*cloudValue(row), "grant")) grantee = jsonString(*g, "device_id");
                  }
                  // The status alone is not enough: the grant in the row must name the device just
                  // approved.
                  if (grantee == record.deviceId && (status == "redeemed" || status == "approved")) {
                    return finished(claim, record, status, done);
                  }
                  notFinished(claim, record, error, done);
                });
         });
  });
}

void RemoteLink::finished(const RemoteClaim& claim, const RemoteTrustedDevice& device, const std::string& status,
                          Done done) {
  const std::string& id = device.pairingId;
  approving_.erase(id);
  pairing_.claims.erase(id);
  pairing_.offers.erase(id);
  if (pairing_.currentId == id) pairing_.currentId.reset();
  pairing_.active = false;
  // Besides a status that shows the grant was taken, the phone must still be in the store, as it
  // may have been removed while the call ran.
  if (!core_ || !core_->store().devices.count(device.deviceId) || !(status == "redeemed" || status == "approved")) {
    return notFinished(claim, device, std::nullopt, done);
  }
  localPost("device", mirror(device), 10, nullptr);
  if (status == "approved") {
    // The shorter of the claim's own end and the redeem window plus 5 seconds. If the window were
    // 60, a claim ending at 1000.7 and approved at 900 would stay pending until 965.
    const int64_t until = std::min(static_cast<int64_t>(std::floor(claim.expiresAt)),
                                   core_->nowSeconds() + static_cast<int64_t>(RemoteWire::redeemWindow) + 5);
    auto marked = core_->update([&](RemoteTrustStore& s) {
      if (auto it = s.devices.find(device.deviceId); it != s.devices.end()) it->second.pendingUntil = until;
    });
    if (!marked) logIgnored("phone link: marking an approved phone pending");
  } else {
    // Already redeemed, so there is nothing to watch for and the pending mark is lifted at once.
    confirmPaired(device);
  }
  publish(true);
  done({});
}

// Undoes an approval: trust is withdrawn locally and the error reduced to what the caller can act
// on. With no error given, as from `finished`, the result is `unavailable`.
void RemoteLink::notFinished(const RemoteClaim&, const RemoteTrustedDevice& device,
                             const std::optional<RemoteCloudError>& error, Done done) {
  const std::string id = device.pairingId;
  approving_.erase(id);
  pairing_.claims.erase(id);
  pairing_.offers.erase(id);
  forget(device);
  publish(true);
  const std::string code = error ? error->code : "";
  if (code == "expired" || code == "not_claimed" || code == "contested") {
    done(Failure{RemoteLinkError::notPending});
  } else if (code == "signin_not_allowed") {
    done(Failure{RemoteLinkError::notAllowed});
  } else {
    done(Failure{RemoteLinkError::unavailable});
  }
  // Comes last, after the id has left `approving_`, since `rotate` refuses while an approval is
  // listed. Through `finished` pairing is already inactive and no new offer follows.
  afterClaimEnded(id);
}

void RemoteLink::forget(const RemoteTrustedDevice& device) {
  if (!core_) return;
  auto it = core_->store().devices.find(device.deviceId);
  // The pairing id must match too, so a late failure of an old attempt does not revoke the same
  // phone after it was paired anew.
  if (it == core_->store().devices.end() || it->second.pairingId != device.pairingId) return;
  if (!core_->applyRevocations({device.deviceId})) logIgnored("phone link: revoking a forgotten phone");
  localPost("device", {{"status", "revoked"}, {"device_ids", Json::array({device.deviceId})}}, 10, nullptr);
}

// ---- rejection, claim end, redemption watch ----

void RemoteLink::reject(const RemotePairingRequest& request) {
  onQueue_([this, id = request.pairingId] {
    // Nothing erased means the claim had already ended, and neither the service nor the rotation
    // needs to hear of it.
    if (pairing_.claims.erase(id) == 0) return;
    pairing_.offers.erase(id);
    cloud([&](RemoteCloud& client, const std::string& token) {
      call(client, "qv_remote_pair_reject", {{"p_pairing_id", id}}, token, [](RemoteCloudResult) {});
    });
    afterClaimEnded(id);
  });
}

// Makes room for the next phone. A different current offer that can still be claimed is left on
// show; otherwise `currentId` is cleared and a rotation forced. With a deadline at 100 the offer
// stays at 99 and is replaced at 100.
void RemoteLink::afterClaimEnded(const std::string& id) {
  pairing_.evaluated.erase(id);
  const RemoteOfferSecrets* current = nullptr;
  if (pairing_.currentId) {
    if (auto it = pairing_.offers.find(*pairing_.currentId); it != pairing_.offers.end()) current = &it->second;
  }
  if (pairing_.currentId == id || !current || now() >= current->claimDeadline) {
    pairing_.currentId.reset();
    rotate(true);
  }
}

// Follows approved phones until they redeem their grant. It works from the trust store instead of
// `pairing_`, so closing the panel does not stop it.
void RemoteLink::tickWatches() {
  if (!core_) return;
  if (now() - lastWatchPoll_ < watchSpacing) return;
  // Copies, because the replies may remove phones from the store.
  std::vector<RemoteTrustedDevice> watched;
  for (const auto& [id, device] : core_->store().devices) {
    if (device.pendingUntil && !approving_.count(device.pairingId)) watched.push_back(device);
  }
  if (watched.empty()) return;
  lastWatchPoll_ = now();
  for (const auto& polled : watched) {
    cloud([&](RemoteCloud& client, const std::string& token) {
      call(client, "qv_remote_pair_get", {{"p_pairing_id", polled.pairingId}}, token,
           [this, deviceId = polled.deviceId, pairingId = polled.pairingId](RemoteCloudResult r) {
             if (!core_) return;
             // Looked up afresh: by the time of the reply the phone may have been removed, paired
             // again under another id, or confirmed.
             auto it = core_->store().devices.find(deviceId);
             if (it == core_->store().devices.end() || it->second.pairingId != pairingId || !it->second.pendingUntil)
               return;
             // A copy, since `forget` removes the entry while `drop` still needs its pairing id.
             const RemoteTrustedDevice phone = it->second;
             // With `pendingUntil` at 1000 the phone is overdue from 1031 on.
             const bool overdue = *phone.pendingUntil + watchGrace < core_->nowSeconds();
             auto drop = [&](const std::string& reason) {
               forget(phone);
               notifyCancelled(phone.pairingId, reason);
               publish(true);
             };
             if (r.ok()) {
               std::string status;
               std::optional<std::string> reason;
               if (cloudValue(r) && cloudValue(r)->is_object()) {
                 status = jsonString(*cloudValue(r), "status").value_or("");
                 reason = jsonString(*cloudValue(r), "cancel_reason");
               }
               if (status == "redeemed") return confirmPaired(phone);
               if (status == "approved" && !overdue) return;
               // An approval left unused too long is reported as "expired"; other statuses keep
               // their own reason.
               return drop(cancelReason(status == "approved" ? "expired" : status, reason));
             }
             cloudFailed(r.error());
             // A failed call proves nothing about the phone, so it is kept until overdue. A row
             // that no longer exists can never be redeemed and ends the wait at once.
             if (r.error().code == "not_found" || overdue) drop("expired");
           });
    });
  }
}

void RemoteLink::confirmPaired(const RemoteTrustedDevice& device) {
  if (!core_) return;
  auto it = core_->store().devices.find(device.deviceId);
  // The pending mark doubles as a guard: once it is cleared, a second reply for the same phone
  // adds no further audit entry or snapshot.
  if (it == core_->store().devices.end() || !it->second.pendingUntil) return;
  if (!core_->update([&](RemoteTrustStore& s) { s.devices[device.deviceId].pendingUntil.reset(); }))
    logIgnored("phone link: confirming a paired phone");
  record(device.name, "pair", device.pairedVia == "scan_signin" ? "Signed in and paired" : "Paired");
  sendSnapshot(device.deviceId);
  publish(true);
}

// An explicit `setup_state` decides alone. Without one, only a sign-in pairing whose
// `session_bound` is present and false counts as finishing; a missing `session_bound` does not.
bool RemoteLink::finishingSetup(const Json& row) {
  if (auto state = jsonString(row, "setup_state")) return *state == "finishing" || *state == "finishing_setup";
  return jsonString(row, "paired_via") == "scan_signin" && jsonBool(row, "session_bound") == false;
}

// ---- trusted phones ----

void RemoteLink::revoke(const std::string& rawId, Done completion) {
  onQueue_([this, rawId, completion = std::move(completion)] {
    auto finish = [this, completion](Result<void, RemoteLinkError> result) {
      if (completion) deliver([completion, result] { completion(result); });
    };
    const std::string id = toLower(rawId);
    if (!RemoteCrypto::isUUID(id)) return finish(Failure{RemoteLinkError::unavailable});
    refreshSessionIfNeeded(!core_);
    if (core_) {
      auto it = core_->store().devices.find(id);
      if (it != core_->store().devices.end()) {
        const std::string name = it->second.name;
        // Local trust goes first, so the phone is cut off here even when signed out or when the
        // service cannot be reached. The caller may then get an error although the local removal
        // has held.
        if (!core_->applyRevocations({id})) return finish(Failure{RemoteLinkError::keychain});
        record(name, "device.remove", "Removed this phone");
      }
    }
    localPost("device", {{"status", "revoked"}, {"device_ids", Json::array({id})}}, 10, nullptr);
    publish(true);
    if (!session_) return finish(Failure{RemoteLinkError::signedOut});
    if (!cloudClient_ && deps.cloud) cloudClient_ = deps.cloud();
    if (!cloudClient_) return finish(Failure{RemoteLinkError::signedOut});
    call(*cloudClient_, "qv_remote_revoke", {{"p_device_id", id}}, session_->token,
         [this, id, finish](RemoteCloudResult r) {
           // A device the service does not know is as good as revoked, so "not_found" continues as
           // success and the local lists are cleared.
           if (!r.ok() && r.error().code != "not_found") {
             cloudFailed(r.error());
             return finish(Failure{RemoteLinkError::unavailable});
           }
           std::erase_if(serverDevices_, [&](const RemoteServerDevice& d) { return d.id == id; });
           if (lastUnapproved_) {
             std::erase_if(*lastUnapproved_, [&](const std::string& key) { return key.starts_with(id); });
           }
           publish(true);
           finish({});
         });
  });
}

// Keeps known scopes in the order given and enforces that `screen_control` needs `screen_view`: a
// list holding `screen_control` alone comes out empty.
std::vector<std::string> RemoteLink::cleanScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    if (listHas(RemoteWire::allScopes(), s)) out.push_back(s);
  }
  if (!listHas(out, "screen_view")) std::erase(out, std::string("screen_control"));
  return out;
}

void RemoteLink::setScopes(const std::string& deviceId, const std::vector<std::string>& scopes) {
  const auto cleaned = cleanScopes(scopes);
  // Patched before the queued work so the change shows at once. That is why the early exits below
  // still publish, even when nothing was saved.
  patchSnapshot([&](RemoteLinkSnapshot& snap) {
    for (auto& d : snap.devices) {
      if (d.deviceId == deviceId && d.status == "active") {
        d.scopes = cleaned;
        break;
      }
    }
  });
  onQueue_([this, deviceId, cleaned] {
    if (!core_) return publish(true);
    auto it = core_->store().devices.find(deviceId);
    if (it == core_->store().devices.end() || it->second.scopes == cleaned) return publish(true);
    RemoteTrustedDevice phone = it->second;
    if (!core_->update([&](RemoteTrustStore& s) { s.devices[deviceId].scopes = cleaned; }))
      logIgnored("phone link: saving a phone's scopes");
    // Read back after the update, so the backend is sent what the store really holds, also when
    // saving failed.
    if (auto after = core_->store().devices.find(deviceId); after != core_->store().devices.end())
      phone = after->second;
    localPost("device", mirror(phone), 10, nullptr);
    // The phone learns its new scopes from the snapshot's "you".
    sendSnapshot(deviceId);
    publish(true);
  });
}

// Adds to the audit list and rewrites its stored copy. Texts are cut by graphemes, so a limit does
// not split a visible character.
void RemoteLink::record(const std::string& device, const std::string& command, const std::string& summary) {
  localAudit_.push_back(
      {iso(now()), graphemePrefix(device, 40), graphemePrefix(command, 64), graphemePrefix(summary, 120)});
  // Drops from the front, where the oldest entries are: with 51 entries one goes.
  if (localAudit_.size() > auditLimit) localAudit_.erase(localAudit_.begin(), localAudit_.end() - auditLimit);
  std::string text;
  try {
    text = dumpJson(RemoteAuditEntry::listToJson(localAudit_));
  } catch (const std::exception&) {
    // The entry remains in memory and the stored list stays as it was; the next successful write
    // includes it.
    return;
  }
  deps.defaults.setData(RemoteWire::auditKey, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The status is "active" even for a phone that is still pending; withdrawal is posted separately
// as "revoked" with the device id.
Json RemoteLink::mirror(const RemoteTrustedDevice& device) {
  return {{"device_id", device.deviceId},   {"name", device.name},     {"platform", device.platform},
          {"paired_via", device.pairedVia}, {"scopes", device.scopes}, {"status", "active"}};
}

void RemoteLink::mirrorAll() {
  if (!core_) return;
  // Pointers into the store, so the store must not change before the loop below is done.
  std::vector<const RemoteTrustedDevice*> phones;
  for (const auto& [id, device] : core_->store().devices) phones.push_back(&device);
  // Oldest pairing first; phones paired in the same second keep the store's order.
  std::stable_sort(phones.begin(), phones.end(), [](auto* a, auto* b) { return a->pairedAt < b->pairedAt; });
  for (const auto* phone : phones) localPost("device", mirror(*phone), 10, nullptr);
}

}  // namespace qv
