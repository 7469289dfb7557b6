/*
 * Drives RemoteCore with envelopes built the way a phone builds them and checks what it admits,
 * refuses, records and sends. The fixture holds both sides' keys: send() seals and signs a
 * Command, and the core opens it against a trust store that knows the phone's public keys. Opening
 * only judges an envelope; commit then records it in the replay window and the ledger, and the
 * store is handed to a persist callback that the tests can count or make fail. The later tests
 * cover failed writes, key reuse and the numbering of outgoing messages.
 */
#include "native/remote/protocol/remote_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "tests/remote/protocol/remote_crypto_test_access.h"
#include "tests/support/manual_executor.h"
#include "tests/support/remote_memory_store.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

// Fixed ids and a fixed time in whole seconds let the expected values be written as exact offsets
// from kNow.
const std::string kMac = "11111111-1111-4111-8111-111111111111";
const std::string kDev = "22222222-2222-4222-8222-222222222222";
constexpr int64_t kNow = 1700000000;

// Software keys that count key agreements.
class CountingKeys final : public RemoteMacKeys {
 public:
  RemoteSoftwareKeys inner{RemoteP256PrivateKey::generate(), RemoteP256PrivateKey::generate()};
  // Mutable because sharedSecret is const. Only the Mac's side of an agreement raises it;
  // phoneKey() computes the same secret from the phone's private key and leaves the count alone.
  mutable int agreements = 0;
  RemoteSigningPublicKey signPublic() const override { return inner.signPublic(); }
  RemoteAgreementPublicKey agreePublic() const override { return inner.agreePublic(); }
  bool secureEnclave() const override { return false; }
  Bytes sign(std::span<const uint8_t> d) const override { return inner.sign(d); }
  Bytes sharedSecret(const RemoteAgreementPublicKey& p) const override {
    ++agreements;
    return inner.sharedSecret(p);
  }
};

// What a phone sends: every header field, the plaintext and the keys that seal and sign it.
struct Command {
  // The defaults describe a command that is admitted, so a test changes only what it is about. An
  // empty id is filled in when the envelope is made, and two such commands get different ids.
  std::string mac = kMac, dev = kDev, dir = "d2m", cls = "cmd", id;
  // A life of 60 seconds is the longest that a command of unknown type may have, so the default
  // also fits the unknown type case.
  int64_t seq = 1, ts = kNow, exp = kNow + 60;
  // When left empty, send() puts a small chat.send message here.
  Bytes plain;
  bool stepUp = false;
  // Seals with a random key but still signs correctly, so the signature check passes and
  // decryption is what fails.
  bool wrongKey = false;
};

class RemoteCoreTest : public ::testing::Test {
 protected:
  // In this fixture ds signs every envelope, dx takes part in the key agreement and du gives the
  // additional step-up signature. The store gets only their public halves.
  RemoteP256PrivateKey ds = RemoteP256PrivateKey::generate(), dx = RemoteP256PrivateKey::generate(),
                       du = RemoteP256PrivateKey::generate();
  // Goes into the key derivation on both sides, so the store must hold these same bytes or nothing
  // decrypts.
  Bytes th = randomBytes(32);
  std::shared_ptr<CountingKeys> keys = std::make_shared<CountingKeys>();
  ManualClock clock{kNow};
  // Counts successful writes by all cores that makeCore() built in the test, not just by the
  // member below.
  int persists = 0;
  bool failPersist = false;
  // Declared last so that it is destroyed first: its persist callback captures the fixture and
  // uses the members above.
  std::unique_ptr<RemoteCore> core;

  void SetUp() override { core = makeCore(initialStore()); }

  // One paired phone with the view and chat scopes, an empty ledger and no sequence numbers seen.
  // As it lacks the approve scope, approval.decide is refused for scope.
  RemoteTrustStore initialStore() {
    RemoteTrustStore s("owner");
    s.macId = kMac;
    RemoteTrustedDevice d;
    d.deviceId = kDev;
    d.name = "Phone";
    d.scopes = {"view", "chat"};
    d.ds = base64UrlEncode(ds.publicKey().x963());
    d.dx = base64UrlEncode(dx.publicKey().x963());
    d.du = base64UrlEncode(du.publicKey().x963());
    d.th = base64UrlEncode(th);
    s.devices[kDev] = d;
    return s;
  }

