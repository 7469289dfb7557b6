/*
 * Checks that the link snapshot and its device and audit entries survive a trip through JSON and
 * that reading is strict. The tests start from one filled sample, write it, remove or spoil a
 * member and read it again. A bad part makes the whole read fail, while unknown members are
 * ignored.
 */
#include "native/remote/protocol/remote_link_state.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

// The second device has no scopes and was never seen, so the empty and absent forms are covered
// along with the filled ones.
RemoteLinkSnapshot sample() {
  RemoteLinkSnapshot s;
  s.enabled = true;
  s.connection = "online";
  s.macName = "Studio";
  s.arrowColor = "blue";
  s.devices = {{"id-1", "Pixel", "android", "pair", {"chat", "voice"}, "2026-01-01T00:00:00Z", "active"},
               {"id-2", "iPhone", "ios", "scan_signin", {}, std::nullopt, "not_approved"}};
  s.audit = {{"2026-01-01T00:00:00Z", "Pixel", "device.remove", "Paired"}};
  s.screenSession = RemoteScreenLive{"id-1", "Pixel", true};
  return s;
}

TEST(RemoteLinkState, WritesEveryKeyAndReadsItBack) {
  RemoteLinkSnapshot s = sample();
  Json j = s.toJson();
  EXPECT_EQ(j.size(), 10u);
  // An absent time is written as null instead of being left out, so the number of keys stays the
  // same.
  EXPECT_TRUE(j["devices"][1]["last_seen_at"].is_null());
  EXPECT_EQ(j["devices"][0].size(), 7u);
  EXPECT_EQ(j["screen_session"], (Json{{"device_id", "id-1"}, {"device_name", "Pixel"}, {"control", true}}));
  EXPECT_EQ(RemoteLinkSnapshot::fromJson(j), s);

  // Ending the screen session must also leave its key in place with a null value.
  s.screenSession.reset();
  j = s.toJson();
  EXPECT_TRUE(j.contains("screen_session") && j["screen_session"].is_null());
  EXPECT_EQ(RemoteLinkSnapshot::fromJson(j), s);
}

TEST(RemoteLinkState, StrictReading) {
  Json device = sample().devices[0].toJson();
  Json noSeen = device;
  // A missing time reads like a null one, but a value of the wrong type, as in `badSeen`, is
  // refused.
  noSeen.erase("last_seen_at");
  auto read = RemoteDeviceInfo::fromJson(noSeen);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->lastSeenAt);

  Json noStatus = device;
  noStatus.erase("status");
  EXPECT_FALSE(RemoteDeviceInfo::fromJson(noStatus));
  Json badScope = device;
  badScope["scopes"] = Json::array({"chat", 3});
  EXPECT_FALSE(RemoteDeviceInfo::fromJson(badScope));
  Json badSeen = device;
  badSeen["last_seen_at"] = 5;
  EXPECT_FALSE(RemoteDeviceInfo::fromJson(badSeen));

  // These flags are false in a new snapshot, yet reading doesn't fall back on that default when
  // they are missing.
  for (const char* key : {"removed", "screen_enabled"}) {
    Json snap = sample().toJson();
    snap.erase(key);
    EXPECT_FALSE(RemoteLinkSnapshot::fromJson(snap)) << key;
  }
  // One broken device fails the whole snapshot.
  Json snap = sample().toJson();
  snap["devices"][1].erase("name");
  EXPECT_FALSE(RemoteLinkSnapshot::fromJson(snap));
  snap = sample().toJson();
  // `control` is text here, and it isn't converted to a boolean.
  snap["screen_session"] = Json{{"device_id", "x"}, {"device_name", "y"}, {"control", "true"}};
  EXPECT_FALSE(RemoteLinkSnapshot::fromJson(snap));
  snap = sample().toJson();
  snap["extra"] = 1;
  EXPECT_EQ(RemoteLinkSnapshot::fromJson(snap), sample());

  Json audit = RemoteAuditEntry::listToJson(sample().audit);
  EXPECT_EQ(RemoteAuditEntry::listFromJson(audit), sample().audit);
  // This entry lacks its fourth member, which fails the whole list, including the good entry
  // before it.
  audit.push_back(Json{{"at", "t"}, {"device_name", "d"}, {"command", "c"}});
  EXPECT_FALSE(RemoteAuditEntry::listFromJson(audit));
  EXPECT_FALSE(RemoteAuditEntry::listFromJson(Json::object()));
}

TEST(RemoteLinkState, EqualityFollowsDeviceOrder) {
  RemoteLinkSnapshot a = sample();
  RemoteLinkSnapshot b = a;
  // The same devices in another order make a different snapshot.
  std::swap(b.devices[0], b.devices[1]);
  EXPECT_NE(a, b);
  RemoteLinkSnapshot c;
  EXPECT_FALSE(c.removed);
  EXPECT_FALSE(c.screenEnabled);
}

}  // namespace
}  // namespace qv
