/*
 * Checks the generated document of test vectors against the real protocol code. The document is
 * built once for the suite and shared by the tests, which look at its keys, codes, grants and
 * envelopes and then feed its envelopes to a core set up to trust the document's phone. Accepted
 * and refused cases go through the same fixture method, which sets the clock and builds a new core
 * per call, so no replay state carries over between cases.
 */
#include "tests/remote/protocol/support/remote_known_answers.h"

#include <gtest/gtest.h>

#include <set>

#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

std::string str(const Json& j) { return j.get<std::string>(); }
// Dereferences without a check, so it is only for values that must decode; text expected to be
// invalid goes to `unb64url` directly.
Bytes b64(const Json& j) { return *unb64url(str(j)); }

class RemoteKnownAnswers : public ::testing::Test {
 protected:
  // Shared by the whole suite, so a test that needs to change a part has to work on a copy.
  static inline Json doc;
  static void SetUpTestSuite() { doc = testVectors(); }

  // The core that admits the document's envelopes: the phone's keys trusted, a fresh window.
  ManualClock clock;
  // One core at a time: each call moves the shared clock to `now`.
  std::unique_ptr<RemoteCore> core(double now, std::optional<RemoteReplayWindow> window = std::nullopt) {
    clock.setWall(now);
    const Json& p = doc["pairing"][0];
    RemoteTrustStore store("owner");
    store.macId = str(p["mac_id"]);
    RemoteTrustedDevice d;
    d.deviceId = str(p["device_id"]);
    d.name = "Phone";
    d.scopes = RemoteWire::allScopes();
    d.ds = str(doc["keys"]["ds"]["pub"]);
    d.dx = str(doc["keys"]["dx"]["pub"]);
    d.du = str(doc["keys"]["du"]["pub"]);
    d.th = str(p["th"]);
    // Replaces the fresh window when a case needs sequence numbers that count as already seen.
    if (window) d.inbound = *window;
    store.devices[d.deviceId] = d;
    auto ms = RemoteP256PrivateKey::fromRaw(b64(doc["keys"]["ms"]["d"]));
    auto mx = RemoteP256PrivateKey::fromRaw(b64(doc["keys"]["mx"]["d"]));
    // The callback reports success without storing anything, so whatever the core records is gone
    // when it is destroyed.
    return std::make_unique<RemoteCore>(store, std::make_shared<RemoteSoftwareKeys>(*ms, *mx), clock,
                                        [](const RemoteTrustStore&) { return Result<void, RemoteLinkError>{}; });
  }
};

TEST_F(RemoteKnownAnswers, KeysAreStableAndDistinct) {
  EXPECT_EQ(testKey("ms"), testKey("ms"));
  std::set<std::string> pubs;
  // The public keys go into a set, so a size of five proves that no two names share a key.
  for (const char* name : {"ms", "mx", "ds", "dx", "du"}) {
    EXPECT_EQ(b64(doc["keys"][name]["d"]), testKey(name));
    pubs.insert(str(doc["keys"][name]["pub"]));
  }
  EXPECT_EQ(pubs.size(), 5u);
  // Deterministic parts repeat across runs.
  Json again = testVectors();
  for (const char* member : {"keys", "canonical_json", "crockford", "replay_window", "email_hint"})
    EXPECT_EQ(again[member], doc[member]) << member;
  // For envelopes and pairings only the sealed text and a derived key are compared, because ECDSA
  // signatures may differ from run to run.
  EXPECT_EQ(again["envelopes"][0]["ct"], doc["envelopes"][0]["ct"]);
  EXPECT_EQ(again["pairing"][0]["k_m2d"], doc["pairing"][0]["k_m2d"]);
}

