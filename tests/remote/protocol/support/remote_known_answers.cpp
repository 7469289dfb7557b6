/*
 * Builds one JSON document of protocol values from fixed inputs, so that another implementation
 * can compare its results step by step. The work is a chain: named test keys give the transcript,
 * its hash and the ECDH secret give one key for each direction, and those keys seal the envelopes
 * that the refusal cases then alter or replay. Later sections add replay probes, canonical JSON,
 * typed codes, the pairing record and e-mail hints. A step that yields nothing throws through
 * must, so the caller gets the whole document or an exception.
 */
#include "tests/remote/protocol/support/remote_known_answers.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "native/base/json.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_envelope.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_replay_window.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv::RemoteCrypto {

namespace {

constexpr std::string_view kLabel = "qv-remote/test-key/";
// string_view does not count the terminating zero, so the prefix is 19 bytes. An edit that changes
// its length stops the build, because every test key is hashed from it.
static_assert(kLabel.size() == 19);

// Takes the optional by value, so the result can be moved out of the local copy. An empty one
// throws and names the step.
template <typename T>
T must(std::optional<T> value, const char* what) {
  if (!value) throw std::logic_error(std::string("known answers: no value for ") + what);
  return std::move(*value);
}

// The same for operations that say why they failed: the error's code is added to the message.
template <typename T>
T must(Result<T, RemoteLinkError> value, const char* what) {
  if (!value) throw std::logic_error(std::string("known answers: no value for ") + what + ": " + value.error().code());
  return std::move(*value);
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A SHA-256 output is not bound to be a P-256 private key, which must be above zero and below the
// curve order. A name whose hash falls outside that range is reported here.
RemoteP256PrivateKey privateKey(std::string_view name) {
  auto key = RemoteP256PrivateKey::fromRaw(testKey(name));
  if (!key) throw RemoteCryptoError("test key is not a valid scalar");
  return *key;
}

// Publishes the private scalar beside the public point, so that a reader can redo the signatures
// and the key agreement as well as check them.
Json key(const RemoteP256PrivateKey& k) {
  return Json{{"d", base64UrlEncode(k.raw())}, {"pub", base64UrlEncode(k.publicKey().x963())}};
}

// The wire is taken by value, so the caller's copy stays intact. The text is decoded, the lowest
// bit of the first byte is flipped (0x41 would become 0x40) and the bytes are encoded again, which
// keeps the base64url well formed and spoils just the content. An empty ciphertext throws from
// at(0).
Json flipped(Json wire) {
  Bytes ct = must(unb64url(wire["ct"].get<std::string>()), "ct");
  ct.at(0) ^= 1;
  wire["ct"] = base64UrlEncode(ct);
  return wire;
}

}  // namespace

// The name follows the prefix with no separator: "ms" hashes the 21 bytes of
// "qv-remote/test-key/ms". The 32-byte result has the size of a P-256 scalar.
Bytes testKey(std::string_view name) {
  std::string input(kLabel);
  input += name;
  return sha256(bytesOf(input));
}

Json testVectors() {
  // 1. Test keys.
  const RemoteP256PrivateKey ms = privateKey("ms"), mx = privateKey("mx"), ds = privateKey("ds"), dx = privateKey("dx"),
                             du = privateKey("du");
  const RemoteSoftwareKeys mac(ms, mx);

  // 2. Fixed inputs.
  const std::string pairingId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::string macId = "6a1c2e3f-0b4d-4e5f-9a6b-7c8d9e0f1a2b";
  const std::string deviceId = "d3b07384-d9a0-4c5b-8f1e-2a3b4c5d6e7f";
  const std::string envelopeId = "9c8b7a69-5847-4362-a514-131211100f0e";
  const std::string otherPairingId = "11223344-5566-4778-8899-aabbccddeeff";
  Bytes s;
  // Sixteen bytes, 0xa0 to 0xaf: the secret carried by the QR payload, where t is the one carried
  // by the typed code.
  for (int i = 0; i < 16; ++i) s.push_back(static_cast<uint8_t>(0xa0 + i));
  const std::string handle = "K7QM";
  // Eight Crockford characters of five bits each make 40 bits, which is five bytes.
  const Bytes t = must(uncrockford40("8ZR4W2TX"), "uncrockford40");
  const int64_t ts = 1767225600;
  const int64_t highest = 1000;

  // 3. Transcript.
  const std::string dsText = base64UrlEncode(ds.publicKey().x963()), dxText = base64UrlEncode(dx.publicKey().x963()),
                    duText = base64UrlEncode(du.publicKey().x963());
  // The order of the arguments is part of the result. The hash of these bytes goes into both
  // direction keys, both proofs and the comparison code, so a swapped key here changes all of
  // them.
  const Bytes transcriptBytes = transcript(pairingId, macId, deviceId, mac.ms(), mac.mx(), dsText, dxText, duText);
  const Bytes th = sha256(transcriptBytes);

  // 4-5. Shared secret and direction keys.
  const Bytes z = mac.sharedSecret(dx.publicKey());
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret before anything is derived from it.
  if (dx.sharedSecret(mx.publicKey()) != z) throw std::logic_error("ECDH disagrees");
  // Both keys come from the same secret and hash, and the label alone tells them apart.
  const Bytes kd2m = directionKey(z, th, "d2m"), km2d = directionKey(z, th, "m2d");

  // 6. The grant.
  std::vector<std::string> scopes = RemoteWire::defaultScopes();
  // Array order counts in JSON, so the scopes are sorted before the grant is signed. Otherwise the
  // order in which defaultScopes lists them would change the signature.
  std::sort(scopes.begin(), scopes.end());
  Json grant{{"v", 1},          {"pairing_id", pairingId},
             {"mac_id", macId}, {"device_id", deviceId},
             {"ds", dsText},    {"dx", dxText},
             {"du", duText},    {"scopes", scopes},
             {"paired_at", ts}};
  // Taken before "sig" is added, since a signature cannot cover itself. A reader who checks the
  // published grant has to remove "sig" before making the canonical text.
  const std::string grantCanonical = must(canonicalJSON(grant), "grant canonical JSON");
  grant["sig"] = base64UrlEncode(mac.sign(bytesOf(grantCanonical)));

  // 7. The two published envelopes.
  const RemoteSigner phoneSign = [&](std::span<const uint8_t> d) { return ds.sign(d); };
  const RemoteSigner phoneUV = [&](std::span<const uint8_t> d) { return du.sign(d); };
  const RemoteSigner macSign = [&](std::span<const uint8_t> d) { return mac.sign(d); };
  // The direction picks both the key and the signer: "d2m" uses kd2m and the phone's ds, any other
  // value km2d and the Mac's key. With uv set, du signs as well. The pair holds the envelope for
  // later cases and a record with the canonical header and the signed bytes, so a mismatch can be
  // traced to its step. Without a second signature "sig_uv" is null.
  auto envelope = [&](const std::string& dir, const std::string& cls, const std::string& id, int64_t seq,
                      const Bytes& plaintext, const Bytes& iv, bool uv) {
    const bool d2m = dir == "d2m";
    RemoteEnvelope e =
        must(makeEnvelope(macId, deviceId, dir, cls, id, seq, ts, ts + 60, RemoteAesGcmKey(d2m ? kd2m : km2d), iv,
                          plaintext, d2m ? phoneSign : macSign, uv ? phoneUV : RemoteSigner()),
             "envelope");
    const Bytes sealed = must(unb64url(e.ct), "envelope ct");
    return std::make_pair(
        e, Json{{"dir", dir},
                {"key", d2m ? "k_d2m" : "k_m2d"},
                {"header", e.header()},
                {"header_canonical", textOf(must(e.headerBytes(), "header bytes"))},
                {"plaintext", textOf(plaintext)},
                {"iv", e.iv},
                {"ct", e.ct},
                {"m", base64UrlEncode(must(e.signedBytes(must(unb64url(e.iv), "iv"), sealed), "signed bytes"))},
                {"sig", e.sig},
                {"sig_uv", e.sigUV ? Json(*e.sigUV) : Json()},
                {"wire", e.json()}});
  };
  const Bytes firstPlain =
      must(plaintext("approval.decide", Json{{"agent_id", "agent-7"},
                                             {"approval_id", "appr-42"},
                                             {"decision", "approve"},
                                             {"approval_hash", hex(sha256(bytesOf("approval request 42")))}}),
           "first plaintext");
  const Bytes secondPlain = must(plaintext("evt.runtime", Json{{"arrow_color", "blue"},
                                                               {"awake", true},
                                                               {"app_open", true},
                                                               {"network_available", true},
                                                               {"heartbeat_fresh", false},
                                                               {"cloud_session", "ok"},
                                                               {"paused", false}}),
                                 "second plaintext");
  Bytes iv1, iv2;
  // Twelve bytes each: iv1 runs from 0x01 to 0x0c, iv2 from 0xf0 to 0xfb.
  for (int i = 0; i < 12; ++i)
    iv1.push_back(static_cast<uint8_t>(i + 1)), iv2.push_back(static_cast<uint8_t>(0xf0 + i));
  // Both envelopes share an id and sequence number 1. They differ in direction, class, key and
  // signer, and the first alone has the second signature.
  auto [first, firstJson] = envelope("d2m", "cmd", envelopeId, 1, firstPlain, iv1, true);
  auto [second, secondJson] = envelope("m2d", "evt", envelopeId, 1, secondPlain, iv2, false);

  // 8. Refusal inputs.
  const Json firstWire = first.json();
  // Shows that the untouched wire is readable, so the altered copies below start from a good one.
  must(RemoteEnvelope::read(firstWire), "reading back the first envelope");
  Json tamperedHeader = firstWire;
  // The sequence number goes from 1 to 2 while the old signature stays.
  tamperedHeader["seq"] = 2;
  const Bytes syncPlain = must(plaintext("state.sync", Json::object()), "sync plaintext");
  // Marked and signed as coming from the phone but sealed with the other direction's key, so the
  // signature holds and decryption is the step to fail.
  const RemoteEnvelope wrongKey = must(makeEnvelope(macId, deviceId, "d2m", "cmd", envelopeId, 3, ts, ts + 60,
                                                    RemoteAesGcmKey(km2d), std::nullopt, syncPlain, phoneSign),
                                       "wrong-key envelope");
  const RemoteEnvelope stale = must(makeEnvelope(macId, deviceId, "d2m", "cmd", envelopeId, 4, ts, ts + 3600,
                                                 RemoteAesGcmKey(kd2m), std::nullopt, syncPlain, phoneSign),
                                    "stale envelope");
  // The copy keeps the signature that was made over the first pairing id.
  Json wrongGrant = grant;
  wrongGrant["pairing_id"] = otherPairingId;
  RemoteReplayWindow seen;
  seen.commit(1);
  // The "expect" codes are the answers a reader should reach; they are not computed here. In
  // "expired", now equals the expiry, ts + 60, so the boundary itself counts as expired.
  // "stale_lifetime" is asked ten seconds in, long before its expiry, so its 3600-second lifetime
  // is what counts. Among the base64 values, five characters leave a lone one that cannot form a
  // byte, and "AB" has 12 bits of which the last four, 0001, should be zero.
  const Json negative = Json::array({
      Json{{"name", "tampered_ct"}, {"expect", "bad_signature"}, {"wire", flipped(firstWire)}},
      Json{{"name", "tampered_header"}, {"expect", "bad_signature"}, {"wire", tamperedHeader}},
      Json{{"name", "wrong_key"}, {"expect", "decrypt_failed"}, {"wire", wrongKey.json()}},
      Json{{"name", "replayed_seq"},
           {"expect", "replay"},
           {"wire", firstWire},
           {"replay_window", {{"max_seq", seen.highest}, {"bitmap_hex", seen.toJson()["bitmap"]}}}},
      Json{{"name", "expired"}, {"expect", "expired"}, {"wire", firstWire}, {"now", ts + 60}, {"relay_created_at", ts}},
      Json{{"name", "stale_lifetime"},
           {"expect", "stale"},
           {"wire", stale.json()},
           {"now", ts + 10},
           {"relay_created_at", ts}},
      Json{{"name", "grant_wrong_pairing"}, {"expect", "bad_grant"}, {"grant", wrongGrant}},
      Json{{"name", "base64_padding"}, {"expect", "invalid"}, {"value", "AAA="}},
      Json{{"name", "base64_length"}, {"expect", "invalid"}, {"value", "AAAAA"}},
      Json{{"name", "base64_alphabet"}, {"expect", "invalid"}, {"value", "AB+C"}},
      Json{{"name", "base64_trailing_bits"}, {"expect", "invalid"}, {"value", "AB"}},
  });

  // 9. Replay windows.
  Json replay = Json::array();
  // Asks without committing, so each probe in a list sees the same window.
  auto probe = [&](const RemoteReplayWindow& w, std::initializer_list<int64_t> seqs) {
    for (int64_t seq : seqs)
      replay.push_back(
          Json{{"max_seq", w.highest}, {"bitmap_hex", w.toJson()["bitmap"]}, {"seq", seq}, {"accept", w.accepts(seq)}});
  };
  RemoteReplayWindow w1, w2;
  // Commits 937, 980 and 1000. The probes of w1 then ask on both sides of the edge, 936 and 937,
  // and at the gaps 938 and 999.
  for (int64_t seq : {highest - 63, highest - 20, highest}) w1.commit(seq);
  w2.commit(highest);
  probe(w1, {highest - 64, highest - 63, highest - 62, highest - 1, highest, highest + 1});
  // Here 937 was never committed, which sets it against the same question to w1.
  probe(w2, {highest - 64, highest - 63, highest, highest + 1});

  // 10. Canonical JSON cases and the document.
  std::string control;
  // Built byte by byte because the text starts with a zero, which would end a C string. With 0x7f
  // it has 33 characters; JSON requires escapes for the first 32 but not for 0x7f.
  for (int c = 0; c < 32; ++c) control.push_back(static_cast<char>(c));
  control.push_back('\x7f');
  // The last object tells two key orders apart. In UTF-16 units U+1F600 starts with 0xD83D and
  // sorts before U+FFFF; by code point or UTF-8 bytes it sorts after it.
  const Json inputs[] = {
      Json{{"b", 1},
           {"a", Json::array({true, false, nullptr})},
           {"A", "x"},
           {"_", int64_t(-9007199254740991)},
           {"z", {{"y", {{"x", 0}}}}}},
      Json{{"path", "/a/b/c"}, {"quote", "it\u2019s \"q\" \\"}, {"accent", "caf\u00e9"}},
      Json{{"control", control}},
      Json{{"\uffff", 1}, {"\U0001F600", 2}, {"\u00e9", 3}, {"e", 4}},
  };
  Json canonical = Json::array();
  for (const Json& input : inputs)
    canonical.push_back(Json{{"input", input}, {"output", must(canonicalJSON(input), "canonical case")}});

  const std::string code = must(typedCode(handle, t), "typed code");
  std::string lowerGroups, lower;
  // A space goes in before the characters at 4, 8 and so on, and the test of i keeps one from
  // leading. The cast to unsigned char is needed because tolower is undefined for negative values
  // other than EOF.
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    if (i && i % 4 == 0) lowerGroups += ' ';
    lowerGroups += c;
    lower += c;
  }
  const std::string dashed = code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8);
  // The good inputs are other spellings of one code. The bad ones replace what follows the first
  // 11 characters with U or *, which are not among Crockford's 32 data symbols.
  const Json crockford = Json::array({Json{{"handle", handle},
                                           {"t", base64UrlEncode(t)},
                                           {"code", code},
                                           {"inputs_ok", {lowerGroups, dashed, lower}},
                                           {"inputs_bad", {code.substr(0, 11) + "U", code.substr(0, 11) + "*"}}}});

  // The secret and the keys follow the "#", and a URL's fragment is not sent to the server in a
  // request.
  const std::string qr = std::string(RemoteWire::pairBase) + pairingId + "#v=1&m=" + macId + "&ms=" + mac.ms() +
                         "&mx=" + mac.mx() + "&s=" + base64UrlEncode(s);
  // One record serves both ways of pairing: the QR proof is made from s and the typed proof from
  // t, over the same transcript hash.
  const Json pairing = Json::array({Json{
      {"pairing_id", pairingId},
      {"mac_id", macId},
      {"device_id", deviceId},
      {"handle", handle},
      {"t", base64UrlEncode(t)},
      {"typed_code", code},
      {"s", base64UrlEncode(s)},
      {"h", base64UrlEncode(signinSecret(s))},
      {"signin_hash_hex", signinHashHex(s)},
      {"qr_payload", qr},
      {"transcript", textOf(transcriptBytes)},
      {"th", base64UrlEncode(th)},
      {"proof_qr", base64UrlEncode(proof(s, th))},
      {"proof_typed", base64UrlEncode(proof(t, th))},
      {"code", comparisonCode(th)},
      {"z", base64UrlEncode(z)},
      {"k_d2m", base64UrlEncode(kd2m)},
      {"k_m2d", base64UrlEncode(km2d)},
      {"grant", grant},
      {"grant_canonical", grantCanonical},
  }});

  // The second address keeps its capitals and outer spaces in the document, so a reader starts
  // from the same raw text as emailHint does here.
  const std::string shortMail = "bo@example.com", longMail = " Jane.Doe@Mail.Research.Example.org ";
  const Json hints = Json::array({Json{{"email", shortMail}, {"hint", must(emailHint(shortMail), "hint")}},
                                  Json{{"email", longMail}, {"hint", must(emailHint(longMail), "hint")}}});

  return Json{{"version", 1},
              {"keys", {{"ms", key(ms)}, {"mx", key(mx)}, {"ds", key(ds)}, {"dx", key(dx)}, {"du", key(du)}}},
              {"canonical_json", canonical},
              {"crockford", crockford},
              {"pairing", pairing},
              {"envelopes", Json::array({firstJson, secondJson})},
              {"negative", negative},
              {"replay_window", replay},
              {"email_hint", hints}};
}

}  // namespace qv::RemoteCrypto
