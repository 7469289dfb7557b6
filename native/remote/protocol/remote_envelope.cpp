/*
 * Reads, builds and opens the phone link's message envelopes: a readable header, an AES-GCM sealed
 * body and one or two signatures. Incoming JSON passes through `read`, which checks the form of
 * the fields, and then openEnvelope, which decrypts. Going out, makeEnvelope fills the header,
 * seals the body and signs the result, in that order. Both directions depend on headerBytes: its
 * canonical text is the additional data of the seal and the start of the signed bytes, so both
 * ends must produce it byte for byte. openEnvelope does not look at the signatures; signedBytes
 * rebuilds the data they cover.
 */
#include "native/remote/protocol/remote_envelope.h"

#include <algorithm>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

namespace {

constexpr int64_t kMaxSafe = 9007199254740991LL;

// The pointer refers into `o` and lasts only while `o` is unchanged. A member that is present with
// the value null gives a pointer, not nullptr.
const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// The envelope format takes integers only as integer literals (5.0 and 5e0 are refused), from 0
// to 2^53 - 1, unlike the shared reader, which reads integers by value.
std::optional<int64_t> integerLiteralMember(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values. The parser stores
  // non-negative literals as unsigned, so from parsed text the branch below sees negative numbers.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(kMaxSafe)) return std::nullopt;
    return int64_t(u);
  }
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    if (n < 0 || n > kMaxSafe) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::string> textMember(const Json& o, const char* key, size_t limit) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // The limit counts bytes, not characters, and an empty text is treated like a missing member.
  if (s.empty() || s.size() > limit) return std::nullopt;
  return s;
}

}  // namespace

std::optional<RemoteEnvelope> RemoteEnvelope::read(std::string_view json) {
  // Refuses oversized input before the parser spends time or memory on it.
  if (json.size() > size_t(RemoteWire::maxEnvelopeBytes)) return std::nullopt;
  auto value = parseJson(json);
  if (!value) return std::nullopt;
  return read(*value);
}

// Checks form only: `v` is not compared with RemoteWire::version, nor `ts` and `exp` with a clock.
// Members with other names are ignored.
std::optional<RemoteEnvelope> RemoteEnvelope::read(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  RemoteEnvelope e;
  auto v = integerLiteralMember(o, "v");
  auto mac = textMember(o, "mac", 36);
  auto dev = textMember(o, "dev", 36);
  auto id = textMember(o, "id", 36);
  auto dir = textMember(o, "dir", 3);
  auto cls = textMember(o, "cls", 3);
  auto seq = integerLiteralMember(o, "seq");
  auto ts = integerLiteralMember(o, "ts");
  auto exp = integerLiteralMember(o, "exp");
  // The limits are upper bounds: 12 bytes take 16 base64url symbols and a 64-byte signature takes
  // 86. The exact nonce size is checked when openEnvelope decodes it.
  auto iv = textMember(o, "iv", 16);
  auto ct = textMember(o, "ct", size_t(RemoteWire::maxEnvelopeBytes));
  auto sig = textMember(o, "sig", 86);
  if (!v || !mac || !dev || !id || !dir || !cls || !seq || !ts || !exp || !iv || !ct || !sig) return std::nullopt;
  if (!RemoteCrypto::isUUID(*mac) || !RemoteCrypto::isUUID(*dev) || !RemoteCrypto::isUUID(*id)) return std::nullopt;
  if (*dir != "d2m" && *dir != "m2d") return std::nullopt;
  if (*cls != "cmd" && *cls != "evt" && *cls != "ack") return std::nullopt;
  // integerLiteralMember lets 0 through, but sequence numbers start at 1.
  if (*seq < 1) return std::nullopt;
  // An absent `sig_uv` and an explicit null both mean no second signature; any other value must be
  // a text of exactly 86 bytes.
  if (const Json* uv = member(o, "sig_uv"); uv && !uv->is_null()) {
    if (!uv->is_string() || uv->get_ref<const std::string&>().size() != 86) return std::nullopt;
    e.sigUV = uv->get<std::string>();
  }
  e.v = *v;
  e.mac = std::move(*mac);
  e.dev = std::move(*dev);
  e.dir = std::move(*dir);
  e.id = std::move(*id);
  e.seq = *seq;
  e.ts = *ts;
  e.exp = *exp;
  e.cls = std::move(*cls);
  e.iv = std::move(*iv);
  e.ct = std::move(*ct);
  e.sig = std::move(*sig);
  return e;
}

// Holds just the fields that headerBytes writes. A field added or renamed here must change there
// too, or the two forms stop agreeing.
Json RemoteEnvelope::header() const {
  return Json{{"v", v},     {"mac", mac}, {"dev", dev}, {"dir", dir}, {"id", id},
              {"seq", seq}, {"ts", ts},   {"exp", exp}, {"cls", cls}};
}

