/*
 * Checks the state that decides which messages from a paired phone are accepted, and the stores
 * that keep such state as bytes. The replay window and the ledger are tested alone first, then as
 * parts of the trust store document, which must survive being written as JSON and read back.
 * Expected results are mostly tables of literal cases, with small helpers that build a sample
 * device or turn a ledger into a plain map for comparison. The last tests put a secret store over
 * an in-memory system store and inject failures by status code. No state passes from one test to
 * another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "native/base/json.h"
#include "native/platform/headless/memory_secret_store.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_replay_window.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_trust_store.h"
#include "tests/support/remote_memory_store.h"

namespace qv {
namespace {

// Bit 0 of the bitmap stands for the highest number committed and bit k for highest - k. A fresh
// window accepts any positive number, however large, but not zero or a negative one.
TEST(RemoteReplayWindow, SlidesOverTheLast64Numbers) {
  RemoteReplayWindow w;
  EXPECT_TRUE(w.accepts(1));
  EXPECT_TRUE(w.accepts(1000000));
  EXPECT_FALSE(w.accepts(0));
  EXPECT_FALSE(w.accepts(-5));

  const int64_t n = 100;
  w.commit(n);
  EXPECT_EQ(w, (RemoteReplayWindow{n, 1}));
  EXPECT_FALSE(w.accepts(n));
  EXPECT_TRUE(w.accepts(n + 1));
  EXPECT_TRUE(w.accepts(n - 1));
  // With 100 as the highest, 37 is the oldest number that still has a bit (bit 63). 36 falls
  // outside and is refused, since the window can no longer tell whether it was seen.
  EXPECT_TRUE(w.accepts(n - 63));
  EXPECT_FALSE(w.accepts(n - 64));
  w.commit(n);
  EXPECT_EQ(w, (RemoteReplayWindow{n, 1}));
  // 100 - 37 = 63, so this sets the top bit and leaves bit 0 for 100 itself.
  w.commit(n - 63);
  EXPECT_EQ(w.toJson()["bitmap"], "8000000000000001");
  // Numbers that accepts would refuse must not disturb the window when committed: one too old,
  // zero and a negative.
  w.commit(n - 64);
  w.commit(0);
  w.commit(-1);
  EXPECT_EQ(w, (RemoteReplayWindow{n, 0x8000000000000001ull}));

  // A higher number shifts the bitmap by the distance moved and sets bit 0. One step turns 1 into
  // binary 11, and 63 steps carry the old bit to the top. At 64 it drops out, a case that needs
  // its own handling because shifting a 64-bit value by 64 is undefined in C++.
  RemoteReplayWindow a{n, 1};
  a.commit(n + 1);
  EXPECT_EQ(a.bitmap, 3u);
  RemoteReplayWindow b{n, 1};
  b.commit(n + 63);
  EXPECT_EQ(b.bitmap, 0x8000000000000001ull);
  RemoteReplayWindow c{n, 1};
  c.commit(n + 64);
  EXPECT_EQ(c.bitmap, 1u);
  // The distance from INT64_MIN to 5 does not fit in int64_t, so a plain signed subtraction would
  // overflow. The window must simply start afresh at 5.
  RemoteReplayWindow d{INT64_MIN, 0xff};
  d.commit(5);
  EXPECT_EQ(d, (RemoteReplayWindow{5, 1}));
}

TEST(RemoteReplayWindow, JsonForm) {
  EXPECT_EQ(RemoteReplayWindow{}.toJson(), (Json{{"highest", 0}, {"bitmap", "0"}}));
  RemoteReplayWindow w;
  // Committing 1 to 5 leaves 5 as the highest with bits 0 to 4 set, which is 0x1f.
  for (int i = 1; i <= 5; ++i) w.commit(i);
  EXPECT_EQ(w.toJson()["bitmap"], "1f");
  const std::string zeros(100, '0');
  // Bitmap text that is empty, not hex or above 64 bits reads as 0 while highest is kept; it does
  // not fail the whole window. Size is judged by value, not by length, so any run of leading zeros
  // is harmless.
  const struct {
    std::string text;
    uint64_t bitmap;
  } bitmaps[] = {
      {"1f", 0x1f},
      {"1F", 0x1f},
      {"ffffffffffffffff", ~uint64_t(0)},
      {zeros + "1f", 0x1f},  // leading zeros beyond 64 characters still fit
      {zeros + "ffffffffffffffff", ~uint64_t(0)},
      {zeros, 0},
      {"", 0},
      {"xyz", 0},
      {"-1", 0},
      {"10000000000000000", 0},  // above 2^64 - 1
      {zeros + "10000000000000000", 0},
      {"1f" + zeros, 0},
  };
  for (const auto& c : bitmaps)
    EXPECT_EQ(RemoteReplayWindow::fromJson(Json{{"highest", 5}, {"bitmap", c.text}}), (RemoteReplayWindow{5, c.bitmap}))
        << c.text;
  // Unlike bad bitmap text, a missing member, a wrong JSON type or a fractional highest refuses
  // the window outright.
  for (const Json& bad : {Json{{"highest", 5}}, Json{{"highest", 5}, {"bitmap", 31}},
                          Json{{"highest", 5.5}, {"bitmap", "1"}}, Json{{"bitmap", "1"}}, Json::array({5, "1"})})
    EXPECT_FALSE(RemoteReplayWindow::fromJson(bad)) << bad.dump();
  EXPECT_EQ(RemoteReplayWindow::fromJson(Json{{"highest", 5.0}, {"bitmap", "1f"}}), w);  // integers by value
}

// A device with its required members filled in. lastSeenAt and pendingUntil stay unset so that
// tests can check how absent values are written.
RemoteTrustedDevice phone(const std::string& id) {
  RemoteTrustedDevice d;
  d.deviceId = id;
  d.name = "Phone";
  d.platform = "ios";
  d.pairedVia = "qr";
  d.scopes = {"view", "chat"};
  d.ds = d.dx = d.du = "k";
  d.th = "t";
  d.pairingId = "p";
  d.pairedAt = 10;
  return d;
}

TEST(RemoteTrustStore, JsonFormRoundTripsAndOmitsAbsentMembers) {
  RemoteTrustStore fresh;
  EXPECT_EQ(fresh.toJson(), (Json{{"version", 1}, {"devices", Json::object()}, {"ledger", Json::object()}}));
  EXPECT_EQ(RemoteTrustStore("owner").toJson()["ownerId"], "owner");

  RemoteTrustStore s("owner");
  s.macId = "mac";
  s.watermark = "w";
  s.devices["a"] = phone("a");
  s.devices["a"].lastSeenAt = 20;
  s.devices["a"].inbound.commit(3);
  s.devices["b"] = phone("b");
  s.ledger.set("e1", 99);
  Json j = s.toJson();
  EXPECT_FALSE(j["devices"]["b"].contains("lastSeenAt"));
  EXPECT_FALSE(j["devices"]["b"].contains("pendingUntil"));
  EXPECT_EQ(RemoteTrustStore::fromJson(parseJson(j.dump()).value()), s);

  // Equality must notice a change deep inside a device or in one ledger expiry; otherwise the
  // round-trip check above could pass with data lost.
  RemoteTrustStore other = s;
  other.devices["a"].lastSeenAt = 21;
  EXPECT_NE(other, s);
  other = s;
  other.ledger.set("e1", 100);
  EXPECT_NE(other, s);
}

// Reading takes a version other than 1 and ignores unknown members, which are then gone when the
// store is written again.
TEST(RemoteTrustStore, ReadingChecksTypesOnly) {
  Json good = RemoteTrustStore("o").toJson();
  good["devices"]["a"] = phone("a").toJson();
  good["version"] = 2;
  good["unknown"] = true;
  RemoteTrustStore read = RemoteTrustStore::fromJson(good).value();
  EXPECT_EQ(read.version, 2);
  EXPECT_FALSE(read.toJson().contains("unknown"));

  // For an optional member null means absent, whereas null for a required one such as name is
  // refused below.
  Json nullSeen = good;
  nullSeen["devices"]["a"]["lastSeenAt"] = nullptr;
  EXPECT_FALSE(RemoteTrustStore::fromJson(nullSeen)->devices["a"].lastSeenAt);

  // Each entry spoils one thing in a fresh copy of the good document, so a failure points to a
  // single rule by its index. The large ledger value is 2^63, one more than int64_t can hold.
  std::vector<std::function<void(Json&)>> breaks = {
      [](Json& j) { j["devices"]["a"]["lastSeenAt"] = "x"; },
      [](Json& j) { j["devices"]["a"].erase("inbound"); },
      [](Json& j) { j["devices"]["a"].erase("outboundCeiling"); },
      [](Json& j) { j["devices"]["a"]["scopes"] = Json::array({1}); },
      [](Json& j) { j["devices"]["a"]["name"] = nullptr; },
      [](Json& j) { j.erase("ledger"); },
      [](Json& j) { j["ledger"]["x"] = 1.5; },
      [](Json& j) { j["ledger"]["x"] = uint64_t(9223372036854775808ull); },
      [](Json& j) { j["ownerId"] = 5; },
      [](Json& j) { j = Json::array(); },
  };
  for (size_t i = 0; i < breaks.size(); ++i) {
    Json bad = good;
    breaks[i](bad);
    EXPECT_FALSE(RemoteTrustStore::fromJson(bad)) << i;
  }
  // A whole number written as a float is still an integer by value, unlike the 1.5 refused above.
  Json wholeFloat = good;
  wholeFloat["ledger"]["x"] = 1700000000.0;
  EXPECT_EQ(RemoteTrustStore::fromJson(wholeFloat)->ledger.at("x"), 1700000000);

  Json emptyLedger = good;
  emptyLedger["ledger"] = Json::object();
  EXPECT_TRUE(RemoteTrustStore::fromJson(emptyLedger)->ledger.empty());
}

using Entries = std::map<std::string, int64_t>;

// Goes through set, so neither a cap nor an expiry bound is applied to the starting entries.
RemoteLedger ledgerOf(const Entries& entries) {
  RemoteLedger l;
  for (const auto& [id, expiry] : entries) l.set(id, expiry);
  return l;
}

Entries entriesOf(const RemoteLedger& l) { return Entries(l.begin(), l.end()); }

// Admit gives the id its new expiry, drops entries whose expiry is at or below dropThrough, then
// drops the earliest until cap entries remain. In "expiry, then cap", the bound 6 removes a and b;
// c, d and e are one too many for a cap of 2, so c at 20 goes. Equal expiries are ordered by id.
// The changed flag compares the end with the start, so a new id dropped at once counts as no
// change.
TEST(RemoteLedger, AdmitDropsExpiredThenEarliestAndUndoesExactly) {
  struct Case {
    const char* name;
    Entries before;
    std::string id;
    int64_t expiry, dropThrough;
    size_t cap;
    Entries after;
    bool changed;
  };
  const Case cases[] = {
      {"new id", {{"a", 10}}, "b", 20, 0, 5, {{"a", 10}, {"b", 20}}, true},
      {"known id, same expiry", {{"a", 10}}, "a", 10, 0, 5, {{"a", 10}}, false},
      {"known id, later expiry", {{"a", 10}}, "a", 30, 0, 5, {{"a", 30}}, true},
      {"expired through the bound", {{"a", 9}, {"b", 10}, {"c", 11}}, "d", 50, 10, 5, {{"c", 11}, {"d", 50}}, true},
      {"new id expired on arrival", {{"a", 20}}, "b", 10, 10, 5, {{"a", 20}}, false},
      {"known id now expired", {{"a", 20}, {"b", 30}}, "a", 5, 10, 5, {{"b", 30}}, true},
      {"cap drops the earliest",
       {{"a", 30}, {"b", 10}, {"c", 20}},
       "d",
       40,
       0,
       3,
       {{"a", 30}, {"c", 20}, {"d", 40}},
       true},
      {"equal expiries: smaller ids go",
       {{"b", 10}, {"a", 10}, {"c", 10}},
       "d",
       10,
       0,
       2,
       {{"c", 10}, {"d", 10}},
       true},
      {"cap drops the new id itself", {{"a", 30}, {"b", 40}}, "c", 20, 0, 2, {{"a", 30}, {"b", 40}}, false},
      {"expiry, then cap", {{"a", 5}, {"b", 6}, {"c", 20}, {"d", 30}}, "e", 40, 6, 2, {{"d", 30}, {"e", 40}}, true},
      {"moved id counts at its new expiry", {{"a", 10}, {"b", 20}}, "a", 30, 0, 1, {{"a", 30}}, true},
  };
  for (const auto& c : cases) {
    // The copy is both the reference for undo and a check that changing one ledger leaves its copy
    // alone.
    const RemoteLedger original = ledgerOf(c.before);
    RemoteLedger l = original;
    auto undo = l.admit(c.id, c.expiry, c.dropThrough, c.cap);
    EXPECT_EQ(entriesOf(l), c.after) << c.name;
    EXPECT_EQ(undo.changed(), c.changed) << c.name;
    EXPECT_EQ(entriesOf(original), c.before) << c.name;
    l.undo(std::move(undo));
    EXPECT_EQ(l, original) << c.name;
    // The expiry order came back too: the same change, on a moved ledger, ends the same way.
    RemoteLedger moved = std::move(l);
    // The language promises no particular state for a moved-from container, so being empty is a
    // rule the ledger itself must keep.
    EXPECT_TRUE(l.empty()) << c.name;
    moved.admit(c.id, c.expiry, c.dropThrough, c.cap);
    EXPECT_EQ(entriesOf(moved), c.after) << c.name;
  }

  // Erase and set must keep the expiry order in step with the entries. After c moves to 0 it is
  // the earliest, yet above the bound of -1, so it is the cap of 2 that drops it. Were c still
  // ordered at its old expiry of 3, b would go instead.
  RemoteLedger l = ledgerOf({{"a", 1}, {"b", 2}, {"c", 3}});
  l.erase("a");
  l.set("c", 0);
  l.admit("d", 4, -1, 2);
  EXPECT_EQ(entriesOf(l), (Entries{{"b", 2}, {"d", 4}}));
  EXPECT_EQ(l.at("d"), 4);
  EXPECT_EQ(l.at("a"), std::nullopt);
}

// jsonText must give exactly the bytes of dumping the toJson tree. The full store sets the
// optional members, an empty scopes list, negative numbers and both int64_t limits, where
// hand-written number output is most likely to differ.
TEST(RemoteTrustStore, DocumentTextIsTheTreeDumpByteForByte) {
  RemoteTrustStore full("owner");
  full.version = 2;
  full.macId = "mac";
  full.registeredSession = "session";
  full.trustEpoch = "2026-01-01 00:00:00+00";
  full.watermark = "w";
  full.devices["a"] = phone("a");
  full.devices["a"].lastSeenAt = -20;
  full.devices["a"].pendingUntil = INT64_MAX;
  full.devices["a"].inbound = {INT64_MIN, 0x8000000000000001ull};
  full.devices["a"].outboundCeiling = 64;
  full.devices["b"] = phone("b");
  full.devices["b"].scopes.clear();
  full.ledger.set("e1", 99);
  full.ledger.set("e2", -1);
  for (const RemoteTrustStore& s : {RemoteTrustStore(), RemoteTrustStore("o"), full})
    EXPECT_EQ(s.jsonText(), dumpJson(s.toJson()));

  // Texts from outside reach names, scopes, ids and map keys; invalid UTF-8 is replaced as
  // the tree replaces it.
  struct Text {
    std::string value;
    bool utf8;
  };
  // The text with a NUL byte is built with an explicit length, because a plain literal would end
  // at the first zero.
  const Text texts[] = {
      {"", true},
      {"quote\" back\\ slash/", true},
      {"\b\f\n\r\t", true},
      {std::string("\x00\x01\x1f\x7f", 4), true},
      {"\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD", true},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\xFF", false},
      {"\xE6\x97", false},
  };
  // The fourth place uses the text both as the map key and as the device's own id, so key and
  // value escaping are checked together.
  const std::function<void(RemoteTrustStore&, const std::string&)> places[] = {
      [](RemoteTrustStore& s, const std::string& t) { s.devices["a"].name = t; },
      [](RemoteTrustStore& s, const std::string& t) { s.devices["a"].scopes.push_back(t); },
      [](RemoteTrustStore& s, const std::string& t) { s.ledger.set(t, 5); },
      [](RemoteTrustStore& s, const std::string& t) { s.devices[t] = phone(t); },
      [](RemoteTrustStore& s, const std::string& t) { s.watermark = t; },
  };
  for (size_t t = 0; t < std::size(texts); ++t) {
    for (size_t p = 0; p < std::size(places); ++p) {
      RemoteTrustStore s = full;
      places[p](s, texts[t].value);
      const std::string text = s.jsonText();
      EXPECT_EQ(text, dumpJson(s.toJson())) << t << " " << p;
      // Invalid bytes are replaced on writing, so such a store cannot read back equal to the
      // original; only valid text is held to the round trip.
      if (texts[t].utf8) {
        EXPECT_EQ(RemoteTrustStore::fromJson(parseJson(text).value()), s) << t << " " << p;
      }
    }
  }
}

// A missing item is a successful read that holds nothing, and removing it succeeds too. The second
// write replaces the first in place, so the system store still counts one item.
TEST(RemoteSecretStores, KeychainStoreOverTheSystemStore) {
  MemorySecretStore system;
  RemoteKeychainStore store(system);
  const std::optional<Bytes> none;
  EXPECT_EQ(*store.read("trust"), none);
  EXPECT_TRUE(store.remove("trust"));
  EXPECT_TRUE(store.accounts()->empty());
  EXPECT_TRUE(store.write("trust", Bytes{1}));
  EXPECT_TRUE(store.write("trust", Bytes{2, 3}));
  EXPECT_EQ(*store.read("trust"), (Bytes{2, 3}));
  EXPECT_EQ(*store.accounts(), std::vector<std::string>{"trust"});
  EXPECT_EQ(system.count(), 1u);
  Bytes raw;
  EXPECT_EQ(system.read("com.quorvel.remote", "trust", raw), 0);
  EXPECT_TRUE(store.remove("trust"));
  EXPECT_EQ(*store.read("trust"), none);
  EXPECT_TRUE(store.accounts()->empty());

  // The system's status must reach the caller unchanged in the error's code. Setting a status of 0
  // later turns the injected failure off again.
  system.failWith(MemorySecretStore::Op::read, -25308);
  auto read = store.read("trust");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), -25308);
  EXPECT_EQ(RemoteStoreError::domain, "Quorvel.Remote");
  EXPECT_EQ(read.error().message(), "Could not save the paired phone in Mac Keychain. Please try again.");
  // An update that fails for another reason than a missing item does not try to add.
  system.failWith(MemorySecretStore::Op::update, -36);
  auto written = store.write("new", Bytes{1});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), -36);
  system.failWith(MemorySecretStore::Op::update, 0);
  system.failWith(MemorySecretStore::Op::read, 0);
  // Reading works again once its failure is cleared, and finds nothing: the failed update left no
  // item behind.
  EXPECT_EQ(*store.read("new"), none);
}

// The test store must fail as the real one would: the old value stays, the message is the keychain
// error's, and writes counts only the write that succeeded.
TEST(RemoteSecretStores, MemoryStoreFailWritesKeepsEverything) {
  RemoteMemoryStore store;
  EXPECT_TRUE(store.write("a", Bytes{1}));
  store.failWrites = true;
  auto written = store.write("a", Bytes{2});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), RemoteLinkError::keychain.message());
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(*store.read("a"), Bytes{1});
}

}  // namespace
}  // namespace qv
