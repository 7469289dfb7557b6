/*
 * Checks pairing from the Mac's side: judging a phone's claim, issuing the signed grant, rotating
 * offers, revoking phones and listing server devices that aren't trusted. A fixture plays both
 * parties: it holds the phone's keys and the Mac's, computes the transcript hash they share and
 * builds claims with a matching proof. Tests then change one input and look at the verdict. Cores
 * made by the fixture share its clock, its keys and a persist callback that counts successes or
 * fails on demand. The last test covers the date forms that the relay sends.
 */
#include <gtest/gtest.h>

#include <functional>

#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_relay_date.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

const std::string kMac = "11111111-1111-4111-8111-111111111111";
const std::string kDev = "22222222-2222-4222-8222-222222222222";
// This device is already in the fixture's store, while `kDev` is the one that tries to pair.
const std::string kTrusted = "33333333-3333-4333-8333-333333333333";
const std::string kPairing = "44444444-4444-4444-8444-444444444444";

class RemotePairingTest : public ::testing::Test {
 protected:
  RemoteP256PrivateKey ds = RemoteP256PrivateKey::generate(), dx = RemoteP256PrivateKey::generate(),
                       du = RemoteP256PrivateKey::generate();
  std::shared_ptr<RemoteSoftwareKeys> keys =
      std::make_shared<RemoteSoftwareKeys>(RemoteP256PrivateKey::generate(), RemoteP256PrivateKey::generate());
  // The two random values are the secrets `s` (16 bytes) and `t` (5 bytes); which one a proof must
  // use depends on the route of the claim. The last two numbers are the time when rotation falls
  // due and the time when the offer expires.
  RemoteOfferSecrets offer{kPairing, randomBytes(16), randomBytes(5), "ABCD", 1120, 1300};
  // Counts successful writes only; a failed attempt leaves it unchanged.
  int persists = 0;
  bool failPersist = false;

  // Uses the same phone keys for each id, so records differ in their id and their random
  // transcript hash.
  RemoteTrustedDevice trusted(const std::string& id) {
    RemoteTrustedDevice d;
    d.deviceId = id;
    d.name = "Old";
    d.ds = base64UrlEncode(ds.publicKey().x963());
    d.dx = base64UrlEncode(dx.publicKey().x963());
    d.du = base64UrlEncode(du.publicKey().x963());
    d.th = base64UrlEncode(randomBytes(32));
    return d;
  }

  // Without a Mac id the store stands for a Mac that can neither accept claims nor issue grants.
  RemoteTrustStore store(bool withMac = true) {
    RemoteTrustStore s("owner");
    if (withMac) s.macId = kMac;
    s.devices[kTrusted] = trusted(kTrusted);
    return s;
  }

  ManualClock clock{1000.0};
  // The callback captures the fixture, so `failPersist` can be switched while a core is in use,
  // and all cores of a test add to one counter.
  RemoteCore core(RemoteTrustStore s) {
    return RemoteCore(std::move(s), keys, clock, [this](const RemoteTrustStore&) -> Result<void, RemoteLinkError> {
      if (failPersist) return Failure{RemoteLinkError::keychain};
      ++persists;
      return {};
    });
  }

  // The device id is part of the transcript, so a proof made for one device doesn't fit another.
  Bytes th(const std::string& device = kDev) {
    return sha256(transcript(kPairing, kMac, device, keys->ms(), keys->mx(), base64UrlEncode(ds.publicKey().x963()),
                             base64UrlEncode(dx.publicKey().x963()), base64UrlEncode(du.publicKey().x963())));
  }

  // Builds a claim that passes by default. With no explicit secret the route picks it: `code` uses
  // `t`, other routes use `s`. The name carries outer spaces and a tab so that cleaning shows in
  // the result.
  Json row(const std::string& mode = "pair", const std::string& via = "qr", const Bytes* secret = nullptr,
           const std::string& device = kDev) {
    const Bytes& key = secret ? *secret : (via == "code" ? offer.t : offer.s);
    return Json{{"mode", mode},
                {"claim_via", via},
                {"claim",
                 {{"device_id", device},
                  {"ds", base64UrlEncode(ds.publicKey().x963())},
                  {"dx", base64UrlEncode(dx.publicKey().x963())},
                  {"du", base64UrlEncode(du.publicKey().x963())},
                  {"platform", "ios"},
                  {"proof", base64UrlEncode(proof(key, th(device)))},
                  {"name", "  Ana's\tPhone  "}}}};
  }
};

