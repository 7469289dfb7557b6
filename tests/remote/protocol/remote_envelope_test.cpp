/*
 * Checks how envelopes are read from JSON and how they are made, sealed and signed. The reader
 * tests start from one accepted wire object, alter it a little at a time and look at whether
 * `read` still gives an envelope. The making tests build an envelope with known keys, then
 * recompute the canonical header and the signed bytes and compare them with what the envelope
 * carries. Refusals are expected as empty or error results, not as exceptions. Each test builds
 * its own data, so the tests need no order.
 */
#include "native/remote/protocol/remote_envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "native/base/json.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

// The sealed text and the signature are filler: reading looks at the form of the members and does
// no cryptography. The lengths still matter, since 16 characters decode to a 12-byte nonce and 86
// characters to a 64-byte signature.
Json validWire() {
  return Json{{"v", 1},
              {"mac", "11111111-1111-4111-8111-111111111111"},
              {"dev", "22222222-2222-4222-8222-222222222222"},
              {"dir", "d2m"},
              {"id", "33333333-3333-4333-8333-333333333333"},
              {"seq", 1},
              {"ts", 1700000000},
              {"exp", 1700000060},
              {"cls", "cmd"},
              {"iv", std::string(16, 'A')},
              {"ct", std::string(22, 'A')},
              {"sig", std::string(86, 'A')}};
}

// An unknown member neither fails the read nor survives it: writing the envelope back gives the
// object without `extra`. The missing `sig_uv` reads as an empty `sigUV`.
TEST(RemoteEnvelopeReader, AcceptsTheWireFormAndIgnoresExtras) {
  Json wire = validWire();
  wire["extra"] = "ignored";
  auto e = RemoteEnvelope::read(wire.dump());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 1);
  EXPECT_FALSE(e->sigUV);
  EXPECT_EQ(e->json(), validWire());
}

TEST(RemoteEnvelopeReader, RefusesEveryMalformedMember) {
  struct Case {
    const char* key;
    Json value;
    bool readable;
  };
  // Numbers must be JSON integers, so 1.0 and 1e3 are refused although they are whole. The largest
  // accepted value is 9007199254740991, which is 2^53 - 1. The reader takes `v` 2, so it doesn't
  // insist on version 1. For `iv` and `sig` the length is an upper bound (15 and 10 characters
  // pass, 17 and 87 don't), while `sig_uv` must have exactly 86 characters or be null, which
  // counts as absent.
  const Case cases[] = {
      {"seq", 0, false},
      {"seq", -1, false},
      {"seq", 1.0, false},
      {"seq", true, false},
      {"seq", "1", false},
      {"ts", int64_t(9007199254740992), false},
      {"ts", int64_t(9007199254740991), true},
      {"exp", 1e3, false},
      {"v", 2, true},
      {"v", nullptr, false},
      {"mac", "11111111-1111-4111-8111-11111111111A", false},
      {"dev", "", false},
      {"id", "33333333333343338333333333333333", false},
      {"dir", "D2M", false},
      {"dir", "m2d", true},
      {"cls", "CMD", false},
      {"cls", "ack", true},
      {"cls", "evt", true},
      {"iv", std::string(17, 'A'), false},
      {"iv", std::string(15, 'A'), true},
      {"iv", "", false},
      {"sig", std::string(87, 'A'), false},
      {"sig", std::string(10, 'A'), true},
      {"ct", std::string(524289, 'A'), false},
      {"sig_uv", nullptr, true},
      {"sig_uv", std::string(86, 'A'), true},
      {"sig_uv", "", false},
      {"sig_uv", std::string(85, 'A'), false},
      {"sig_uv", std::string(87, 'A'), false},
      {"sig_uv", 5, false},
  };
  for (const auto& c : cases) {
    Json wire = validWire();
    wire[c.key] = c.value;
    // The value is cut to 40 characters because the `ct` case alone would put half a megabyte into
    // a failure message.
    EXPECT_EQ(RemoteEnvelope::read(wire).has_value(), c.readable) << c.key << " = " << c.value.dump().substr(0, 40);
  }
  // Lists the required members; `sig_uv` is left out because an envelope without it is readable.
  for (const char* key : {"v", "mac", "dev", "dir", "id", "seq", "ts", "exp", "cls", "iv", "ct", "sig"}) {
    Json wire = validWire();
    wire.erase(key);
    EXPECT_FALSE(RemoteEnvelope::read(wire)) << key;
  }
  // Input that isn't a JSON object, or is cut off in the middle, gives no envelope instead of an
  // exception.
  EXPECT_FALSE(RemoteEnvelope::read(std::string_view("[1]")));
  EXPECT_FALSE(RemoteEnvelope::read(std::string_view("{\"v\":")));
  EXPECT_FALSE(RemoteEnvelope::read(std::string_view("5")));
  EXPECT_FALSE(RemoteEnvelope::read(Json("text")));
}

