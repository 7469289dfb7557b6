/*
 * Checks envelopes from paired phones, seals envelopes to them, and keeps the trust store those
 * decisions rest on. An incoming envelope passes through open, which judges it and spends nothing;
 * commit then records its id and sequence number, so the same envelope is refused next time.
 * Outgoing messages go through seal, which reserves sequence numbers in the store ahead of use.
 * Both directions share the per-device AES keys that directionKeys derives and caches. The store's
 * contents and the in-memory caches must stay in step, which is why reset empties the key and
 * number caches along with the store.
 */
#include "native/remote/protocol/remote_core.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "native/base/uuid.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

namespace {

// Shorthand for refusals with status "rejected". Duplicates and expired envelopes are built by
// hand in open, because they carry their own status and no reason.
Failure<RemoteRejection> reject(std::string reason, std::string type, bool authenticated, bool replyable) {
  return {RemoteRejection{"rejected", std::move(reason), std::move(type), authenticated, replyable}};
}

const RemoteLinkError& unknownDevice() {
  static const RemoteLinkError e{"unknown_device", "That phone is not paired."};
  return e;
}

}  // namespace

RemoteCore::RemoteCore(RemoteTrustStore store, std::shared_ptr<const RemoteMacKeys> keys, const Clock& clock,
                       Persist persist)
    : clock_(clock), store_(std::move(store)), keys_(std::move(keys)), persist_(std::move(persist)) {}

// Truncation drops the fraction, so 12.9 becomes 12. Expiry and freshness are therefore judged in
// whole seconds.
int64_t RemoteCore::nowSeconds() const { return static_cast<int64_t>(std::trunc(clock_.now())); }

Result<void, RemoteLinkError> RemoteCore::save() { return persist_(store_); }

// The body works on a copy, so a body that throws or a persist that fails leaves store_ untouched.
// A body that changes nothing costs no write. Adopting the copy replaces the whole store, so
// iterators and references into the old one must not be used afterwards.
Result<void, RemoteLinkError> RemoteCore::update(const std::function<void(RemoteTrustStore&)>& body) {
  RemoteTrustStore copy = store_;
  body(copy);
  if (copy == store_) return {};
  if (auto persisted = persist_(copy); !persisted) return persisted;
  store_ = std::move(copy);
  return {};
}

// The caches are emptied before the store is persisted. If persisting then fails, that loses
// nothing lasting: keys are derived again, and seal falls back to the stored ceiling, which lies
// at or above the numbers already used.
Result<void, RemoteLinkError> RemoteCore::reset(std::optional<std::string> ownerId) {
  keyCache_.clear();
  nextOut_.clear();
  return update([&](RemoteTrustStore& s) { s = RemoteTrustStore(ownerId); });
}

// A hit is found by device id alone, without looking at dx or th again. The pointer refers into a
// std::map node, so later insertions leave it valid, but erasing the entry or clearing the cache
// ends it. Failures are not cached, so the next call tries again.
Result<const RemoteCore::DirectionKeys*, RemoteLinkError> RemoteCore::directionKeys(const RemoteTrustedDevice& device) {
  if (auto it = keyCache_.find(device.deviceId); it != keyCache_.end()) return &it->second;
  static const RemoteLinkError badKeys{"keys", "Device keys are invalid."};
  auto dx = RemoteCrypto::agreementKey(device.dx);
  if (!dx) return Failure{badKeys};
  auto th = RemoteCrypto::unb64url(device.th, 32);
  if (!th) return Failure{badKeys};
  // The Mac's keys and the derivation report library failures by throwing.
  Bytes shared, d2m, m2d;
  // Optional so that the keys can be built inside the try block and still be moved into the cache
  // after it.
  std::optional<DirectionKeys> k;
  try {
    shared = keys_->sharedSecret(*dx);
    d2m = RemoteCrypto::directionKey(shared, *th, "d2m");
    m2d = RemoteCrypto::directionKey(shared, *th, "m2d");
    k.emplace(DirectionKeys{RemoteAesGcmKey(d2m), RemoteAesGcmKey(m2d)});
  } catch (const std::exception& e) {
    for (Bytes* b : {&shared, &d2m, &m2d}) std::fill(b->begin(), b->end(), 0);
    return Failure{RemoteLinkError::crypto(e.what())};
  }
  // The raw secret and key bytes are zeroed on success as well as in the catch above; from here
  // the keys live on only inside the RemoteAesGcmKey objects.
  for (Bytes* b : {&shared, &d2m, &m2d}) std::fill(b->begin(), b->end(), 0);
  return &keyCache_.emplace(device.deviceId, std::move(*k)).first->second;
}

std::optional<RemoteSigningPublicKey> RemoteCore::signingKey(const std::string& text) {
  if (auto it = signingKeys_.find(text); it != signingKeys_.end()) return it->second;
  auto key = RemoteCrypto::signingKey(text);
  if (!key) return std::nullopt;
  // Bounds the cache at 64 entries by dropping them together. Entries are keyed by the key's own
  // text, so they cannot go stale, and a dropped one is simply parsed again.
  if (signingKeys_.size() >= 64) signingKeys_.clear();
  signingKeys_.emplace(text, *key);
  return key;
}