TEST_F(RemotePairingTest, ValidClaimCarriesEverything) {
  Json r = row();
  r["contested"] = true;
  auto result = core(store()).evaluateClaim(offer, r);
  ASSERT_TRUE(result.isValid());
  const RemoteClaim& c = *result.claim();
  EXPECT_EQ(c.pairingId, kPairing);
  EXPECT_EQ(c.deviceId, kDev);
  // The tab is dropped, not turned into a space, which joins the two words; the outer spaces are
  // trimmed.
  EXPECT_EQ(c.name, "Ana'sPhone");
  EXPECT_EQ(c.platform, "ios");
  EXPECT_EQ(c.transcriptHash, th());
  EXPECT_EQ(c.code, comparisonCode(th()));
  EXPECT_EQ(c.pairedVia, "scan");
  EXPECT_FALSE(c.wantsSignin);
  EXPECT_TRUE(c.contested);
  EXPECT_EQ(c.proof, r["claim"]["proof"]);
  EXPECT_EQ(c.expiresAt, 1300);
}

TEST_F(RemotePairingTest, ModesSelectSecretAndRoute) {
  struct Case {
    const char *mode, *via;
    bool useT;           // the proof made with t instead of s
    const char* expect;  // pairedVia, "bad" or "malformed"
  };
  // Mode and route together choose the secret and the recorded way of pairing. A combination that
  // isn't allowed, such as `signin` with `code`, is malformed whatever the proof. An allowed one
  // with the other secret is a bad proof. Modes are compared exactly, so `PAIR` is refused.
  const Case cases[] = {
      {"pair", "qr", false, "scan"},
      {"pair", "code", true, "code"},
      {"signin", "signin", false, "scan_signin"},
      {"signin", "qr", false, "scan_signin"},
      {"pair", "qr", true, "bad"},
      {"pair", "code", false, "bad"},
      {"signin", "code", true, "malformed"},
      {"pair", "signin", false, "malformed"},
      {"", "qr", false, "malformed"},
      {"PAIR", "qr", false, "malformed"},
  };
  // One core serves all rows: judging a claim doesn't use up the offer.
  RemoteCore c = core(store());
  for (const auto& k : cases) {
    Json r = row(k.mode, k.via, k.useT ? &offer.t : &offer.s);
    auto result = c.evaluateClaim(offer, r);
    std::string got = result.isValid() ? result.claim()->pairedVia : result.isBadProof() ? "bad" : "malformed";
    EXPECT_EQ(got, k.expect) << k.mode << "/" << k.via;
    if (result.isValid()) {
      EXPECT_EQ(result.claim()->wantsSignin, std::string(k.mode) == "signin");
    }
  }
}

