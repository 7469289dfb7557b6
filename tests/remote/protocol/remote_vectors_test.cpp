// Our crypto wrappers against the public Wycheproof vectors kept beside the repository.
// "acceptable" cases: the ECDSA (P1363), AES-GCM, HKDF and HMAC files hold none; the one in
// the ECDH file is a compressed point, which the link never accepts (only uncompressed
// points travel), so it is skipped like every other compressed valid case. Should one
// appear in uncompressed form, it must give the right secret when it gives one at all.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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

bool onCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

Bytes hx(const Json& v) { return *hexDecode(v.get<std::string>(), true); }

// What our code made of one case.
enum class Got {
  refused,
  right,          // accepted, with the vector's answer
  wrong,          // accepted, with another answer
  notApplicable,  // a form the link never uses
};

Got answer(const std::optional<Bytes>& made, const Json& expected) {
  if (!made) return Got::refused;
  return *made == hx(expected) ? Got::right : Got::wrong;
}

// One vector file: which groups apply, what one case gives, and how many valid and invalid
// cases must be exceeded for the file to count.
struct VectorFile {
  const char* name;
  const char* file;
  std::function<bool(const Json& group)> applies;  // none: every group
  std::function<Got(const Json& group, const Json& test)> run;
  int validAbove, invalidAbove;
  // Whether an "acceptable" case may come up; when it does, an answer given must be right.
  bool acceptableAllowed = false;
};

const VectorFile kFiles[] = {
    {"EcdsaP256Sha256RawSignatures", "ecdsa_secp256r1_sha256_p1363_test.json",
     [](const Json& group) {
       EXPECT_EQ(group["sha"], "SHA-256");
       return true;
     },
     [](const Json& group, const Json& t) {
       auto key = RemoteCrypto::signingKey(base64UrlEncode(hx(group["publicKey"]["uncompressed"])));
       return key && RemoteCrypto::verify(hx(t["sig"]), hx(t["msg"]), *key) ? Got::right : Got::refused;
     },
     50, 50},
    {"EcdhP256UncompressedPoints", "ecdh_secp256r1_ecpoint_test.json", nullptr,
     [](const Json&, const Json& t) {
       Bytes pub = hx(t["public"]);
       // Only the uncompressed form travels on the link; a valid case in another form does
       // not apply, an invalid one must be refused all the same.
       if ((pub.size() != 65 || pub[0] != 0x04) && t["result"] != "invalid") return Got::notApplicable;
       Bytes privBytes = hx(t["private"]);
       // The vectors write the scalar as a signed big-endian integer: strip or pad to 32 bytes.
       while (privBytes.size() > 32 && privBytes[0] == 0) privBytes.erase(privBytes.begin());
       while (privBytes.size() < 32) privBytes.insert(privBytes.begin(), 0);
       auto priv = RemoteP256PrivateKey::fromRaw(privBytes);
       auto peer = RemoteCrypto::agreementKey(base64UrlEncode(pub));
       std::optional<Bytes> shared;
       if (priv && peer) {
         try {
           shared = priv->sharedSecret(*peer);
         } catch (const RemoteCryptoError&) {
         }
       }
       return answer(shared, t["shared"]);
     },
     100, 10, true},
    {"Aes256Gcm", "aes_gcm_test.json",
     [](const Json& group) { return group["keySize"] == 256 && group["ivSize"] == 96 && group["tagSize"] == 128; },
     [](const Json&, const Json& t) {
       Bytes key = hx(t["key"]), iv = hx(t["iv"]), aad = hx(t["aad"]), msg = hx(t["msg"]);
       Bytes sealed = hx(t["ct"]), tag = hx(t["tag"]);
       sealed.insert(sealed.end(), tag.begin(), tag.end());
       auto opened = RemoteCrypto::open(key, iv, sealed, aad);
       if (!opened) return Got::refused;
       // Sealing the message must give the same bytes that opened.
       auto resealed = RemoteCrypto::seal(key, iv, msg, aad);
       return *opened == msg && resealed && *resealed == sealed ? Got::right : Got::wrong;
     },
     20, 10},
    {"HkdfSha256", "hkdf_sha256_test.json", nullptr,
     [](const Json&, const Json& t) {
       std::optional<Bytes> okm;
       try {
         okm = RemoteCrypto::hkdf(hx(t["ikm"]), hx(t["salt"]), hx(t["info"]), t["size"].get<size_t>());
       } catch (const RemoteCryptoError&) {
       }
       return answer(okm, t["okm"]);
     },
     50, 0},
    // The link never truncates a MAC.
    {"HmacSha256FullTags", "hmac_sha256_test.json", [](const Json& group) { return group["tagSize"] == 256; },
     [](const Json&, const Json& t) {
       Bytes mac = RemoteCrypto::hmacSha256(hx(t["key"]), hx(t["msg"]));
       return RemoteCrypto::constantTimeEqual(mac, hx(t["tag"])) ? Got::right : Got::refused;
     },
     10, 10},
};

class Wycheproof : public ::testing::TestWithParam<VectorFile> {};

TEST_P(Wycheproof, KnownAnswers) {
  const VectorFile& f = GetParam();
  auto doc = loadVectors(f.file);
  // A CI run must never pass by skipping: there a missing vector file fails the test.
  if (!doc && onCi()) FAIL() << "Wycheproof vectors missing on CI: " << f.file;
  if (!doc) GTEST_SKIP() << "Wycheproof vectors not present: " << f.file;
  int valid = 0, invalid = 0;
  for (const Json& group : (*doc)["testGroups"]) {
    if (f.applies && !f.applies(group)) continue;
    for (const Json& t : group["tests"]) {
      const std::string result = t["result"];
      const std::string label = "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();
      Got got = f.run(group, t);
      if (got == Got::notApplicable) continue;
      if (result == "valid") {
        ++valid;
        EXPECT_EQ(got, Got::right) << label;
      } else if (result == "invalid") {
        ++invalid;
        EXPECT_EQ(got, Got::refused) << label;
      } else if (!f.acceptableAllowed) {
        ADD_FAILURE() << "undecided acceptable case " << label;
      } else {
        EXPECT_NE(got, Got::wrong) << label;
      }
    }
  }
  EXPECT_GT(valid, f.validAbove);
  EXPECT_GT(invalid, f.invalidAbove);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Wycheproof, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<VectorFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
