#include <gtest/gtest.h>

#include <functional>

#include "native/platform/secret_store.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_replay_window.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_trust_store.h"

namespace qv {
namespace {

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
  EXPECT_TRUE(w.accepts(n - 63));
  EXPECT_FALSE(w.accepts(n - 64));
  w.commit(n);
  EXPECT_EQ(w, (RemoteReplayWindow{n, 1}));
  w.commit(n - 63);
  EXPECT_EQ(w.toJson()["bitmap"], "8000000000000001");
  w.commit(n - 64);
  w.commit(0);
  w.commit(-1);
  EXPECT_EQ(w, (RemoteReplayWindow{n, 0x8000000000000001ull}));

  RemoteReplayWindow a{n, 1};
  a.commit(n + 1);
  EXPECT_EQ(a.bitmap, 3u);
  RemoteReplayWindow b{n, 1};
  b.commit(n + 63);
  EXPECT_EQ(b.bitmap, 0x8000000000000001ull);
  RemoteReplayWindow c{n, 1};
  c.commit(n + 64);
  EXPECT_EQ(c.bitmap, 1u);
  RemoteReplayWindow d{INT64_MIN, 0xff};
  d.commit(5);
  EXPECT_EQ(d, (RemoteReplayWindow{5, 1}));
}

TEST(RemoteReplayWindow, JsonForm) {
  EXPECT_EQ(RemoteReplayWindow{}.toJson(), (Json{{"highest", 0}, {"bitmap", "0"}}));
  RemoteReplayWindow w;
  for (int i = 1; i <= 5; ++i) w.commit(i);
  EXPECT_EQ(w.toJson()["bitmap"], "1f");
  EXPECT_EQ(RemoteReplayWindow::fromJson(Json{{"highest", 5}, {"bitmap", "1F"}}), w);
  for (const char* bad : {"", "xyz", "10000000000000000", "-1"})
    EXPECT_EQ(RemoteReplayWindow::fromJson(Json{{"highest", 5}, {"bitmap", bad}}), (RemoteReplayWindow{5, 0})) << bad;
  EXPECT_ANY_THROW(RemoteReplayWindow::fromJson(Json{{"highest", 5}}));
  EXPECT_ANY_THROW(RemoteReplayWindow::fromJson(Json{{"highest", 5}, {"bitmap", 31}}));
  EXPECT_ANY_THROW(RemoteReplayWindow::fromJson(Json{{"highest", 5.5}, {"bitmap", "1"}}));
  EXPECT_EQ(RemoteReplayWindow::fromJson(Json{{"highest", 5.0}, {"bitmap", "1f"}}), w);  // integers by value
}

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
  s.ledger["e1"] = 99;
  Json j = s.toJson();
  EXPECT_FALSE(j["devices"]["b"].contains("lastSeenAt"));
  EXPECT_FALSE(j["devices"]["b"].contains("pendingUntil"));
  EXPECT_EQ(RemoteTrustStore::fromJson(parseJson(j.dump()).value()), s);

  RemoteTrustStore other = s;
  other.devices["a"].lastSeenAt = 21;
  EXPECT_NE(other, s);
  other = s;
  other.ledger["e1"] = 100;
  EXPECT_NE(other, s);
}

TEST(RemoteTrustStore, ReadingChecksTypesOnly) {
  Json good = RemoteTrustStore("o").toJson();
  good["devices"]["a"] = phone("a").toJson();
  good["version"] = 2;
  good["unknown"] = true;
  RemoteTrustStore read = RemoteTrustStore::fromJson(good);
  EXPECT_EQ(read.version, 2);
  EXPECT_FALSE(read.toJson().contains("unknown"));

  Json nullSeen = good;
  nullSeen["devices"]["a"]["lastSeenAt"] = nullptr;
  EXPECT_FALSE(RemoteTrustStore::fromJson(nullSeen).devices["a"].lastSeenAt);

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
    EXPECT_THROW(RemoteTrustStore::fromJson(bad), RemoteDecodingError) << i;
  }
  Json wholeFloat = good;
  wholeFloat["ledger"]["x"] = 1700000000.0;
  EXPECT_EQ(RemoteTrustStore::fromJson(wholeFloat).ledger["x"], 1700000000);

  Json emptyLedger = good;
  emptyLedger["ledger"] = Json::object();
  EXPECT_TRUE(RemoteTrustStore::fromJson(emptyLedger).ledger.empty());
}

TEST(RemoteSecretStores, KeychainStoreOverTheSystemStore) {
  MemorySecretStore system;
  RemoteKeychainStore store(system);
  EXPECT_FALSE(store.read("trust"));
  EXPECT_NO_THROW(store.remove("trust"));
  EXPECT_TRUE(store.accounts().empty());
  store.write("trust", Bytes{1});
  store.write("trust", Bytes{2, 3});
  EXPECT_EQ(store.read("trust"), (Bytes{2, 3}));
  EXPECT_EQ(store.accounts(), std::vector<std::string>{"trust"});
  EXPECT_EQ(system.count(), 1u);
  Bytes raw;
  EXPECT_EQ(system.read("com.quorvel.remote", "trust", raw), 0);
  store.remove("trust");
  EXPECT_FALSE(store.read("trust"));
  EXPECT_TRUE(store.accounts().empty());

  system.failWith(MemorySecretStore::Op::read, -25308);
  try {
    store.read("trust");
    ADD_FAILURE();
  } catch (const RemoteStoreError& e) {
    EXPECT_EQ(e.code(), -25308);
    EXPECT_EQ(RemoteStoreError::domain, "Quorvel.Remote");
    EXPECT_STREQ(e.what(), "Could not save the paired phone in Mac Keychain. Please try again.");
  }
  // An update that fails for another reason than a missing item does not try to add.
  system.failWith(MemorySecretStore::Op::update, -36);
  EXPECT_THROW(store.write("new", Bytes{1}), RemoteStoreError);
  system.failWith(MemorySecretStore::Op::update, 0);
  system.failWith(MemorySecretStore::Op::read, 0);
  EXPECT_FALSE(store.read("new"));
}

TEST(RemoteSecretStores, MemoryStoreFailWritesKeepsEverything) {
  RemoteMemoryStore store;
  store.write("a", Bytes{1});
  store.failWrites = true;
  try {
    store.write("a", Bytes{2});
    ADD_FAILURE();
  } catch (const RemoteLinkError& e) {
    EXPECT_EQ(e, RemoteLinkError::keychain);
  }
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(store.read("a"), Bytes{1});
}

}  // namespace
}  // namespace qv
