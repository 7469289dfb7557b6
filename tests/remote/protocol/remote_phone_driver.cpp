// The Mac's side of the exchanges with the independent phone peer (tests/phone/). Reads one
// JSON request per line on standard input and answers one JSON line on standard output:
//   {"op":"offer","now":T}                        make a Mac and a pairing offer
//   {"op":"claim","row":{...}}                    judge a claim; trust the phone when valid
//   {"op":"open","wire":{...},"relay_created_at":R,"now":T}  admit and commit an envelope
//   {"op":"seal","type":"...","body":{...},"now":T}           seal an event to the phone
//   {"op":"admit_vector","wire":{...},"mac_id":..,"device_id":..,"th":..,"window":{..}|null,
//    "now":T,"relay_created_at":R}                admit a known-answer case with the test keys
#include <iostream>
#include <memory>
#include <string>

#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/remote/protocol/support/remote_known_answers.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

// State that lasts from one request to the next. An offer fills core and offer, which a claim
// reads; a valid claim sets deviceId, which a seal addresses, so the requests must come in that
// order. The clock is declared before the core and is therefore destroyed after it.
struct Mac {
  ManualClock clock{0};
  std::unique_ptr<RemoteCore> core;
  std::optional<RemoteOfferSecrets> offer;
  std::string deviceId;
};

// Turns either outcome of an open into an answer, success included. An absent reason is written as
// JSON null rather than left out.
Json rejection(const RemoteOpenResult& result) {
  if (result)
    return Json{{"status", "admitted"}, {"type", result->type}, {"body", result->body}, {"step_up", result->stepUp}};
  const RemoteRejection& r = result.error();
  return Json{{"status", r.status}, {"reason", r.reason ? Json(*r.reason) : Json()}, {"type", r.type}};
}

// Fixed keys instead of generated ones, so that known-answer envelopes made for these keys can be
// opened.
std::shared_ptr<RemoteSoftwareKeys> testKeys() {
  return std::make_shared<RemoteSoftwareKeys>(*RemoteP256PrivateKey::fromRaw(testKey("ms")),
                                              *RemoteP256PrivateKey::fromRaw(testKey("mx")));
}