  std::unique_ptr<RemoteCore> makeCore(RemoteTrustStore s) {
    return std::make_unique<RemoteCore>(std::move(s), keys, clock,
                                        [this](const RemoteTrustStore&) -> Result<void, RemoteLinkError> {
                                          // Fails before counting, so persists does not move on a
                                          // failed write.
                                          if (failPersist) return Failure{RemoteLinkError::keychain};
                                          ++persists;
                                          return {};
                                        });
  }

  // The phone's private dx and the Mac's public key give the same secret that the core gets from
  // its own private key and the phone's public dx. The direction name then makes a separate key
  // for each way.
  Bytes phoneKey(const char* dir) { return directionKey(dx.sharedSecret(keys->agreePublic()), th, dir); }

  RemoteEnvelope send(Command c) {
    if (c.plain.empty()) c.plain = *plaintext("chat.send", Json{{"text", "hi"}});
    Bytes key = c.wrongKey ? randomBytes(32) : phoneKey("d2m");
    // An empty signer leaves the envelope without a step-up signature.
    RemoteSigner uv;
    if (c.stepUp) uv = [this](std::span<const uint8_t> d) { return du.sign(d); };
    return *makeEnvelope(
        c.mac, c.dev, c.dir, c.cls, c.id, c.seq, c.ts, c.exp, RemoteAesGcmKey(key), std::nullopt, c.plain,
        [this](std::span<const uint8_t> d) { return ds.sign(d); }, uv);
  }

  static Command cmd(std::function<void(Command&)> f = {}) {
    Command c;
    if (f) f(c);
    return c;
  }
};

// An admitted result is recorded as a failure without ending the test, and the blank rejection
// returned then fails the caller's comparison too.
RemoteRejection rejection(const RemoteOpenResult& r) {
  if (!r) return r.error();
  ADD_FAILURE() << "admitted";
  return {};
}

TEST_F(RemoteCoreTest, AdmitsCommitsAndThenCallsItDuplicate) {
  RemoteEnvelope e = send(cmd());
  auto r = core->open(e, kNow);
  ASSERT_TRUE(r.ok());
  const RemoteInbound& in = *r;
  EXPECT_EQ(in.type, "chat.send");
  EXPECT_EQ(in.body, (Json{{"text", "hi"}}));
  EXPECT_FALSE(in.stepUp);
  EXPECT_EQ(in.device.deviceId, kDev);
  // Opening alone must not write; a command counts as seen only after commit.
  EXPECT_EQ(persists, 0);

  EXPECT_TRUE(core->commit(e));
  EXPECT_EQ(persists, 1);
  const auto& d = core->store().devices.at(kDev);
  // The highest number seen is 1, and the lowest bit of the mask marks it as used.
  EXPECT_EQ(d.inbound, (RemoteReplayWindow{1, 1}));
  EXPECT_EQ(d.lastSeenAt, kNow);
  EXPECT_EQ(core->store().ledger.at(e.id), e.exp);
  // Sequence number 1 is now used up as well, yet the answer is duplicate and not replay, so the
  // ledger is asked before the window.
  EXPECT_EQ(rejection(core->open(e, kNow)), (RemoteRejection{"duplicate", std::nullopt, "chat.send", true, true}));

  // Needs a fresh sequence number, as 1 was taken by the commit above.
  auto withUV = core->open(send(cmd([](Command& c) { c.seq = 2, c.stepUp = true; })), kNow);
  ASSERT_TRUE(withUV.ok());
  EXPECT_TRUE(withUV->stepUp);
}

