// Our crypto wrappers against the public Wycheproof vectors kept beside the repository.
// "acceptable" cases: the ECDSA (P1363), AES-GCM, HKDF and HMAC files hold none; the one in
// the ECDH file is a compressed point, which the link never accepts (only uncompressed
// points travel), so it is skipped like every other compressed valid case. Should one
// appear in uncompressed form, it must give the right secret when it gives one at all.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

std::optional<Json> loadVectors(const std::string& name) {
  auto path = test::sharedDir() / "testvectors" / "wycheproof" / name;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return parseJson(text.str());
}

// A CI run must never pass by skipping: there a missing vector file fails the test.
bool onCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

#define LOAD_OR_SKIP(var, name)                                                     \
  auto var##_opt = loadVectors(name);                                               \
  if (!var##_opt && onCi()) FAIL() << "Wycheproof vectors missing on CI: " << name; \
  if (!var##_opt) GTEST_SKIP() << "Wycheproof vectors not present: " << name;       \
  const Json& var = *var##_opt

Bytes hx(const Json& v) { return *hexDecode(v.get<std::string>(), true); }

struct Tally {
  int valid = 0, invalid = 0, acceptable = 0, skipped = 0;
};

std::string label(const Json& t) {
  return "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();
}

TEST(Wycheproof, EcdsaP256Sha256RawSignatures) {
  LOAD_OR_SKIP(doc, "ecdsa_secp256r1_sha256_p1363_test.json");
  Tally tally;
  for (const Json& group : doc["testGroups"]) {
    ASSERT_EQ(group["sha"], "SHA-256");
    Bytes point = hx(group["publicKey"]["uncompressed"]);
    auto key = RemoteCrypto::signingKey(base64UrlEncode(point));
    ASSERT_TRUE(key) << "public key refused";
    for (const Json& t : group["tests"]) {
      bool ok = RemoteCrypto::verify(hx(t["sig"]), hx(t["msg"]), *key);
      const std::string result = t["result"];
      if (result == "valid") {
        ++tally.valid;
        EXPECT_TRUE(ok) << label(t);
      } else if (result == "invalid") {
        ++tally.invalid;
        EXPECT_FALSE(ok) << label(t);
      } else {
        ++tally.acceptable;
        ADD_FAILURE() << "undecided acceptable case " << label(t);
      }
    }
  }
  EXPECT_GT(tally.valid, 50);
  EXPECT_GT(tally.invalid, 50);
}

TEST(Wycheproof, EcdhP256UncompressedPoints) {
  LOAD_OR_SKIP(doc, "ecdh_secp256r1_ecpoint_test.json");
  Tally tally;
  for (const Json& group : doc["testGroups"]) {
    for (const Json& t : group["tests"]) {
      Bytes pub = hx(t["public"]);
      // Only the uncompressed form travels on the link; a valid case in another form does
      // not apply, an invalid one must be refused all the same.
      const std::string result = t["result"];
      bool uncompressed = pub.size() == 65 && pub[0] == 0x04;
      if (!uncompressed && result != "invalid") {
        ++tally.skipped;
        continue;
      }
      Bytes privBytes = hx(t["private"]);
      // The vectors write the scalar as a signed big-endian integer: strip or pad to 32 bytes.
      while (privBytes.size() > 32 && privBytes[0] == 0) privBytes.erase(privBytes.begin());
      while (privBytes.size() < 32) privBytes.insert(privBytes.begin(), 0);
      auto priv = RemoteP256PrivateKey::fromRaw(privBytes);
      ASSERT_TRUE(priv) << label(t);
      auto peer = RemoteCrypto::agreementKey(base64UrlEncode(pub));
      std::optional<Bytes> shared;
      if (peer) {
        try {
          shared = priv->sharedSecret(*peer);
        } catch (const RemoteCryptoError&) {
        }
      }
      if (result == "valid") {
        ++tally.valid;
        ASSERT_TRUE(shared) << label(t);
        EXPECT_EQ(*shared, hx(t["shared"])) << label(t);
      } else if (result == "invalid") {
        ++tally.invalid;
        EXPECT_FALSE(shared) << label(t);
      } else {
        // Acceptable: a correct secret when computed at all.
        ++tally.acceptable;
        if (shared) {
          EXPECT_EQ(*shared, hx(t["shared"])) << label(t);
        }
      }
    }
  }
  EXPECT_GT(tally.valid, 100);
  EXPECT_GT(tally.invalid, 10);
}

TEST(Wycheproof, Aes256Gcm) {
  LOAD_OR_SKIP(doc, "aes_gcm_test.json");
  Tally tally;
  for (const Json& group : doc["testGroups"]) {
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const Json& t : group["tests"]) {
      Bytes key = hx(t["key"]), iv = hx(t["iv"]), aad = hx(t["aad"]), msg = hx(t["msg"]);
      Bytes sealed = hx(t["ct"]);
      Bytes tag = hx(t["tag"]);
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      const std::string result = t["result"];
      auto opened = RemoteCrypto::open(key, iv, sealed, aad);
      if (result == "valid") {
        ++tally.valid;
        EXPECT_EQ(*RemoteCrypto::seal(key, iv, msg, aad), sealed) << label(t);
        ASSERT_TRUE(opened) << label(t);
        EXPECT_EQ(*opened, msg) << label(t);
      } else if (result == "invalid") {
        ++tally.invalid;
        EXPECT_FALSE(opened) << label(t);
      } else {
        ++tally.acceptable;
        ADD_FAILURE() << "undecided acceptable case " << label(t);
      }
    }
  }
  EXPECT_GT(tally.valid, 20);
  EXPECT_GT(tally.invalid, 10);
}

TEST(Wycheproof, HkdfSha256) {
  LOAD_OR_SKIP(doc, "hkdf_sha256_test.json");
  Tally tally;
  for (const Json& group : doc["testGroups"]) {
    for (const Json& t : group["tests"]) {
      size_t size = t["size"].get<size_t>();
      std::optional<Bytes> okm;
      try {
        okm = RemoteCrypto::hkdf(hx(t["ikm"]), hx(t["salt"]), hx(t["info"]), size);
      } catch (const RemoteCryptoError&) {
      }
      const std::string result = t["result"];
      if (result == "valid") {
        ++tally.valid;
        ASSERT_TRUE(okm) << label(t);
        EXPECT_EQ(*okm, hx(t["okm"])) << label(t);
      } else if (result == "invalid") {
        ++tally.invalid;
        EXPECT_FALSE(okm) << label(t);
      } else {
        ++tally.acceptable;
        ADD_FAILURE() << "undecided acceptable case " << label(t);
      }
    }
  }
  EXPECT_GT(tally.valid, 50);
  EXPECT_GT(tally.invalid, 0);
}

TEST(Wycheproof, HmacSha256FullTags) {
  LOAD_OR_SKIP(doc, "hmac_sha256_test.json");
  Tally tally;
  for (const Json& group : doc["testGroups"]) {
    // The link never truncates a MAC.
    if (group["tagSize"] != 256) continue;
    for (const Json& t : group["tests"]) {
      Bytes key = hx(t["key"]), msg = hx(t["msg"]), tag = hx(t["tag"]);
      bool ok = RemoteCrypto::constantTimeEqual(RemoteCrypto::hmacSha256(key, msg), tag);
      const std::string result = t["result"];
      if (result == "valid") {
        ++tally.valid;
        EXPECT_TRUE(ok) << label(t);
      } else if (result == "invalid") {
        ++tally.invalid;
        EXPECT_FALSE(ok) << label(t);
      } else {
        ++tally.acceptable;
        ADD_FAILURE() << "undecided acceptable case " << label(t);
      }
    }
  }
  EXPECT_GT(tally.valid, 10);
  EXPECT_GT(tally.invalid, 10);
}

}  // namespace
}  // namespace qv
