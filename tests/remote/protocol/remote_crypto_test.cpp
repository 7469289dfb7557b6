#include <gtest/gtest.h>

#include <cmath>

#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <typename F>
std::optional<RemoteLinkError> linkError(F&& f) {
  try {
    f();
  } catch (const RemoteLinkError& e) {
    return e;
  } catch (...) {
    return RemoteLinkError("other", "");
  }
  return std::nullopt;
}

TEST(RemoteCryptoPrimitives, KnownDigestsAndDerivations) {
  EXPECT_EQ(hex(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 5869 case 3: an empty salt and empty info.
  Bytes ikm(22, 0x0b);
  EXPECT_EQ(hex(hkdf(ikm, {}, Bytes{}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_THROW(hkdf(ikm, {}, Bytes{}, 8161), RemoteCryptoError);
  EXPECT_EQ(signinHashHex(Bytes(16, 1)), hex(sha256(signinSecret(Bytes(16, 1)))));
  EXPECT_EQ(signinSecret(Bytes(16, 1)), hkdf(Bytes(16, 1), {}, "qv-remote/v1/signin"));
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
  EXPECT_FALSE(constantTimeEqual(Bytes{1}, Bytes{1, 0}));
}

TEST(RemoteCryptoPairing, TranscriptIsCanonicalAndEveryMemberCounts) {
  auto t = transcript("p", "m", "d", "MS", "MX", "DS", "DX", "DU");
  EXPECT_EQ(toString(t),
            R"({"device_id":"d","ds":"DS","du":"DU","dx":"DX","mac_id":"m","ms":"MS","mx":"MX","pairing_id":"p","v":1})");
  EXPECT_EQ(t, *canonicalData(Json{{"v", 1}, {"pairing_id", "p"}, {"mac_id", "m"}, {"device_id", "d"}, {"ms", "MS"},
                                   {"mx", "MX"}, {"ds", "DS"}, {"dx", "DX"}, {"du", "DU"}}));
  Bytes th = sha256(t);
  Bytes other = sha256(transcript("p", "m", "D", "MS", "MX", "DS", "DX", "DU"));
  EXPECT_NE(th, other);
  Bytes secret(16, 9);
  Bytes p = proof(secret, th);
  EXPECT_TRUE(proofValid(p, secret, th));
  EXPECT_FALSE(proofValid(p, secret, other));
  EXPECT_FALSE(proofValid(p, Bytes(16, 8), th));
  Bytes longer = p;
  longer.push_back(0);
  EXPECT_FALSE(proofValid(longer, secret, th));
  EXPECT_FALSE(proofValid(Bytes(p.begin(), p.end() - 1), secret, th));
  EXPECT_NE(comparisonCode(th), comparisonCode(other));
  EXPECT_NE(directionKey(secret, th, "d2m"), directionKey(secret, th, "m2d"));
  EXPECT_EQ(directionKey(secret, th, "d2m"), hkdf(secret, th, "qv-remote/v1/d2m"));
}

TEST(RemoteCryptoPairing, ComparisonCodeKeepsSixDigits) {
  // Search a hash whose code has a leading zero and check it against the definition.
  bool leadingZero = false;
  for (int i = 0; i < 2000 && !leadingZero; ++i) {
    Bytes th = sha256(Bytes{uint8_t(i), uint8_t(i >> 8)});
    std::string code = comparisonCode(th);
    ASSERT_EQ(code.size(), 6u);
    Bytes b = hkdf(th, {}, "qv-remote/v1/code", 4);
    uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    EXPECT_EQ(std::stoul(code), n % 1000000);
    leadingZero = code[0] == '0';
  }
  EXPECT_TRUE(leadingZero);
}

TEST(RemoteCryptoAead, SealOpenAndRefusals) {
  Bytes key = random(32), iv = random(12), aad = bytesOf("head");
  EXPECT_EQ(seal({}, key, aad, iv).size(), 16u);
  EXPECT_EQ(open(seal({}, key, aad, iv), iv, key, aad), Bytes{});
  Bytes msg = bytesOf("hello phone");
  Bytes sealed = seal(msg, key, aad, iv);
  EXPECT_EQ(sealed.size(), msg.size() + 16);
  EXPECT_EQ(open(sealed, iv, key, aad), msg);

  const RemoteLinkError malformed("decrypt_failed", "Malformed ciphertext.");
  EXPECT_EQ(linkError([&] { open(sealed, random(11), key, aad); }), malformed);
  EXPECT_EQ(linkError([&] { open(sealed, random(13), key, aad); }), malformed);
  EXPECT_EQ(linkError([&] { open(Bytes(15, 0), iv, key, aad); }), malformed);
  EXPECT_THROW(open(sealed, iv, key, asBytes("other")), RemoteCryptoError);
  EXPECT_THROW(open(sealed, iv, random(32), aad), RemoteCryptoError);
  for (size_t i = 0; i < sealed.size(); i += 5) {
    Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_THROW(open(bad, iv, key, aad), RemoteCryptoError) << i;
  }
  EXPECT_THROW(seal(msg, Bytes(16, 0), aad, iv), RemoteCryptoError);
}

TEST(RemoteCryptoKeys, PublicKeyTextsAreStrict) {
  auto priv = RemoteP256PrivateKey::generate();
  Bytes point = priv.publicKey().x963();
  ASSERT_EQ(point.size(), 65u);
  std::string text = b64url(point);
  ASSERT_EQ(text.size(), 87u);
  EXPECT_TRUE(signingKey(text));
  EXPECT_TRUE(agreementKey(text));
  EXPECT_FALSE(signingKey(text.substr(0, 86)));
  EXPECT_FALSE(signingKey(text + "A"));
  Bytes compressed = point;
  compressed[0] = 0x02;
  EXPECT_FALSE(signingKey(b64url(compressed)));
  compressed[0] = 0x03;
  EXPECT_FALSE(signingKey(b64url(compressed)));
  Bytes offCurve = point;
  offCurve[64] ^= 1;
  EXPECT_FALSE(signingKey(b64url(offCurve)));
  Bytes big(65, 0xff);
  big[0] = 0x04;  // coordinates above the field prime
  EXPECT_FALSE(agreementKey(b64url(big)));
}

TEST(RemoteCryptoKeys, PrivateScalarsOutsideTheGroupAreRefused) {
  EXPECT_FALSE(RemoteP256PrivateKey::fromRaw(Bytes(32, 0)));
  Bytes n = *hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_FALSE(RemoteP256PrivateKey::fromRaw(n));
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
  Bytes data = random(100);
  Bytes sig = a.sign(data);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify(sig, data, a.publicKey()));
  EXPECT_FALSE(verify(sig, random(100), a.publicKey()));
  EXPECT_FALSE(verify(sig, data, b.publicKey()));
  EXPECT_FALSE(verify(Bytes(sig.begin(), sig.end() - 1), data, a.publicKey()));
  // A DER signature is refused even when it is a valid one.
  Bytes der{0x30, 0x44, 0x02, 0x20};
  der.insert(der.end(), sig.begin(), sig.begin() + 32);
  der.insert(der.end(), {0x02, 0x20});
  der.insert(der.end(), sig.begin() + 32, sig.end());
  if (sig[0] < 0x80 && sig[32] < 0x80) {
    EXPECT_FALSE(verify(der, data, a.publicKey()));
  }
  EXPECT_FALSE(verify(Bytes(70, 0x30), data, a.publicKey()));
  EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
  EXPECT_EQ(a.sharedSecret(b.publicKey()).size(), 32u);
}

TEST(RemoteCryptoPlaintext, SortedCompactAndRefusesNonJson) {
  EXPECT_EQ(toString(plaintext("chat.send", Json{{"text", "a/b"}, {"b", 1}})),
            R"({"body":{"b":1,"text":"a/b"},"type":"chat.send"})");
  EXPECT_EQ(toString(plaintext("x", nullptr)), R"({"body":null,"type":"x"})");
  const RemoteLinkError notJson("invalid", "Not JSON.");
  EXPECT_EQ(linkError([] { plaintext("x", Json{{"n", std::nan("")}}); }), notJson);
  EXPECT_EQ(linkError([] { plaintext("x", Json::array({HUGE_VAL})); }), notJson);
  EXPECT_EQ(linkError([] { plaintext("x", Json::binary({1})); }), notJson);
}

}  // namespace
}  // namespace qv