TEST_F(RemoteCoreTest, DeeplyNestedBodyIsHandedOverWithoutACopy) {
  // A copy of the body would recurse once per level and overflow the stack long before
  // this depth; the body is moved out of the parsed plaintext instead.
  constexpr size_t levels = 150000;  // keeps the envelope under its size limit
  // Written as text, so the nested value first comes into being when the core parses the
  // plaintext.
  std::string plain = R"({"type":"chat.send","body":{"text":"hi","deep":)";
  plain.append(levels, '[');
  plain.append(levels, ']');
  plain += "}}";
  RemoteEnvelope e = send(cmd([&](Command& c) { c.plain = Bytes(plain.begin(), plain.end()); }));
  auto r = core->open(e, kNow);
  // A JSON reader with a nesting limit refuses the plaintext instead; either way, no crash.
  if (!r) {
    EXPECT_EQ(r.error().reason, "invalid");
    return;
  }
  // Held by reference and walked in a loop, because a copy or a recursive walk here would bring
  // back the deep recursion that the test is about.
  const Json& body = r->body;
  const Json* level = &body.at("deep");
  size_t depth = 0;
  while (level->is_array() && !level->empty()) level = &level->front(), ++depth;
  // The loop counts steps from an array to its child and stops at the innermost, empty one:
  // "[[[]]]" has three levels and two steps.
  EXPECT_EQ(depth, levels - 1);
}

// Gives raw plaintext for shapes that plaintext() does not build from a type and a body, such as a
// number as the type or no body at all.
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