RemoteOpenResult RemoteCore::open(const RemoteEnvelope& e, std::optional<int64_t> relayCreatedAt) {
  const std::string unknown = "unknown";
  // 1. Header.
  if (e.v != RemoteWire::version || e.dir != "d2m" || e.cls != "cmd" || !store_.macId || e.mac != *store_.macId)
    return reject("invalid", unknown, false, false);
  // 2. A paired phone.
  auto devIt = store_.devices.find(e.dev);
  // Up to here the sender is unproven and not known to be paired, so the refusal is neither
  // authenticated nor replyable.
  if (devIt == store_.devices.end()) return reject("unknown_device", unknown, false, false);
  // A copy, because an admitted command carries the device record out with it.
  const RemoteTrustedDevice device = devIt->second;

  // 3. Signature, before anything is derived or decrypted.
  auto ds = signingKey(device.ds);
  auto nonce = RemoteCrypto::unb64url(e.iv, 12);
  std::optional<Bytes> sealed;
  // The length is checked before decoding, so an oversized text is never turned into bytes.
  if (e.ct.size() <= size_t(RemoteWire::maxEnvelopeBytes)) sealed = RemoteCrypto::unb64url(e.ct);
  auto sig = RemoteCrypto::unb64url(e.sig, 64);
  std::optional<Bytes> header = e.headerBytes();
  std::optional<Bytes> signedData;
  // The signed bytes are header, one zero byte, nonce, then ciphertext with tag. Sixteen bytes is
  // the length of a GCM tag alone, so shorter input cannot be a sealed message. The 13 reserved
  // below is the zero byte plus the 12-byte nonce.
  if (ds && nonce && sealed && sealed->size() >= 16 && sig && header) {
    signedData.emplace();
    signedData->reserve(header->size() + 13 + sealed->size());
    signedData->assign(header->begin(), header->end());
    signedData->push_back(0x00);
    signedData->insert(signedData->end(), nonce->begin(), nonce->end());
    signedData->insert(signedData->end(), sealed->begin(), sealed->end());
  }
  if (!signedData || !RemoteCrypto::verify(*sig, *signedData, *ds))
    return reject("bad_signature", unknown, false, true);

  // 4. Decryption under the phone-to-Mac key.
  auto keys = directionKeys(device);
  // From this point the signature has proved the phone, so refusals are marked authenticated and
  // the caller can commit them.
  if (!keys) return reject("decrypt_failed", unknown, true, true);
  auto opened = (*keys)->d2m.open(*nonce, *sealed, *header);
  if (!opened) return reject("decrypt_failed", unknown, true, true);
  Bytes plain = std::move(*opened);

  // 5. Plaintext.
  auto parsed = parseJson(toString(plain));
  if (!parsed || !parsed->is_object()) return reject("invalid", unknown, true, true);
  auto typeIt = parsed->find("type");
  if (typeIt == parsed->end() || !typeIt->is_string()) return reject("invalid", unknown, true, true);
  const std::string type = typeIt->get<std::string>();
  if (type.empty() || type.size() > 64) return reject("invalid", unknown, true, true);
  // Points into parsed and stays null when there is no body. Step 11 refuses that case, but the
  // lifetime lookup in step 9 runs earlier and can be handed null or a non-object.
  Json* body = nullptr;
  if (auto b = parsed->find("body"); b != parsed->end()) body = &*b;

  // 6. Not admitted before.
  if (store_.ledger.count(e.id)) return Failure{RemoteRejection{"duplicate", std::nullopt, type, true, true}};
  // 7. Replay window.
  if (!device.inbound.accepts(e.seq)) return reject("replay", type, true, true);
  // 8. Expiry.
  const int64_t now = nowSeconds();
  if (!(e.exp > now)) return Failure{RemoteRejection{"expired", std::nullopt, type, true, true}};
  // 9. Freshness. Envelope integers are at most 2^53 - 1, so none of this overflows.
  const int64_t skew = RemoteWire::clockSkew;
  // Without a relay time the envelope counts as stale, which is also what makes dereferencing
  // relayCreatedAt at the end valid.
  bool stale = !relayCreatedAt;
  if (relayCreatedAt) {
    // Relay times come from dates; clamp so the difference cannot overflow.
    int64_t r = std::clamp<int64_t>(*relayCreatedAt, -(int64_t(1) << 60), int64_t(1) << 60);
    stale = std::llabs(r - e.ts) > skew;
  }
  if (stale || e.ts > now + skew || e.ts >= e.exp || e.exp - e.ts > RemoteWire::lifetime(type, body))
    return reject("stale", type, true, true);
  // 10. Known type.
  const auto& scopes = RemoteWire::commandScopes();
  auto scopeIt = scopes.find(type);
  if (scopeIt == scopes.end()) return reject("unknown_type", type, true, true);
  // 11. Body.
  if (!body || !body->is_object()) return reject("invalid", type, true, true);
  // 12. Scope.
  if (std::find(device.scopes.begin(), device.scopes.end(), scopeIt->second) == device.scopes.end())
    return reject("scope", type, true, true);
  // 13. Step-up signature, when given.
  bool stepUp = false;
  if (e.sigUV) {
    auto du = signingKey(device.du);
    auto uv = RemoteCrypto::unb64url(*e.sigUV, 64);
    if (!du || !uv || !RemoteCrypto::verify(*uv, *signedData, *du)) return reject("step_up_required", type, true, true);
    stepUp = true;
  }
  // The body can nest deeply; moving it costs nothing and never recurses.
  return RemoteInbound{e, device, type, std::move(*body), stepUp, *relayCreatedAt};
}