TEST_F(RemotePairingTest, MalformedClaims) {
  // Dropping the first character and adding one at the end keeps the length of 87 but shifts the
  // bits, so the text has the size of a key without being this key.
  const std::string wrongKind = base64UrlEncode(RemoteP256PrivateKey::generate().publicKey().x963()).substr(1) + "A";
  Bytes p = proof(offer.s, th());
  // One byte more and one byte less than the 32 bytes a proof must have.
  std::string p33 = base64UrlEncode(Bytes(33, 1)), p31 = base64UrlEncode(Bytes(31, 1));
  // Keeps the length of a real proof but starts with two characters that base64url doesn't use.
  const std::string std64 = "+/" + base64UrlEncode(p).substr(2);
  // These must come out as malformed and not as a bad proof: the form of the claim is at fault,
  // even where the proof itself is right. The blank name consists of characters that cleaning
  // removes, so nothing is left of it.
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"claim not an object", [](Json& r) { r["claim"] = "x"; }},
      {"no claim", [](Json& r) { r.erase("claim"); }},
      {"upper-case id", [](Json& r) { r["claim"]["device_id"] = "22222222-2222-4222-8222-22222222222A"; }},
      {"id not text", [](Json& r) { r["claim"]["device_id"] = 5; }},
      {"no ds", [](Json& r) { r["claim"].erase("ds"); }},
      {"bad dx", [&](Json& r) { r["claim"]["dx"] = wrongKind; }},
      {"du not text", [](Json& r) { r["claim"]["du"] = Json::array(); }},
      {"platform web", [](Json& r) { r["claim"]["platform"] = "web"; }},
      {"no platform", [](Json& r) { r["claim"].erase("platform"); }},
      {"proof 31 bytes", [&](Json& r) { r["claim"]["proof"] = p31; }},
      {"proof 33 bytes", [&](Json& r) { r["claim"]["proof"] = p33; }},
      {"proof padded", [&](Json& r) { r["claim"]["proof"] = base64UrlEncode(p) + "="; }},
      {"proof standard base64", [&](Json& r) { r["claim"]["proof"] = std64; }},
      {"no name", [](Json& r) { r["claim"].erase("name"); }},
      {"blank name", [](Json& r) { r["claim"]["name"] = " \t\u200B \n"; }},
      {"name not text", [](Json& r) { r["claim"]["name"] = 7; }},
  };
  RemoteCore c = core(store());
  for (const auto& [label, mutate] : cases) {
    Json r = row();
    mutate(r);
    EXPECT_EQ(c.evaluateClaim(offer, r), RemoteClaimResult::malformed()) << label;
  }
  // An already-trusted device and a store without a Mac id are malformed despite a good proof.
  EXPECT_EQ(c.evaluateClaim(offer, row("pair", "qr", nullptr, kTrusted)), RemoteClaimResult::malformed());
  EXPECT_EQ(core(store(false)).evaluateClaim(offer, row()), RemoteClaimResult::malformed());

  Json r = row();
  // Text instead of a boolean doesn't spoil the claim; it just doesn't count as contested.
  r["contested"] = "true";
  auto result = c.evaluateClaim(offer, r);
  ASSERT_TRUE(result.isValid());
  EXPECT_FALSE(result.claim()->contested);
}