// Each case breaks one rule or sits right at a limit, and the expected answer shows how far the
// checks got. The type stays "unknown" until a valid one has been read from the decrypted text.
// The first flag turns true once the signature holds; the second is false only for a bad header or
// an unknown phone.
TEST_F(RemoteCoreTest, RefusesInTheOrderOfTheChecks) {
  using R = std::optional<RemoteRejection>;
  // Covers only the "rejected" status. Duplicate and expired are statuses of their own without a
  // reason, so those cases are spelled out in full.
  auto rej = [](const char* reason, const char* type, bool auth, bool reply) {
    return R(RemoteRejection{"rejected", reason, type, auth, reply});
  };
  // Known in advance so that a case can put it in the ledger before the command is sent.
  const std::string fixedId = "33333333-3333-4333-8333-333333333333";
  const std::string other = "44444444-4444-4444-8444-444444444444";
  struct Case {
    const char* name;
    // Runs before sealing and signing, so the envelope stays consistent and gets past the
    // signature check.
    std::function<void(Command&)> change = {};
    // Runs on the finished envelope, so a change to a signed field breaks the signature.
    std::function<void(RemoteEnvelope&)> after = {};
    std::function<void(RemoteTrustStore&)> store = {};
    std::optional<int64_t> relay = kNow;
    // Empty means that the command must be admitted.
    R expected;
  };
  // Swaps one base64url letter for another, so the text still decodes and only its bytes differ. A
  // letter inside the text carries six data bits, while the last one can hold bits that decoding
  // drops.
  auto flip = [](std::string& t) { t[5] = t[5] == 'A' ? 'B' : 'A'; };
  // The time cases work at the edges. A relay time 300 seconds from the timestamp passes and 301
  // is stale, in both directions. With the timestamp and the relay time both at kNow + 301 it is
  // still stale, so the core's own clock counts too. An expiry equal to the current time has
  // already expired, and chat.send may live 43200 seconds but not 43201.
  const Case cases[] = {
      {"admitted", {}, {}, {}, kNow, std::nullopt},
      {"version", {}, [](RemoteEnvelope& e) { e.v = 2; }, {}, kNow, rej("invalid", "unknown", false, false)},
      {"direction", [](Command& c) { c.dir = "m2d"; }, {}, {}, kNow, rej("invalid", "unknown", false, false)},
      {"class", [](Command& c) { c.cls = "evt"; }, {}, {}, kNow, rej("invalid", "unknown", false, false)},
      {"other mac", [&](Command& c) { c.mac = other; }, {}, {}, kNow, rej("invalid", "unknown", false, false)},
      {"no mac id",
       {},
       {},
       [](RemoteTrustStore& s) { s.macId.reset(); },
       kNow,
       rej("invalid", "unknown", false, false)},
      {"unknown phone",
       [&](Command& c) { c.dev = other; },
       {},
       {},
       kNow,
       rej("unknown_device", "unknown", false, false)},
      {"changed seq", {}, [](RemoteEnvelope& e) { e.seq = 2; }, {}, kNow, rej("bad_signature", "unknown", false, true)},
      {"changed id",
       {},
       [&](RemoteEnvelope& e) { e.id = other; },
       {},
       kNow,
       rej("bad_signature", "unknown", false, true)},
      {"changed exp",
       {},
       [](RemoteEnvelope& e) { e.exp += 1; },
       {},
       kNow,
       rej("bad_signature", "unknown", false, true)},
      {"changed sig",
       {},
       [&](RemoteEnvelope& e) { flip(e.sig); },
       {},
       kNow,
       rej("bad_signature", "unknown", false, true)},
      {"changed iv",
       {},
       [&](RemoteEnvelope& e) { flip(e.iv); },
       {},
       kNow,
       rej("bad_signature", "unknown", false, true)},
      {"changed ct",
       {},
       [&](RemoteEnvelope& e) { flip(e.ct); },
       {},
       kNow,
       rej("bad_signature", "unknown", false, true)},
      {"short iv",
       {},
       [](RemoteEnvelope& e) { e.iv.resize(15); },
       {},
       kNow,
       rej("bad_signature", "unknown", false, true)},
      {"damaged ds",
       {},
       {},
       [](RemoteTrustStore& s) { s.devices.at(kDev).ds.assign(1, 'x'); },
       kNow,
       rej("bad_signature", "unknown", false, true)},
      {"other key", [](Command& c) { c.wrongKey = true; }, {}, {}, kNow, rej("decrypt_failed", "unknown", true, true)},
      {"damaged th",
       {},
       {},
       [](RemoteTrustStore& s) { s.devices.at(kDev).th.assign(1, 'x'); },
       kNow,
       rej("decrypt_failed", "unknown", true, true)},
      {"long type",
       [](Command& c) { c.plain = *plaintext(std::string(65, 't'), Json::object()); },
       {},
       {},
       kNow,
       rej("invalid", "unknown", true, true)},
      {"empty type",
       [](Command& c) { c.plain = *plaintext("", Json::object()); },
       {},
       {},
       kNow,
       rej("invalid", "unknown", true, true)},
      {"number type",
       [](Command& c) { c.plain = text(R"({"type":5,"body":{}})"); },
       {},
       {},
       kNow,
       rej("invalid", "unknown", true, true)},
      {"array plaintext",
       [](Command& c) { c.plain = text("[1]"); },
       {},
       {},
       kNow,
       rej("invalid", "unknown", true, true)},
      {"duplicate",
       [&](Command& c) { c.id = fixedId; },
       {},
       [&](RemoteTrustStore& s) { s.ledger.set(fixedId, kNow); },
       kNow,
       R(RemoteRejection{"duplicate", std::nullopt, "chat.send", true, true})},
      {"replay",
       [](Command& c) { c.seq = 3; },
       {},
       [](RemoteTrustStore& s) {
         // Highest number 5 with five bits set means that 1 to 5 were all seen, so 3 is a replay
         // although its id is new.
         s.devices.at(kDev).inbound = {5, 0x1f};
       },
       kNow,
       rej("replay", "chat.send", true, true)},
      {"expired",
       [](Command& c) { c.ts = kNow - 10, c.exp = kNow; },
       {},
       {},
       kNow - 10,
       R(RemoteRejection{"expired", std::nullopt, "chat.send", true, true})},
      {"no relay time", {}, {}, {}, std::nullopt, rej("stale", "chat.send", true, true)},
      {"relay 300 after", {}, {}, {}, kNow + 300, std::nullopt},
      {"relay 301 after", {}, {}, {}, kNow + 301, rej("stale", "chat.send", true, true)},
      {"relay 301 before", {}, {}, {}, kNow - 301, rej("stale", "chat.send", true, true)},
      {"ts now+300", [](Command& c) { c.ts = kNow + 300, c.exp = c.ts + 60; }, {}, {}, kNow + 300, std::nullopt},
      {"ts now+301",
       [](Command& c) { c.ts = kNow + 301, c.exp = c.ts + 60; },
       {},
       {},
       kNow + 301,
       rej("stale", "chat.send", true, true)},
      {"ts equals exp", [](Command& c) { c.ts = kNow + 60; }, {}, {}, kNow + 60, rej("stale", "chat.send", true, true)},
      {"longest life", [](Command& c) { c.exp = kNow + 43200; }, {}, {}, kNow, std::nullopt},
      {"too long a life",
       [](Command& c) { c.exp = kNow + 43201; },
       {},
       {},
       kNow,
       rej("stale", "chat.send", true, true)},
      {"unknown type",
       [](Command& c) { c.plain = *plaintext("foo.bar", Json::object()); },
       {},
       {},
       kNow,
       rej("unknown_type", "foo.bar", true, true)},
      {"unknown type, long life",
       [](Command& c) {
         c.plain = *plaintext("foo.bar", Json::object());
         // One second over the 60 allowed for an unknown type. The answer is stale and not
         // unknown_type, so the lifetime is checked first.
         c.exp = kNow + 61;
       },
       {},
       {},
       kNow,
       rej("stale", "foo.bar", true, true)},
      {"no body",
       [](Command& c) { c.plain = text(R"({"type":"chat.send"})"); },
       {},
       {},
       kNow,
       rej("invalid", "chat.send", true, true)},
      {"list body",
       [](Command& c) { c.plain = *plaintext("chat.send", Json::array()); },
       {},
       {},
       kNow,
       rej("invalid", "chat.send", true, true)},
      {"scope",
       [](Command& c) { c.plain = *plaintext("approval.decide", Json::object()); },
       {},
       {},
       kNow,
       rej("scope", "approval.decide", true, true)},
      {"random step-up",
       {},
       [](RemoteEnvelope& e) { e.sigUV = base64UrlEncode(randomBytes(64)); },
       {},
       kNow,
       rej("step_up_required", "chat.send", true, true)},
      {"step-up by ds",
       {},
       {},
       [](RemoteTrustStore& s) { s.devices.at(kDev).du = s.devices.at(kDev).ds; },
       kNow,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own store and core, so no recorded id or number leaks into the next one.
    RemoteTrustStore s = initialStore();
    if (c.store) c.store(s);
    auto local = makeCore(s);
    Command command;
    if (c.change) c.change(command);
    RemoteEnvelope e = send(command);
    if (c.after) c.after(e);
    auto result = local->open(e, c.relay);
    if (!c.expected) {
      // GoogleTest evaluates the streamed message only when the check fails. That matters here, as
      // rejection() on an admitted result would itself add a failure.
      EXPECT_TRUE(result.ok()) << c.name << ": " << rejection(result).status << " "
                               << rejection(result).reason.value_or("");
    } else {
      EXPECT_EQ(rejection(result), *c.expected) << c.name << ": " << rejection(result).reason.value_or("-");
    }
    // Neither an admitted nor a refused command may change the store on open.
    EXPECT_EQ(local->store(), s) << c.name;
  }
  EXPECT_EQ(persists, 0);
}

// The step-up signature covers the right bytes but comes from the wrong key. It is refused even
// though chat.send passes with no step-up at all: a bad one is not ignored.
TEST_F(RemoteCoreTest, StepUpSignedByTheDsKeyIsRefused) {
  RemoteEnvelope e = send(cmd());
  // Decoded first because signedBytes() takes the raw nonce and ciphertext, not their base64url
  // text.
  Bytes nonce = *unb64url(e.iv, 12), sealed = *unb64url(e.ct);
  e.sigUV = base64UrlEncode(ds.sign(*e.signedBytes(nonce, sealed)));
  EXPECT_EQ(rejection(core->open(e, kNow)).reason, "step_up_required");
}

TEST_F(RemoteCoreTest, CommitPrunesAndCapsTheLedger) {
  RemoteTrustStore s = initialStore();
  s.ledger.set("old", kNow - 300);    // expiry + 300 == now: dropped
  s.ledger.set("young", kNow - 299);  // kept
  core = makeCore(s);
  RemoteEnvelope e = send(cmd());
  EXPECT_TRUE(core->commit(e));
  EXPECT_FALSE(core->store().ledger.count("old"));
  EXPECT_TRUE(core->store().ledger.count("young"));

  RemoteTrustStore full = initialStore();
  // Fills the ledger to its cap of 2000 with expiries from kNow + 1000 to kNow + 2999.
  for (int i = 0; i < 2000; ++i) full.ledger.set("id" + std::to_string(i), kNow + 1000 + i);
  core = makeCore(full);
  // Expires after all of those, so the entry that makes way is id0, the earliest, and not the new
  // one.
  RemoteEnvelope late = send(cmd([](Command& c) { c.exp = kNow + 5000; }));
  EXPECT_TRUE(core->commit(late));
  EXPECT_EQ(core->store().ledger.size(), 2000u);
  EXPECT_FALSE(core->store().ledger.count("id0"));
  EXPECT_TRUE(core->store().ledger.count(late.id));
}

TEST_F(RemoteCoreTest, FailedPersistLeavesTheStoreAsItWas) {
  RemoteEnvelope e = send(cmd());
  const RemoteTrustStore before = core->store();
  failPersist = true;
  EXPECT_EQ(core->commit(e).error(), RemoteLinkError::keychain);
  EXPECT_EQ(core->store(), before);
  // The failed commit left neither the id nor the sequence number behind, so the same command can
  // be opened and committed again.
  EXPECT_TRUE(core->open(e, kNow).ok());
  failPersist = false;
  // An update that changes nothing skips the write.
  EXPECT_TRUE(core->update([](RemoteTrustStore&) {}));
  EXPECT_EQ(persists, 0);
  // A commit for a phone that is gone changes and persists nothing.
  EXPECT_TRUE(core->update([](RemoteTrustStore& s) { s.devices.clear(); }));
  EXPECT_EQ(persists, 1);
  EXPECT_TRUE(core->commit(e));
  EXPECT_EQ(persists, 1);
  EXPECT_TRUE(core->reset("someone"));
  EXPECT_EQ(core->store(), RemoteTrustStore("someone"));
}

// The ledger a commit should leave, worked out the plain way: every entry sorted by expiry.
std::map<std::string, int64_t> plainCommit(const RemoteLedger& ledger, const RemoteEnvelope& e, int64_t now) {
  std::map<std::string, int64_t> m(ledger.begin(), ledger.end());
  m[e.id] = e.exp;
  // Runs after the new id went in, so that id is dropped as well if its own grace period is over.
  std::erase_if(m, [&](const auto& entry) { return entry.second + 300 <= now; });
  // With the expiry first in the pair, sorting goes by expiry and then by id when two are equal.
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [id, exp] : m) order.emplace_back(exp, id);
  std::sort(order.begin(), order.end());
  // Drops the earliest entries beyond 2000; with 2002 entries, i takes 0 and 1. Adding on the left
  // avoids size() - 2000, which would wrap around for a smaller ledger.
  for (size_t i = 0; i + 2000 < order.size(); ++i) m.erase(order[i].second);
  return m;
}

