/*
 * Checks the remote link's cryptography against fixed vectors, against its own building blocks
 * and, for signatures, against OpenSSL. The pairing tests hash a canonical transcript and feed
 * that hash to the proof, the comparison code and the direction keys, so a change in one member
 * must show up in all of them. The AEAD tests run the free seal and open beside the kept key
 * object and expect equal bytes. The key tests cover parsing, scalar range, signing and agreement.
 * Tests share no state, but some use random keys, so they compare properties there rather than
 * literals.
 */
#include "native/remote/protocol/remote_crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cmath>

#include "native/base/json.h"
#include "native/base/openssl_owners.h"
#include "native/remote/protocol/remote_link_error.h"
#include "tests/remote/protocol/remote_crypto_test_access.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives nullopt on success, so a call that wrongly succeeds compares unequal to the expected error
// and the test reports it.
template <class T>
std::optional<RemoteLinkError> failure(const Result<T, RemoteLinkError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(RemoteCryptoPrimitives, KnownDigestsAndDerivations) {
  EXPECT_EQ(hex(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 5869 case 3: an empty salt and empty info.
  Bytes ikm(22, 0x0b);
  EXPECT_EQ(hex(hkdf(ikm, {}, Bytes{}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // HKDF-SHA256 can yield at most 255 blocks of 32 bytes, which is 8160, so 8161 is the first
  // length to be refused.
  EXPECT_THROW(hkdf(ikm, {}, Bytes{}, 8161), RemoteCryptoError);
  // The published hash covers the derived sign-in secret, not the 16 input bytes themselves.
  EXPECT_EQ(signinHashHex(Bytes(16, 1)), hex(sha256(signinSecret(Bytes(16, 1)))));
  EXPECT_EQ(signinSecret(Bytes(16, 1)), hkdf(Bytes(16, 1), {}, "qv-remote/v1/signin"));
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
  // A shared prefix is not enough: the lengths must match too.
  EXPECT_FALSE(constantTimeEqual(Bytes{1}, Bytes{1, 0}));
}

TEST(RemoteCryptoPairing, TranscriptIsCanonicalAndEveryMemberCounts) {
  auto t = transcript("p", "m", "d", "MS", "MX", "DS", "DX", "DU");
  // Keys come out sorted whatever the argument order, because both ends must hash identical bytes.
  EXPECT_EQ(
      toString(t),
      R"({"device_id":"d","ds":"DS","du":"DU","dx":"DX","mac_id":"m","ms":"MS","mx":"MX","pairing_id":"p","v":1})");
  EXPECT_EQ(t, *canonicalData(Json{{"v", 1},
                                   {"pairing_id", "p"},
                                   {"mac_id", "m"},
                                   {"device_id", "d"},
                                   {"ms", "MS"},
                                   {"mx", "MX"},
                                   {"ds", "DS"},
                                   {"dx", "DX"},
                                   {"du", "DU"}}));
  Bytes th = sha256(t);
  // Only the case of the device id differs, which is enough to change the hash and everything
  // derived from it.
  Bytes other = sha256(transcript("p", "m", "D", "MS", "MX", "DS", "DX", "DU"));
  EXPECT_NE(th, other);
  Bytes secret(16, 9);
  Bytes p = proof(secret, th);
  EXPECT_TRUE(proofValid(p, secret, th));
  EXPECT_FALSE(proofValid(p, secret, other));
  EXPECT_FALSE(proofValid(p, Bytes(16, 8), th));
  // Keeps the valid 32 bytes in front, so a comparison that stopped at the expected length would
  // wrongly accept it.
  Bytes longer = p;
  longer.push_back(0);
  EXPECT_FALSE(proofValid(longer, secret, th));
  EXPECT_FALSE(proofValid(Bytes(p.begin(), p.end() - 1), secret, th));
  EXPECT_NE(comparisonCode(th), comparisonCode(other));
  // Each direction has its own key, so equal nonces used in opposite directions never meet under
  // one key. The transcript hash is the HKDF salt, which ties the keys to this pairing.
  EXPECT_NE(directionKey(secret, th, "d2m"), directionKey(secret, th, "m2d"));
  EXPECT_EQ(directionKey(secret, th, "d2m"), hkdf(secret, th, "qv-remote/v1/d2m"));
}

TEST(RemoteCryptoPairing, ComparisonCodeKeepsSixDigits) {
  // Search a hash whose code has a leading zero and check it against the definition.
  bool leadingZero = false;
  // The inputs are fixed, so the search ends the same way on each run. About one code in ten
  // starts with zero, which makes 2000 attempts ample.
  for (int i = 0; i < 2000 && !leadingZero; ++i) {
    Bytes th = sha256(Bytes{uint8_t(i), uint8_t(i >> 8)});
    std::string code = comparisonCode(th);
    // This catches lost padding. The numeric check below cannot, since stoul reads "012345" and
    // "12345" as the same number.
    ASSERT_EQ(code.size(), 6u);
    Bytes b = hkdf(th, {}, "qv-remote/v1/code", 4);
    // The four bytes are read big-endian. For example, n = 4000012345 leaves 12345 modulo 1000000,
    // and the code must then be "012345".
    uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    EXPECT_EQ(std::stoul(code), n % 1000000);
    leadingZero = code[0] == '0';
  }
  EXPECT_TRUE(leadingZero);
}

TEST(RemoteCryptoAead, SealOpenAndRefusals) {
  Bytes key = randomBytes(32), iv = randomBytes(12), aad = bytesOf("head");
  // An empty message still carries the 16-byte tag, and the nonce is not part of the output.
  EXPECT_EQ(seal(key, iv, {}, aad)->size(), 16u);
  EXPECT_EQ(*open(key, iv, *seal(key, iv, {}, aad), aad), Bytes{});
  Bytes msg = bytesOf("hello phone");
  Bytes sealed = *seal(key, iv, msg, aad);
  EXPECT_EQ(sealed.size(), msg.size() + 16);
  EXPECT_EQ(*open(key, iv, sealed, aad), msg);

  // Input that cannot be a sealed message and input that fails its tag share a code but differ in
  // message, so the whole error is compared.
  const RemoteLinkError malformed("decrypt_failed", "Malformed ciphertext.");
  const RemoteLinkError unauthentic("decrypt_failed", "AES-GCM authentication failed");
  // One byte short of a bare tag, so it is refused as malformed before any authentication result
  // matters.
  EXPECT_EQ(failure(open(key, iv, Bytes(15, 0), aad)), malformed);
  EXPECT_EQ(failure(open(key, iv, sealed, asBytes("other"))), unauthentic);
  EXPECT_EQ(failure(open(randomBytes(32), iv, sealed, aad)), unauthentic);
  // Flips one bit at indexes 0, 5, 10, 15, 20 and 25 of the 27 bytes, each in a fresh copy, so
  // both the 11-byte text and the 16-byte tag are hit.
  for (size_t i = 0; i < sealed.size(); i += 5) {
    Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_EQ(failure(open(key, iv, bad, aad)), unauthentic) << i;
  }
  // A wrong key length comes back as an error from the free functions, with a different code for
  // each side, while the key object's constructor throws.
  EXPECT_EQ(failure(seal(Bytes(16, 0), iv, msg, aad))->code(), "crypto");
  EXPECT_EQ(failure(open(Bytes(16, 0), iv, sealed, aad))->code(), "decrypt_failed");
  EXPECT_THROW(RemoteAesGcmKey(Bytes(31, 0)), RemoteCryptoError);
}

TEST(RemoteCryptoAead, OnlyTwelveByteNoncesOnBothSides) {
  Bytes key = randomBytes(32), aad = bytesOf("head"), msg = bytesOf("hello");
  // Sealed with a valid nonce, so the nonce length is the only thing wrong in the open calls
  // below.
  Bytes sealed = *seal(key, Bytes(12, 1), msg, aad);
  const RemoteLinkError malformed("decrypt_failed", "Malformed ciphertext.");
  const RemoteLinkError badNonce = RemoteLinkError::crypto("AES-GCM needs a 12-byte nonce");
  // GCM itself allows other nonce lengths, so the refusal has to come from our code. 11 and 13 are
  // the nearest neighbours of the accepted size.
  for (size_t n : {0, 1, 8, 11, 13, 16, 64}) {
    Bytes nonce(n, 1);
    EXPECT_EQ(failure(seal(key, nonce, msg, aad)), badNonce) << n;
    EXPECT_EQ(failure(RemoteAesGcmKey(key).seal(nonce, msg, aad)), badNonce) << n;
    EXPECT_EQ(failure(open(key, nonce, sealed, aad)), malformed) << n;
    EXPECT_EQ(failure(RemoteAesGcmKey(key).open(nonce, sealed, aad)), malformed) << n;
  }
}

TEST(RemoteCryptoAead, KeptKeyGivesTheSameBytesAcrossCallsAndFailures) {
  // The kept key reuses its cipher state: no message may see what the one before left.
  const Bytes raw = randomBytes(32);
  const RemoteAesGcmKey kept(raw);
  const RemoteAesGcmKey copy = kept;
  struct Case {
    Bytes nonce, plain, aad;
  };
  // Lengths go from short to empty to long, so leftover text or header would show. The last case
  // repeats the first and must give the same bytes; reusing its nonce is harmless because the
  // message is identical.
  const std::vector<Case> cases = {{Bytes(12, 1), bytesOf("first message"), bytesOf("a")},
                                   {Bytes(12, 2), {}, {}},
                                   {Bytes(12, 3), Bytes(1000, 7), bytesOf("a longer header")},
                                   {Bytes(12, 1), bytesOf("first message"), bytesOf("a")}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Bytes sealed = *kept.seal(c.nonce, c.plain, c.aad);
    // The one-shot function starts afresh from the raw key, which makes it the reference for the
    // reused state.
    EXPECT_EQ(sealed, *seal(raw, c.nonce, c.plain, c.aad)) << i;
    Bytes bad = sealed;
    // The tag guarantees at least 16 bytes, so back() is valid even for the empty message.
    bad.back() ^= 1;
    // Both failures come before the good open on purpose: a refused message must not spoil the
    // next one, in the original or in the copy.
    EXPECT_FALSE(copy.open(c.nonce, bad, c.aad)) << i;
    EXPECT_FALSE(kept.open(c.nonce, sealed, bytesOf("other"))) << i;
    EXPECT_EQ(*copy.open(c.nonce, sealed, c.aad), c.plain) << i;
  }
  EXPECT_EQ(RemoteAesGcmKeyTestAccess::bytes(kept), raw);
}

TEST(RemoteCryptoKeys, PublicKeyTextsAreStrict) {
  auto priv = RemoteP256PrivateKey::generate();
  Bytes point = priv.publicKey().x963();
  // An uncompressed P-256 point is 0x04 followed by two 32-byte coordinates. In unpadded
  // base64url, 63 bytes give 84 characters and the last two give 3, hence 87.
  ASSERT_EQ(point.size(), 65u);
  std::string text = base64UrlEncode(point);
  ASSERT_EQ(text.size(), 87u);
  EXPECT_TRUE(signingKey(text));
  EXPECT_TRUE(agreementKey(text));
  // 86 characters hold 64 bytes and 88 hold 66, so neither can be a point.
  EXPECT_FALSE(signingKey(text.substr(0, 86)));
  EXPECT_FALSE(signingKey(text + "A"));
  Bytes compressed = point;
  // The length stays 65, so only the leading format byte can cause the refusal.
  compressed[0] = 0x02;
  EXPECT_FALSE(signingKey(base64UrlEncode(compressed)));
  compressed[0] = 0x03;
  EXPECT_FALSE(signingKey(base64UrlEncode(compressed)));
  Bytes offCurve = point;
  // An x has at most two matching y values, so changing the lowest bit of y leaves the curve.
  offCurve[64] ^= 1;
  EXPECT_FALSE(signingKey(base64UrlEncode(offCurve)));
  Bytes big(65, 0xff);
  big[0] = 0x04;  // coordinates above the field prime
  EXPECT_FALSE(agreementKey(base64UrlEncode(big)));
}

TEST(RemoteCryptoKeys, PrivateScalarsOutsideTheGroupAreRefused) {
  EXPECT_FALSE(RemoteP256PrivateKey::fromRaw(Bytes(32, 0)));
  // The order of the P-256 group. Valid scalars run from 1 to n - 1, so n itself is refused and n
  // - 1 is the largest accepted.
  Bytes n = *hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_FALSE(RemoteP256PrivateKey::fromRaw(n));
  // The last byte goes from 0x51 to 0x50 with no borrow, so this is exactly n - 1.
  n[31] -= 1;
  EXPECT_TRUE(RemoteP256PrivateKey::fromRaw(n));
  EXPECT_FALSE(RemoteP256PrivateKey::fromRaw(Bytes(31, 1)));
  Bytes one(32, 0);
  one[31] = 1;
  auto key = RemoteP256PrivateKey::fromRaw(one);
  ASSERT_TRUE(key);
  // 1·G is the generator.
  EXPECT_EQ(hex(key->publicKey().x963()).substr(0, 66),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EXPECT_EQ(key->raw(), one);
}

TEST(RemoteCryptoKeys, SignVerifyAndAgree) {
  auto a = RemoteP256PrivateKey::generate(), b = RemoteP256PrivateKey::generate();
  Bytes data = randomBytes(100);
  Bytes sig = a.sign(data);
  // Signatures are r and s at 32 bytes each, with no DER framing.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify(sig, data, a.publicKey()));
  EXPECT_FALSE(verify(sig, randomBytes(100), a.publicKey()));
  EXPECT_FALSE(verify(sig, data, b.publicKey()));
  EXPECT_FALSE(verify(Bytes(sig.begin(), sig.end() - 1), data, a.publicKey()));
  EXPECT_FALSE(verify(Bytes(70, 0x30), data, a.publicKey()));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
  EXPECT_EQ(a.sharedSecret(b.publicKey()).size(), 32u);
}

// An OpenSSL key with the fixed scalar 0x01..0x20, its public point computed by ours.
ossl::Pkey fixedOpenSslKey(const RemoteP256PrivateKey& ours, std::span<const uint8_t> scalar) {
  ossl::Bignum d(BN_bin2bn(scalar.data(), int(scalar.size()), nullptr));
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  const Bytes& point = ours.publicKey().x963();
  // Length 0 lets OpenSSL measure the group name itself. A failed step yields a null key, which
  // the caller asserts on.
  if (!d || !bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
    return nullptr;
  // The builder keeps a pointer to d until this call copies the value, so d must live at least
  // this long.
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return nullptr;
  return ossl::Pkey(key);
}

TEST(RemoteCryptoKeys, DerSignatureIsRefusedAndItsRawFormVerifies) {
  Bytes scalar(32);
  for (size_t i = 0; i < 32; ++i) scalar[i] = uint8_t(i + 1);
  auto ours = RemoteP256PrivateKey::fromRaw(scalar);
  ASSERT_TRUE(ours);
  ossl::Pkey key = fixedOpenSslKey(*ours, scalar);
  ASSERT_TRUE(key);
  const Bytes data = bytesOf("signed by the library itself");
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // Large enough for P-256, where a DER signature takes at most 72 bytes: 2 for the sequence and
  // 35 for each integer.
  Bytes der(80);
  // Holds the capacity going in and the real length coming out, hence the resize afterwards.
  size_t len = der.size();
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), der.data(), &len, data.data(), data.size()), 1);
  der.resize(len);
  ASSERT_GE(der.size(), 8u);
  ASSERT_LE(der.size(), 72u);

  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = der.data();
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
  ASSERT_TRUE(sig);
  Bytes raw(64);
  // Padding to 32 bytes keeps leading zeros; without it a short r or s would land at the wrong
  // offset. Both numbers still belong to sig.
  ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32), 32);
  ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32), 32);

  EXPECT_TRUE(verify(raw, data, ours->publicKey()));
  EXPECT_FALSE(verify(der, data, ours->publicKey()));
  EXPECT_FALSE(verify(raw, bytesOf("other data"), ours->publicKey()));
}

TEST(RemoteCryptoPlaintext, SortedCompactAndRefusesNonJson) {
  EXPECT_EQ(toString(*plaintext("chat.send", Json{{"text", "a/b"}, {"b", 1}})),
            R"({"body":{"b":1,"text":"a/b"},"type":"chat.send"})");
  // A null body is written out, not dropped.
  EXPECT_EQ(toString(*plaintext("x", nullptr)), R"({"body":null,"type":"x"})");
  const RemoteLinkError notJson("invalid", "Not JSON.");
  // NaN, infinity, binary values and invalid UTF-8 have no JSON form, and all four give the same
  // error, even when nested.
  EXPECT_EQ(failure(plaintext("x", Json{{"n", std::nan("")}})), notJson);
  EXPECT_EQ(failure(plaintext("x", Json::array({HUGE_VAL}))), notJson);
  EXPECT_EQ(failure(plaintext("x", Json::binary({1}))), notJson);
  EXPECT_EQ(failure(plaintext("x", Json{{"s", "\xff"}})), notJson);
}

}  // namespace
}  // namespace qv