Json handle(Mac& mac, const Json& req) {
  const std::string op = req.at("op");
  // A request without "now" keeps the time set by an earlier one. The contains check comes first
  // because a const Json may not be indexed with a missing key.
  if (req.contains("now")) mac.clock.setWall(req["now"].get<double>());
  if (op == "offer") {
    RemoteTrustStore store("owner");
    store.macId = newID();
    // Each offer replaces the core, and the devices trusted by the previous one go with it. The
    // callback reports success and keeps nothing, so trust lives in memory.
    mac.core = std::make_unique<RemoteCore>(
        store, std::make_shared<RemoteSoftwareKeys>(RemoteP256PrivateKey::generate(), RemoteP256PrivateKey::generate()),
        mac.clock, [](const RemoteTrustStore&) { return Result<void, RemoteLinkError>{}; });
    // Both deadlines count from the same manual time. The QR payload carries s, while the typed
    // code is built from handle and t, so one offer can be tried either way.
    mac.offer = RemoteOfferSecrets{newID(),
                                   randomBytes(16),
                                   randomBytes(5),
                                   "K7QM",
                                   mac.clock.now() + RemoteWire::claimWindow,
                                   mac.clock.now() + RemoteWire::pairingWindow};
    const auto& keys = mac.core->keys();
    return Json{
        {"pairing_id", mac.offer->pairingId},
        {"qr_payload", std::string(RemoteWire::pairBase) + mac.offer->pairingId + "#v=1&m=" + *mac.core->store().macId +
                           "&ms=" + keys.ms() + "&mx=" + keys.mx() + "&s=" + base64UrlEncode(mac.offer->s)},
        {"typed_code", *typedCode(mac.offer->handle, mac.offer->t)}};
  }
  if (op == "claim") {
    auto result = mac.core->evaluateClaim(*mac.offer, req.at("row"));
    // Bad proof and malformed must be answered first, as the claim below is dereferenced without a
    // further check.
    if (result.isBadProof()) return Json{{"result", "bad_proof"}};
    if (result == RemoteClaimResult::malformed()) return Json{{"result", "malformed"}};
    const RemoteClaim& c = *result.claim();
    RemoteTrustedDevice d;
    d.deviceId = c.deviceId;
    d.name = c.name;
    d.platform = c.platform;
    d.pairedVia = c.pairedVia;
    d.scopes = RemoteWire::allScopes();
    d.ds = c.ds;
    d.dx = c.dx;
    d.du = c.du;
    d.th = base64UrlEncode(c.transcriptHash);
    d.pairingId = c.pairingId;
    d.pairedAt = mac.core->nowSeconds();
    // The grant is made before the device is stored, so a failed grant returns without adding the
    // phone to the trusted devices or changing deviceId.
    auto grant = mac.core->grant(c.pairingId, d);
    if (!grant) return Json{{"error", grant.error().code()}};
    std::ignore = mac.core->update([&](RemoteTrustStore& s) { s.devices[d.deviceId] = d; });
    mac.deviceId = d.deviceId;
    return Json{{"result", "valid"},         {"code", c.code},           {"name", c.name},
                {"paired_via", c.pairedVia}, {"contested", c.contested}, {"grant", *grant}};
  }
  if (op == "open") {
    auto envelope = RemoteEnvelope::read(req.at("wire"));
    if (!envelope) return Json{{"status", "unreadable"}};
    auto result = mac.core->open(*envelope, req.at("relay_created_at").get<int64_t>());
    // A refused envelope is committed too if it was authenticated; one that was not is left
    // uncommitted. The verdict is already taken, so the commit cannot change the answer.
    if (result || result.error().authenticated) std::ignore = mac.core->commit(*envelope);
    return rejection(result);
  }
  if (op == "seal") {
    auto plain = plaintext(req.at("type").get<std::string>(), req.at("body"));
    if (!plain) return Json{{"error", plain.error().code()}};
    auto sealed = mac.core->seal(mac.deviceId, "evt", *plain, 60);
    if (!sealed) return Json{{"error", sealed.error().code()}};
    // The plaintext goes back beside the wire form so that the caller can compare it with what the
    // phone decrypts.
    return Json{{"wire", sealed->json()}, {"plaintext", std::string(plain->begin(), plain->end())}};
  }
  if (op == "admit_vector") {
    // Each case gets its own store and core, so it needs no earlier offer and leaves the paired
    // phone's state alone. Only the clock is shared with the other requests.
    RemoteTrustStore store("owner");
    store.macId = req.at("mac_id").get<std::string>();
    RemoteTrustedDevice d;
    d.deviceId = req.at("device_id").get<std::string>();
    d.name = "Phone";
    d.scopes = RemoteWire::allScopes();
    d.ds = base64UrlEncode(RemoteP256PrivateKey::fromRaw(testKey("ds"))->publicKey().x963());
    d.dx = base64UrlEncode(RemoteP256PrivateKey::fromRaw(testKey("dx"))->publicKey().x963());
    d.du = base64UrlEncode(RemoteP256PrivateKey::fromRaw(testKey("du"))->publicKey().x963());
    d.th = req.at("th").get<std::string>();
    // A missing or null window leaves the device's default one. A window that is present but
    // unreadable ends the case with an error rather than judging it against the wrong state.
    if (req.contains("window") && !req["window"].is_null()) {
      auto window = RemoteReplayWindow::fromJson(req["window"]);
      if (!window) return Json{{"error", "bad window"}};
      d.inbound = *window;
    }
    store.devices[d.deviceId] = d;
    RemoteCore core(store, testKeys(), mac.clock,
                    [](const RemoteTrustStore&) { return Result<void, RemoteLinkError>{}; });
    auto envelope = RemoteEnvelope::read(req.at("wire"));
    if (!envelope) return Json{{"status", "unreadable"}};
    return rejection(core.open(*envelope, req.at("relay_created_at").get<int64_t>()));
  }
  return Json{{"error", "unknown op"}};
}

}  // namespace
}  // namespace qv

int main() {
  qv::Mac mac;
  std::string line;
  while (std::getline(std::cin, line)) {
    qv::Json answer;
    // A missing or wrongly typed field throws; catching it here gives that line its one answer and
    // keeps the loop running.
    try {
      auto req = qv::parseJson(line);
      answer = req ? handle(mac, *req) : qv::Json{{"error", "not JSON"}};
    } catch (const std::exception& e) {
      answer = qv::Json{{"error", e.what()}};
    }
    // std::endl flushes, so a peer waiting on the pipe gets this answer before it has to send its
    // next request.
    std::cout << qv::dumpJson(answer) << std::endl;
  }
  return 0;
}