TEST_F(RemoteCoreTest, FailedWriteAtAFullLedgerKeepsTheStoredBytesAndTheStore) {
  const std::string known = "33333333-3333-4333-8333-333333333333";
  // Sets 2000 numbered ids plus the known one. The first `expired` of them are at or past the
  // 300-second grace period, so a commit at kNow prunes them.
  auto fill = [&](int expired, int64_t firstExpiry) {
    RemoteTrustStore s = initialStore();
    for (int i = 0; i < 2000; ++i)
      s.ledger.set(std::to_string(i).insert(0, 1, 'e'), i < expired ? kNow - 300 - i : firstExpiry + i);
    s.ledger.set(known, kNow + 10);
    return s;
  };
  struct Case {
    const char* name;
    RemoteTrustStore store;
    Command command;
  };
  // In the third case the new id expires at kNow + 60 and the numbered ones from kNow + 1000 on,
  // so trimming removes the new id itself and only the replay window remembers the command. In the
  // second, pruning 700 ids leaves too few to trim. In the last, the known id moves from kNow + 10
  // to kNow + 60 and adds no entry.
  const Case cases[] = {
      {"trims the earliest", fill(0, kNow - 299), cmd()},
      {"prunes expired ids", fill(700, kNow - 299), cmd()},
      {"the new id expires first", fill(0, kNow + 1000), cmd()},
      {"known id, new expiry", fill(0, kNow - 299), cmd([&](Command& c) { c.id = known; })},
  };
  for (const auto& c : cases) {
    RemoteMemoryStore secrets;
    // Writes the real JSON text instead of counting calls, so the stored bytes can be compared
    // before and after.
    auto local = std::make_unique<RemoteCore>(c.store, keys, clock,
                                              [&secrets](const RemoteTrustStore& s) -> Result<void, RemoteLinkError> {
                                                if (!secrets.write("trust", asBytes(s.jsonText())))
                                                  return Failure{RemoteLinkError::keychain};
                                                return {};
                                              });
    // Puts a first version in the secret store; this is the one write that the count below
    // expects.
    ASSERT_TRUE(local->save());
    const Bytes stored = secrets.items.at("trust");
    const RemoteTrustStore before = local->store();
    RemoteEnvelope e = send(c.command);

    secrets.failWrites = true;
    EXPECT_EQ(local->commit(e).error(), RemoteLinkError::keychain) << c.name;
    EXPECT_EQ(local->store(), before) << c.name;
    // Comparing the text as well as the store catches a rollback that restores the entries but
    // would be written out differently.
    EXPECT_EQ(local->store().jsonText(), toString(stored)) << c.name;
    EXPECT_EQ(secrets.items.at("trust"), stored) << c.name;
    EXPECT_EQ(secrets.writes, 1) << c.name;

    // The expiry order came back with the entries: the retry ends as the plain way does.
    secrets.failWrites = false;
    EXPECT_TRUE(local->commit(e)) << c.name;
    EXPECT_EQ(secrets.writes, 2) << c.name;
    const auto& ledger = local->store().ledger;
    EXPECT_EQ((std::map<std::string, int64_t>(ledger.begin(), ledger.end())), plainCommit(before.ledger, e, kNow))
        << c.name;
    EXPECT_EQ(local->store().devices.at(kDev).inbound, (RemoteReplayWindow{1, 1})) << c.name;
    // Reads the stored bytes back, which shows that the successful retry wrote the new state and
    // not the one from before it.
    EXPECT_EQ(RemoteTrustStore::fromJson(parseJson(toString(secrets.items.at("trust"))).value()), local->store())
        << c.name;
  }
}