Result<void, RemoteLinkError> RemoteCore::commit(const RemoteEnvelope& e) {
  const int64_t now = nowSeconds();
  auto it = store_.devices.find(e.dev);
  // A phone that is no longer in the store has nothing to spend against, so this succeeds without
  // writing.
  if (it == store_.devices.end()) return {};
  // Changed in place rather than on a copy of the store, which at a full ledger costs more
  // than the admission itself; what each step replaced is kept to put back if persisting fails.
  RemoteTrustedDevice& device = it->second;
  const RemoteReplayWindow inbound = device.inbound;
  const std::optional<int64_t> lastSeenAt = device.lastSeenAt;
  RemoteLedger::Undo ledger;
  auto undo = [&] {
    store_.ledger.undo(std::move(ledger));
    device.inbound = inbound;
    device.lastSeenAt = lastSeenAt;
  };
  Result<void, RemoteLinkError> persisted;
  try {
    device.inbound.commit(e.seq);
    device.lastSeenAt = now;
    ledger = store_.ledger.admit(e.id, e.exp, now - RemoteWire::clockSkew, ledgerCap);
    // Nothing moved, for instance on a second commit within the same second, so the write is
    // skipped.
    if (!ledger.changed() && device.inbound == inbound && device.lastSeenAt == lastSeenAt) return {};
    persisted = persist_(store_);
  } catch (...) {
    undo();
    throw;
  }
  if (!persisted) undo();
  return persisted;
}

Result<RemoteEnvelope, RemoteLinkError> RemoteCore::seal(const std::string& to, const std::string& cls,
                                                         std::span<const uint8_t> plaintext, int64_t lifetime) {
  static const RemoteLinkError outOfRange{"invalid", "Message header out of range."};
  if (!store_.macId) return Failure{unknownDevice()};
  auto devIt = store_.devices.find(to);
  if (devIt == store_.devices.end()) return Failure{unknownDevice()};
  auto keys = directionKeys(devIt->second);
  if (!keys) return Failure{keys.error()};
  // Copied out because the update below replaces the store and invalidates devIt.
  const int64_t ceiling = devIt->second.outboundCeiling;
  auto out = nextOut_.find(to);
  const int64_t base = out != nextOut_.end() ? out->second : ceiling;
  int64_t seq;
  if (__builtin_add_overflow(base, 1, &seq)) return Failure{outOfRange};
  // Numbers are reserved in blocks of 32, so most messages need no write. From ceiling 0 the first
  // message takes 1 and raises the ceiling to 32; messages 2 to 32 write nothing, and 33 raises it
  // to 64. After a restart counting resumes above the stored ceiling, which skips unused numbers
  // but never repeats one.
  if (ceiling < seq) {
    int64_t raised;
    if (__builtin_add_overflow(seq, 31, &raised)) return Failure{outOfRange};
    auto raisedCeiling = update([&](RemoteTrustStore& s) { s.devices.at(to).outboundCeiling = raised; });
    if (!raisedCeiling) return Failure{raisedCeiling.error()};
  }
  // Recorded before sealing, so a later failure leaves a gap rather than letting the number be
  // used again.
  nextOut_[to] = seq;
  const int64_t ts = nowSeconds();
  int64_t exp;
  if (__builtin_add_overflow(ts, lifetime, &exp)) return Failure{outOfRange};
  auto keysObject = keys_;
  // One draw from the generator for the nonce and the random (version 4) envelope id.
  Bytes fresh = randomBytes(28);
  Uuid id;
  std::copy(fresh.begin() + 12, fresh.end(), id.bytes.begin());
  // Sets the version nibble to 4 and, on the next line, the variant bits to binary 10: 0xFF
  // becomes 0x4F in byte 6 and 0xBF in byte 8. The first 12 of the 28 random bytes remain as the
  // nonce.
  id.bytes[6] = uint8_t((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = uint8_t((id.bytes[8] & 0x3F) | 0x80);
  fresh.resize(12);
  return RemoteCrypto::makeEnvelope(*store_.macId, to, "m2d", cls, id.lower(), seq, ts, exp, (*keys)->m2d,
                                    std::move(fresh), plaintext,
                                    [&](std::span<const uint8_t> data) { return keysObject->sign(data); });
}

}  // namespace qv