// The limit of 524288 bytes is inclusive and counts ignored members too, so padding in an unknown
// member can push an otherwise readable text over it.
TEST(RemoteEnvelopeReader, SizeLimitIsOnTheWholeText) {
  std::string text = validWire().dump();
  // Goes in before the closing brace, so the text now ends in `""}`. Position size - 2 is then the
  // closing quote, and what is inserted there lands inside the pad string and keeps the JSON
  // valid.
  text.insert(text.size() - 1, ",\"pad\":\"\"");
  std::string padded = text;
  padded.insert(padded.size() - 2, std::string(524288 - text.size(), 'x'));
  ASSERT_EQ(padded.size(), 524288u);
  EXPECT_TRUE(RemoteEnvelope::read(std::string_view(padded)));
  // One more byte of padding leaves valid JSON, so the refusal can only come from the size.
  padded.insert(padded.size() - 2, "x");
  EXPECT_FALSE(RemoteEnvelope::read(std::string_view(padded)));
}

// Keeps the content key and both signing keys beside the envelope so that a test can open and
// verify it. The signing keys are generated anew for each instance.
struct Made {
  RemoteEnvelope envelope;
  Bytes key, nonce;
  RemoteP256PrivateKey signer = RemoteP256PrivateKey::generate();
  RemoteP256PrivateKey stepUp = RemoteP256PrivateKey::generate();
};

// Without `iv` or `id` the envelope gets fresh ones. Without step-up an empty signer is passed and
// no `sig_uv` is written. The signers capture the local `m` by reference, so they may be called
// only while this function runs.
Made make(bool withStepUp, std::optional<Bytes> iv = std::nullopt, std::string id = {}) {
  Made m;
  m.key = Bytes(32, 5);
  m.envelope = *makeEnvelope(
      "11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222", "d2m", "cmd", std::move(id), 7,
      1700000000, 1700000060, RemoteAesGcmKey(m.key), iv, asBytes("{\"type\":\"x\"}"),
      [&](std::span<const uint8_t> d) { return m.signer.sign(d); },
      withStepUp ? RemoteSigner([&](std::span<const uint8_t> d) { return m.stepUp.sign(d); }) : RemoteSigner());
  // Decoded from the envelope instead of taken from `iv`, which may be empty when the nonce was
  // generated.
  m.nonce = *unb64url(m.envelope.iv, 12);
  return m;
}

TEST(RemoteEnvelopeMaking, SealsSignsAndRoundTrips) {
  Made m = make(true);
  const RemoteEnvelope& e = m.envelope;
  // The header is spelled out byte for byte because signature and seal both depend on it: sorted
  // keys, no spaces, and no `iv`, `ct` or signature members.
  EXPECT_EQ(toString(*e.headerBytes()),
            R"({"cls":"cmd","dev":"22222222-2222-4222-8222-222222222222","dir":"d2m","exp":1700000060,"id":")" + e.id +
                R"(","mac":"11111111-1111-4111-8111-111111111111","seq":7,"ts":1700000000,"v":1})");
  Bytes sealed = *unb64url(e.ct);
  Bytes signedData = *e.signedBytes(m.nonce, sealed);
  // The signed data is the header, one further byte, the 12-byte nonce and the sealed bytes.
  EXPECT_EQ(signedData.size(), e.headerBytes()->size() + 1 + 12 + sealed.size());
  // Both signatures cover the same bytes and differ only in the key that made them.
  EXPECT_TRUE(verify(*unb64url(e.sig, 64), signedData, m.signer.publicKey()));
  EXPECT_TRUE(verify(*unb64url(*e.sigUV, 64), signedData, m.stepUp.publicKey()));
  EXPECT_EQ(toString(*openEnvelope(RemoteAesGcmKey(m.key), e)), "{\"type\":\"x\"}");

  auto back = RemoteEnvelope::read(std::string_view(e.json().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(make(false).envelope.json().contains("sig_uv"));
}

TEST(RemoteEnvelopeMaking, AnyHeaderChangeBreaksSignatureAndSeal) {
  Made m = make(false);
  Bytes sealed = *unb64url(m.envelope.ct);
  Bytes sig = *unb64url(m.envelope.sig, 64);
  // Each change alters one header member and leaves nonce, sealed bytes and signature as they
  // were.
  std::vector<std::function<void(RemoteEnvelope&)>> changes = {
      [](RemoteEnvelope& e) { e.seq += 1; },
      [](RemoteEnvelope& e) { e.ts -= 1; },
      [](RemoteEnvelope& e) { e.exp += 1; },
      [](RemoteEnvelope& e) { e.cls = "evt"; },
      [](RemoteEnvelope& e) { e.id = "44444444-4444-4444-8444-444444444444"; },
      [](RemoteEnvelope& e) { e.dir = "m2d"; }};
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change, so that the changes don't add up and a failing index points to
    // one member.
    RemoteEnvelope e = m.envelope;
    changes[i](e);
    EXPECT_FALSE(verify(sig, *e.signedBytes(m.nonce, sealed), m.signer.publicKey())) << i;
    // The key and the sealed bytes still match, so a failure here shows that the header is
    // authenticated by the seal as well as by the signature.
    auto opened = openEnvelope(RemoteAesGcmKey(m.key), e);
    ASSERT_FALSE(opened) << i;
    EXPECT_EQ(opened.error(), RemoteLinkError("decrypt_failed", "AES-GCM authentication failed")) << i;
  }
}