TEST_F(RemoteCoreTest, CommitPersistsOnlyAChange) {
  const RemoteEnvelope first = send(cmd());
  // Another id from an old sequence number that is past its grace period already: added
  // and pruned in one go, it leaves the store as it was.
  const RemoteEnvelope spent = send(cmd([](Command& c) { c.ts = kNow - 400, c.exp = kNow - 300; }));
  struct Step {
    const char* name;
    double at;
    const RemoteEnvelope& envelope;
    // The running total after the step, not the writes of that step.
    int persists;
  };
  const Step steps[] = {
      {"first commit", kNow, first, 1},
      {"again within the second", kNow + 0.9, first, 1},
      {"again a second later", kNow + 1, first, 2},
      {"nothing left to record", kNow + 1, spent, 2},
      {"last seen moves on", kNow + 2, spent, 3},
  };
  for (const auto& step : steps) {
    clock.setWall(step.at);
    const RemoteTrustStore before = core->store();
    const int previous = persists;
    EXPECT_TRUE(core->commit(step.envelope)) << step.name;
    EXPECT_EQ(persists, step.persists) << step.name;
    // A skipped write is right only if the store in memory did not change either.
    if (persists == previous) {
      EXPECT_EQ(core->store(), before) << step.name;
    }
  }
  EXPECT_FALSE(core->store().ledger.count(spent.id));
}