std::optional<Bytes> RemoteEnvelope::headerBytes() const {
  // The canonical form of header(), written directly: this runs for every envelope in and out.
  auto safe = [](int64_t n) { return n >= -kMaxSafe && n <= kMaxSafe; };
  // Negative numbers pass because canonical JSON allows them; it is `read` that refuses them in
  // incoming envelopes.
  if (!safe(v) || !safe(seq) || !safe(ts) || !safe(exp)) return std::nullopt;
  // Plain ASCII skips the full UTF-8 check. Invalid text is refused because `quote` would replace
  // the bad bytes, and the header authenticated would differ from the fields held.
  for (const std::string* t : {&mac, &dev, &dir, &id, &cls}) {
    bool ascii = std::all_of(t->begin(), t->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && !isValidUtf8(*t)) return std::nullopt;
  }
  std::string out;
  out.reserve(160);
  // The keys are written in sorted order: cls, dev, dir, exp, id, mac, seq, ts, v. A new one must
  // go in its sorted place, or the bytes no longer match canonicalJSON(header()).
  out += "{\"cls\":";
  out += RemoteCrypto::quote(cls);
  out += ",\"dev\":";
  out += RemoteCrypto::quote(dev);
  out += ",\"dir\":";
  out += RemoteCrypto::quote(dir);
  out += ",\"exp\":";
  out += std::to_string(exp);
  out += ",\"id\":";
  out += RemoteCrypto::quote(id);
  out += ",\"mac\":";
  out += RemoteCrypto::quote(mac);
  out += ",\"seq\":";
  out += std::to_string(seq);
  out += ",\"ts\":";
  out += std::to_string(ts);
  out += ",\"v\":";
  out += std::to_string(v);
  out += '}';
  return Bytes(out.begin(), out.end());
}

std::optional<Bytes> RemoteEnvelope::signedBytes(std::span<const uint8_t> nonce,
                                                 std::span<const uint8_t> sealed) const {
  auto out = headerBytes();
  if (!out) return std::nullopt;
  out->reserve(out->size() + 1 + nonce.size() + sealed.size());
  // Ends the header unambiguously: `quote` escapes control characters, so the header text itself
  // never contains a zero byte. A 160-byte header, 12-byte nonce and 48 sealed bytes give 221
  // bytes.
  out->push_back(0x00);
  out->insert(out->end(), nonce.begin(), nonce.end());
  out->insert(out->end(), sealed.begin(), sealed.end());
  return out;
}

Json RemoteEnvelope::json() const {
  Json o = header();
  o["iv"] = iv;
  o["ct"] = ct;
  o["sig"] = sig;
  // Left out rather than written as null when there is no second signature.
  if (sigUV) o["sig_uv"] = *sigUV;
  return o;
}

namespace RemoteCrypto {

Result<RemoteEnvelope, RemoteLinkError> makeEnvelope(std::string_view mac, std::string_view dev, std::string_view dir,
                                                     std::string_view cls, std::string id, int64_t seq, int64_t ts,
                                                     int64_t exp, const RemoteAesGcmKey& key, std::optional<Bytes> iv,
                                                     std::span<const uint8_t> plaintext, const RemoteSigner& sign,
                                                     const RemoteSigner& signUV) {
  // A caller that passes its own `iv` must make sure it was never used with this key before;
  // otherwise a random one is drawn.
  Bytes nonce = iv ? std::move(*iv) : randomBytes(12);
  if (nonce.size() != 12) return Failure{RemoteLinkError::crypto("AES-GCM needs a 12-byte nonce")};
  RemoteEnvelope e;
  e.v = RemoteWire::version;
  e.mac = mac;
  e.dev = dev;
  e.dir = dir;
  e.id = id.empty() ? newID() : std::move(id);
  e.seq = seq;
  e.ts = ts;
  e.exp = exp;
  e.cls = cls;
  e.iv = base64UrlEncode(nonce);
  // Each header field must be final by now: a later change would fit neither the tag nor the
  // signatures.
  auto aad = e.headerBytes();
  // An unauthenticated header must never go out: refuse instead of sealing with empty data.
  if (!aad) return Failure{RemoteLinkError("invalid", "Message header out of range.")};
  auto sealed = key.seal(nonce, plaintext, *aad);
  if (!sealed) return Failure{sealed.error()};
  e.ct = base64UrlEncode(*sealed);
  // `aad` is moved from here, which is possible only because sealing has finished with it. The
  // layout must stay the same as in signedBytes.
  Bytes signedData = std::move(*aad);
  signedData.reserve(signedData.size() + 1 + nonce.size() + sealed->size());
  signedData.push_back(0x00);
  signedData.insert(signedData.end(), nonce.begin(), nonce.end());
  signedData.insert(signedData.end(), sealed->begin(), sealed->end());
  // The signers are the keys' own, which report a failure by throwing.
  try {
    e.sig = base64UrlEncode(sign(signedData));
    // Both signatures cover the same bytes. Without `signUV`, sigUV stays unset.
    if (signUV) e.sigUV = base64UrlEncode(signUV(signedData));
  } catch (const std::exception& error) {
    return Failure{RemoteLinkError::crypto(error.what())};
  }
  return e;
}

Result<Bytes, RemoteLinkError> openEnvelope(const RemoteAesGcmKey& key, const RemoteEnvelope& e) {
  static const RemoteLinkError malformed{"decrypt_failed", "Malformed ciphertext."};
  auto nonce = unb64url(e.iv, 12);
  // Passes the same cap that `read` puts on `ct`, in place of unb64url's default.
  auto sealed = unb64url(e.ct, std::nullopt, size_t(RemoteWire::maxEnvelopeBytes));
  // Rebuilt from the envelope's own fields, so a header altered after sealing, such as `seq`
  // changed from 5 to 6, makes the tag check fail.
  auto header = e.headerBytes();
  // Gives the same refusal as key.open gives for a wrong nonce size or sealed bytes shorter than
  // the tag.
  if (!nonce || !sealed || !header) return Failure{malformed};
  return key.open(*nonce, *sealed, *header);
}

}  // namespace RemoteCrypto
}  // namespace qv