// The same key, nonce, header and plaintext give the same sealed text, although the two envelopes
// were signed with different keys. For that reason the signatures aren't compared.
TEST(RemoteEnvelopeMaking, NonceAndIdDecideTheSeal) {
  Bytes iv(12, 3);
  Made a = make(false, iv, "55555555-5555-4555-8555-555555555555");
  Made b = make(false, iv, "55555555-5555-4555-8555-555555555555");
  EXPECT_EQ(a.envelope.headerBytes(), b.envelope.headerBytes());
  EXPECT_EQ(a.envelope.ct, b.envelope.ct);
  EXPECT_EQ(a.envelope.iv, b.envelope.iv);
  Made c = make(false), d = make(false);
  EXPECT_NE(c.envelope.iv, d.envelope.iv);
  EXPECT_NE(c.envelope.ct, d.envelope.ct);
  EXPECT_NE(c.envelope.id, d.envelope.id);
}

// A `seq` of 2^53 is one past the largest integer the header can carry. The refusal has to come
// before signing, so the signer only records whether it was reached.
TEST(RemoteEnvelopeMaking, HeaderWithoutCanonicalFormIsNeverSealed) {
  bool signerCalled = false;
  auto made = makeEnvelope("11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222", "m2d", "evt",
                           {}, int64_t(9007199254740992), 1, 2, RemoteAesGcmKey(Bytes(32, 1)), std::nullopt, Bytes{1},
                           [&](std::span<const uint8_t>) {
                             signerCalled = true;
                             return Bytes(64);
                           });
  ASSERT_FALSE(made) << "sealed an unauthenticated header";
  EXPECT_EQ(made.error(), RemoteLinkError("invalid", "Message header out of range."));
  EXPECT_FALSE(signerCalled);
  RemoteEnvelope e;
  e.seq = int64_t(9007199254740992);
  EXPECT_FALSE(e.headerBytes());
  EXPECT_FALSE(e.signedBytes(Bytes(12), Bytes(16)));
}

TEST(RemoteEnvelopeMaking, SealAndSignFailuresAreResults) {
  // A short nonce, and signers that fail as the keys do: no envelope, a crypto failure.
  struct Case {
    std::optional<Bytes> iv;
    RemoteSigner sign, signUV;
  };
  auto ok = [](std::span<const uint8_t>) { return Bytes(64); };
  // Signers report failure by throwing; `makeEnvelope` has to turn that into an error result with
  // the code `crypto`.
  auto refuse = [](std::span<const uint8_t>) -> Bytes { throw RemoteCryptoError("ECDSA signing failed"); };
  // The nonce in the first row is one byte short of 12. In the last row the ordinary signature
  // succeeds and the step-up one fails, which must still yield no envelope at all.
  const std::vector<Case> cases = {
      {Bytes(11, 1), ok, nullptr}, {std::nullopt, refuse, nullptr}, {std::nullopt, ok, refuse}};
  for (size_t i = 0; i < cases.size(); ++i) {
    auto made =
        makeEnvelope("11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222", "m2d", "evt", {},
                     1, 1, 2, RemoteAesGcmKey(Bytes(32, 1)), cases[i].iv, Bytes{1}, cases[i].sign, cases[i].signUV);
    ASSERT_FALSE(made) << i;
    EXPECT_EQ(made.error().code(), "crypto") << i;
  }
}

}  // namespace
}  // namespace qv