TEST_F(RemoteCoreTest, DirectionKeysAreDerivedOnce) {
  const auto& device = core->store().devices.at(kDev);
  // Both calls must give the same pointer, so the keys are kept and not derived anew.
  const auto* k = *core->directionKeys(device);
  EXPECT_EQ(*core->directionKeys(device), k);
  std::ignore = core->open(send(cmd()), kNow);
  // Still one after two lookups and an open, so opening a command uses the kept keys too.
  EXPECT_EQ(keys->agreements, 1);
  EXPECT_EQ(RemoteAesGcmKeyTestAccess::bytes(k->d2m), phoneKey("d2m"));
  EXPECT_EQ(RemoteAesGcmKeyTestAccess::bytes(k->m2d), phoneKey("m2d"));
  RemoteTrustedDevice broken = device;
  // A new id, so that the keys already kept for kDev cannot answer for this device. A single
  // base64url character cannot encode even one byte, so dx does not decode.
  broken.deviceId = "other";
  broken.dx = "x";
  auto refused = core->directionKeys(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RemoteLinkError("keys", "Device keys are invalid."));
}

// The core reserves sequence numbers 32 at a time by storing a ceiling before it uses them. A
// restart goes on after the stored ceiling, so numbers may be skipped but are not given out twice.
TEST_F(RemoteCoreTest, SealNumbersInBlocksThatSurviveRestarts) {
  Bytes plain = *plaintext("evt.notice", Json::object());
  RemoteEnvelope first = *core->seal(kDev, "evt", plain, 30);
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(persists, 1);
  EXPECT_EQ(core->store().devices.at(kDev).outboundCeiling, 32);
  EXPECT_EQ(first.dir, "m2d");
  EXPECT_EQ(first.v, 1);
  EXPECT_EQ(first.exp - first.ts, 30);
  // 12 nonce bytes take 16 base64url characters.
  EXPECT_EQ(first.iv.size(), 16u);
  EXPECT_FALSE(first.sigUV);
  // The phone can check and read it.
  Bytes nonce = *unb64url(first.iv, 12), sealed = *unb64url(first.ct);
  EXPECT_TRUE(verify(*unb64url(first.sig, 64), *first.signedBytes(nonce, sealed), keys->signPublic()));
  EXPECT_EQ(*openEnvelope(RemoteAesGcmKey(phoneKey("m2d")), first), plain);

  RemoteEnvelope last;
  // Uses up the rest of the first block; none of these 31 messages needs a write.
  for (int i = 2; i <= 32; ++i) last = *core->seal(kDev, "ack", plain, 30);
  EXPECT_EQ(last.seq, 32);
  EXPECT_NE(last.id, first.id);
  EXPECT_NE(last.iv, first.iv);
  EXPECT_EQ(persists, 1);
  failPersist = true;
  // Number 33 needs a new block. When that write fails, no message goes out and the ceiling stays,
  // so the next try still gets 33.
  EXPECT_EQ(core->seal(kDev, "ack", plain, 30).error(), RemoteLinkError::keychain);
  EXPECT_EQ(core->store().devices.at(kDev).outboundCeiling, 32);
  failPersist = false;
  EXPECT_EQ(core->seal(kDev, "ack", plain, 30)->seq, 33);
  EXPECT_EQ(core->store().devices.at(kDev).outboundCeiling, 64);

  RemoteTrustStore restarted = core->store();
  // Stands for a store saved while the first block was in use; the new core starts at 33 however
  // many of the 32 were sent.
  restarted.devices.at(kDev).outboundCeiling = 32;
  auto again = makeCore(restarted);
  EXPECT_EQ(again->seal(kDev, "ack", plain, 30)->seq, 33);
  EXPECT_EQ(again->store().devices.at(kDev).outboundCeiling, 64);

  const RemoteLinkError unknown("unknown_device", "That phone is not paired.");
  int before = persists;
  auto stranger = core->seal("55555555-5555-4555-8555-555555555555", "ack", plain, 30);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), unknown);
  RemoteTrustStore noMac = initialStore();
  // Without its own id the Mac gives the same error as for an unknown phone, and neither case
  // reserves numbers.
  noMac.macId.reset();
  auto unregistered = makeCore(noMac)->seal(kDev, "ack", plain, 30);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), unknown);
  EXPECT_EQ(persists, before);
}

TEST_F(RemoteCoreTest, SealRefusesAHeaderBeyondTheSafeRange) {
  // A lifetime that pushes the expiry past 2^53 - 1 must fail, not go out unauthenticated.
  auto sealed = core->seal(kDev, "ack", Bytes{'{', '}'}, int64_t(9007199254740991));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), RemoteLinkError("invalid", "Message header out of range."));
}

}  // namespace
}  // namespace qv