TEST(RemoteCleanName, Table) {
  // Control and invisible characters are dropped, while a run of spaces of various kinds becomes
  // one plain space. The cut to 40 comes after trimming, so 39 letters followed by " yz" keep a
  // trailing space. A letter with its combining accent counts as one character: the accented e and
  // 39 more letters fill the 40. Dropping the joiner splits a joined emoji into its two parts.
  const std::pair<std::string, std::string> cases[] = {
      {"Ana\u200BPhone", "AnaPhone"},
      {"Ana\tPhone", "AnaPhone"},
      {"Ana\nPhone", "AnaPhone"},
      {"  Ana    \u00A0 Phone  ", "Ana Phone"},
      {"Ana\u2003Phone", "Ana Phone"},
      {"\u202EAna\u0007", "Ana"},
      {std::string(45, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + " yz", std::string(39, 'x') + " "},
      {"\U0001F468\u200D\U0001F469", "\U0001F468\U0001F469"},
      {"e\u0301" + std::string(40, 'a'), "e\u0301" + std::string(39, 'a')},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RemoteCore::cleanName(in), out) << in;
}

TEST_F(RemotePairingTest, GrantKeepsPairingScopesSortedAndIsSigned) {
  RemoteTrustedDevice d = trusted(kDev);
  // Unsorted, with one repeated scope and one that a grant doesn't carry. The result is sorted and
  // loses `screen_view`, but keeps the repeated `voice`.
  d.scopes = {"screen_view", "voice", "chat", "voice"};
  d.pairedAt = 1700000000;
  Json g = *core(store()).grant(kPairing, d);
  EXPECT_EQ(g.size(), 10u);
  EXPECT_EQ(g["scopes"], Json::array({"chat", "voice", "voice"}));
  EXPECT_EQ(g["v"], 1);
  EXPECT_EQ(g["mac_id"], kMac);
  EXPECT_EQ(g["pairing_id"], kPairing);
  EXPECT_EQ(g["paired_at"], 1700000000);
  Json body = g;
  // The signature covers the canonical text of the other members, so it must be removed before
  // that text is rebuilt.
  body.erase("sig");
  std::string text = *canonicalJSON(body);
  EXPECT_EQ(text.find("{\"device_id\""), 0u);
  auto sig = unb64url(g["sig"].get<std::string>(), 64);
  ASSERT_TRUE(sig);
  Bytes bytes(text.begin(), text.end());
  EXPECT_TRUE(verify(*sig, bytes, keys->signPublic()));
  // With another pairing id the same signature must fail, which ties a grant to the pairing it was
  // issued for.
  body["pairing_id"] = kDev;
  std::string other = *canonicalJSON(body);
  EXPECT_FALSE(verify(*sig, Bytes(other.begin(), other.end()), keys->signPublic()));

  auto refused = core(store(false)).grant(kPairing, d);
  ASSERT_FALSE(refused) << "granted without a Mac id";
  EXPECT_EQ(refused.error(), RemoteLinkError::unavailable);
}

TEST(RemotePairingState, RotationDue) {
  RemotePairingState idle;
  EXPECT_FALSE(idle.rotationDue(1e12));
  RemotePairingState s;
  s.active = true;
  s.currentId = "a";
  // Rotation falls due at 120, the moment itself included: 119.9 is too early. The offer expires
  // at 300, so the later checks at 200 fall between the two.
  s.offers["a"] = RemoteOfferSecrets{"a", Bytes(16), Bytes(5), "ABCD", 120, 300};
  EXPECT_FALSE(s.rotationDue(119.9));
  EXPECT_TRUE(s.rotationDue(120));
  // A claim on the current offer holds rotation back, so the offer isn't replaced while the claim
  // is pending.
  s.claims["a"] = RemoteClaim{};
  EXPECT_FALSE(s.rotationDue(200));
  s.claims.clear();
  // The current id now names an offer that isn't there, which must count as not due.
  s.currentId = "b";
  EXPECT_FALSE(s.rotationDue(200));
  s.currentId.reset();
  EXPECT_FALSE(s.rotationDue(200));
  s.currentId = "a";
  s.active = false;
  EXPECT_FALSE(s.rotationDue(200));
}

TEST_F(RemotePairingTest, RevocationsRemoveOnlyTrustedPhonesOnce) {
  RemoteTrustStore s = store();
  const std::string a = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", b = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  s.devices[a] = trusted(a);
  s.devices[b] = trusted(b);
  // The next number is one above the ceiling, so the first sealed envelope gets 33.
  s.devices[a].outboundCeiling = 32;
  RemoteCore c = core(s);
  const Bytes plain{'{', '}'};
  EXPECT_EQ(c.seal(a, "evt", plain, 30)->seq, 33);  // takes a block of numbers, cached in memory
  const int before = persists;

  // An empty list and unknown ids succeed without removing anything, and neither costs a write.
  EXPECT_TRUE(c.applyRevocations({})->empty());
  EXPECT_TRUE(c.applyRevocations({"x", "y"})->empty());
  EXPECT_EQ(persists, before);

  failPersist = true;
  // When the write fails the phone stays trusted, so memory and stored state don't drift apart.
  EXPECT_EQ(c.applyRevocations({a}).error(), RemoteLinkError::keychain);
  EXPECT_TRUE(c.store().devices.count(a));
  // Persisting still fails here, so 34 can only come from the block of numbers already held in
  // memory.
  EXPECT_EQ(c.seal(a, "evt", plain, 30)->seq, 34);  // cached numbers survive the failed attempt
  failPersist = false;

  // The result is sorted, free of repeats and without the unknown id. Both phones go in a single
  // write.
  EXPECT_EQ(*c.applyRevocations({b, a, b, "x"}), (std::vector<std::string>{a, b}));
  EXPECT_EQ(persists, before + 1);
  EXPECT_FALSE(c.store().devices.count(a));
  EXPECT_FALSE(c.store().devices.count(b));
  EXPECT_TRUE(c.store().devices.count(kTrusted));
  EXPECT_FALSE(c.seal(a, "evt", plain, 30));

  // Paired again with a fresh record: numbering starts from the new record's ceiling.
  ASSERT_TRUE(c.update([&](RemoteTrustStore& st) { st.devices[a] = trusted(a); }));
  // The earlier block would have gone on with 35. A 1 shows that removal also dropped the cached
  // numbers.
  EXPECT_EQ(c.seal(a, "evt", plain, 30)->seq, 1);
}

TEST_F(RemotePairingTest, UnapprovedRowsFollowTheTrustEpoch) {
  RemoteTrustStore s = store();
  const double epoch = 1767268800;  // 2026-01-01T12:00:00Z
  // The times lie just before, exactly at and just after the epoch, and one row has none. The
  // trusted device must not show up in the result.
  std::vector<RemoteServerDevice> rows = {
      {"r1", "One", "ios", "scan_signin", epoch - 1, "2026-01-02T00:00:00Z"},
      {kTrusted, "Trusted", "ios", "scan", epoch - 100, std::nullopt},
      {"r2", "Two", "android", "scan", epoch, std::nullopt},
      {"r3", "Three", "web", "", std::nullopt, std::nullopt},
      {"r4", "Four", "ios", "code", epoch + 0.5, std::nullopt},
  };
  auto statuses = [&](const RemoteTrustStore& st) {
    std::vector<std::string> out;
    for (const auto& info : core(st).unapproved(rows)) out.push_back(info.deviceId + ":" + info.status);
    return out;
  };
  EXPECT_EQ(statuses(s),
            (std::vector<std::string>{"r1:not_approved", "r2:not_approved", "r3:not_approved", "r4:not_approved"}));
  // Only a row paired before the epoch is asked to pair again: `r1` lies one second before it,
  // while `r2` at the same instant doesn't count as earlier. A row without a time stays
  // `not_approved`.
  s.trustEpoch = "2026-01-01 12:00:00.000000+00";
  EXPECT_EQ(statuses(s),
            (std::vector<std::string>{"r1:pair_again", "r2:not_approved", "r3:not_approved", "r4:not_approved"}));
  // An epoch that can't be parsed behaves like no epoch at all.
  s.trustEpoch = "yesterday";
  EXPECT_EQ(statuses(s)[0], "r1:not_approved");

  auto rowsOut = core(store()).unapproved(rows);
  ASSERT_EQ(rowsOut.size(), 4u);
  EXPECT_EQ(rowsOut[0],
            (RemoteDeviceInfo{"r1", "One", "ios", "scan_signin", {}, "2026-01-02T00:00:00Z", "not_approved"}));
  // `scan`, an empty route and `code` are all reported as `pair`; `scan_signin` keeps its own
  // name.
  EXPECT_EQ(rowsOut[1].pairedVia, "pair");
  EXPECT_EQ(rowsOut[2].pairedVia, "pair");
  EXPECT_EQ(rowsOut[3].pairedVia, "pair");
  EXPECT_FALSE(rowsOut[1].lastSeenAt);
}

TEST(RemoteRelayDate, ReadsTheRelayForms) {
  const double base = 1767268800;  // 2026-01-01T12:00:00Z
  // Fractions are cut to milliseconds, not rounded: .1239999 gives .123. Offsets are subtracted,
  // so 14:30 at +02:30 and 11:00 at -01 are both 12:00 UTC. A time zone is required, and the day
  // must exist: February 29 is accepted in 2024 and refused in 2026.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"2026-01-01T12:00:00Z", base},
      {"  2026-01-01 12:00:00+00  ", base},
      {"2026-01-01 12:00:00.123456+00", base + 0.123},
      {"2026-01-01T12:00:00.5Z", base + 0.5},
      {"2026-01-01T14:30:00+02:30", base},
      {"2026-01-01T11:00:00-01", base},
      {"2026-01-01T12:00:00.1239999+00:00", base + 0.123},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T12:00:00", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-13-01T12:00:00Z", std::nullopt},
      {"2026-01-01T12:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, expect] : cases) {
    auto got = RemoteRelayDate::parseDate(text);
    ASSERT_EQ(got.has_value(), expect.has_value()) << text;
    if (got) {
      // The tolerance absorbs floating-point error in the fractions and is still far below a
      // millisecond, so rounding instead of cutting would be noticed.
      EXPECT_NEAR(*got, *expect, 1e-6) << text;
    }
  }
}

}  // namespace
}  // namespace qv