TEST_F(RemoteKnownAnswers, PairingAndEnvelopesAreConsistent) {
  const Json& p = doc["pairing"][0];
  EXPECT_EQ(p["typed_code"], doc["crockford"][0]["code"]);
  // Each accepted spelling must normalize to the same typed code; the bad ones must give no code
  // at all.
  for (const Json& in : doc["crockford"][0]["inputs_ok"]) EXPECT_EQ(normalizeCode(str(in)), str(p["typed_code"]));
  for (const Json& in : doc["crockford"][0]["inputs_bad"]) EXPECT_FALSE(normalizeCode(str(in)));
  EXPECT_NE(p["proof_qr"], p["proof_typed"]);
  EXPECT_NE(p["k_d2m"], p["k_m2d"]);
  auto ms = *signingKey(str(doc["keys"]["ms"]["pub"]));
  std::string canonical = str(p["grant_canonical"]);
  EXPECT_TRUE(verify(b64(p["grant"]["sig"]), Bytes(canonical.begin(), canonical.end()), ms));

  const Json& e1 = doc["envelopes"][0];
  std::string aad = str(e1["header_canonical"]);
  // The canonical header is the associated data, so this opens only if header, nonce and key
  // belong together.
  Bytes plain = *open(b64(p["k_d2m"]), b64(e1["iv"]), b64(e1["ct"]), Bytes(aad.begin(), aad.end()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), str(e1["plaintext"]));
  EXPECT_TRUE(verify(b64(e1["sig"]), b64(e1["m"]), *signingKey(str(doc["keys"]["ds"]["pub"]))));
  EXPECT_TRUE(verify(b64(e1["sig_uv"]), b64(e1["m"]), *signingKey(str(doc["keys"]["du"]["pub"]))));
  const Json& e2 = doc["envelopes"][1];
  EXPECT_TRUE(verify(b64(e2["sig"]), b64(e2["m"]), ms));
  // An absent step-up signature is null in the document but left out of the wire object.
  EXPECT_TRUE(e2["sig_uv"].is_null());
  EXPECT_FALSE(e2["wire"].contains("sig_uv"));

  // The first envelope is admitted as a step-up command by a fresh core.
  const int64_t ts = e1["header"]["ts"];
  // The clock stands ten seconds after the time of the envelope, and the relay time equals it.
  auto result = core(ts + 10)->open(*RemoteEnvelope::read(e1["wire"]), ts);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->stepUp);
  EXPECT_EQ(result->type, "approval.decide");
}

TEST_F(RemoteKnownAnswers, EveryRefusalCaseIsRefusedAsExpected) {
  const int64_t ts = doc["envelopes"][0]["header"]["ts"];
  // Pins the number of cases, so that one added to or dropped from the document is noticed here.
  ASSERT_EQ(doc["negative"].size(), 11u);
  for (const Json& n : doc["negative"]) {
    const std::string name = str(n["name"]), expect = str(n["expect"]);
    // The members present decide how a case is run: `value` is decoded, `grant` has its signature
    // verified, and the rest are envelopes opened by a core.
    if (n.contains("value")) {
      EXPECT_FALSE(unb64url(str(n["value"]))) << name;
    } else if (n.contains("grant")) {
      // A copy, because the signature must be taken out before the canonical text is built.
      Json g = n["grant"];
      Bytes sig = b64(g["sig"]);
      g.erase("sig");
      std::string text = *canonicalJSON(g);
      EXPECT_FALSE(verify(sig, Bytes(text.begin(), text.end()), *signingKey(str(doc["keys"]["ms"]["pub"])))) << name;
    } else {
      std::optional<RemoteReplayWindow> window;
      if (n.contains("replay_window"))
        window = RemoteReplayWindow::fromJson(
            Json{{"highest", n["replay_window"]["max_seq"]}, {"bitmap", n["replay_window"]["bitmap_hex"]}});
      const double now = n.contains("now") ? n["now"].get<double>() : ts + 10;
      const int64_t relay = n.contains("relay_created_at") ? n["relay_created_at"].get<int64_t>() : ts;
      auto envelope = RemoteEnvelope::read(n["wire"]);
      // The envelope must be readable, so that the refusal tested is the core's and not the
      // reader's.
      ASSERT_TRUE(envelope) << name;
      auto result = core(now, window)->open(*envelope, relay);
      ASSERT_FALSE(result.ok()) << name;
      const RemoteRejection& r = result.error();
      // A status of `rejected` is compared by its reason, and other statuses by their own name.
      EXPECT_EQ(r.status == "rejected" ? r.reason.value_or("") : r.status, expect) << name;
    }
  }
}

}  // namespace
}  // namespace qv
