// The phone link's parts that need no network: the account session reader, the relay
// configuration and reply reading, the Phoenix frame reader, void windows, revocation
// replies, the backend bridge's refusals and the service's own switches and snapshot.
#include <gtest/gtest.h>

#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_executor.h"
#include "tests/support/remote_memory_store.h"

namespace qv {
namespace {

// Joins three pieces with dots, a fixed head, the claims as base64url JSON and a plain "x", so a
// test can choose what the middle piece says. The session reader takes session_id out of such a
// token although "x" is no real signature, so reading a session does not prove the token genuine.
std::string token(const Json& claims) {
  std::string text = dumpJson(claims);
  return "eyJhbGciOiJub25lIn0." +
         base64UrlEncode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) + ".x";
}

// RemoteSession::parse takes a pointer because a stored session may be absent. This wrapper covers
// the cases with a value, and the null case is called directly at the end of the test.
std::optional<RemoteSession> parse(const Json& j) { return RemoteSession::parse(&j); }

TEST(RemoteSession, ReadsTheStoredSession) {
  const Json user = {{"id", "5B0C3A55-9B6E-4C43-9F0E-0B1C2D3E4F50"}};
  auto s = parse({{"access_token", token({{"session_id", "ABC-1"}})},
                  {"refresh_token", "r"},
                  {"user", user},
                  {"expires_at", 1700000000.5}});
  ASSERT_TRUE(s);
  // The stored id is upper case and comes back in lower case, so later comparisons of ids need not
  // care how it was written.
  EXPECT_EQ(s->userId, "5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50");
  // The session id comes from the token's claims, not from the stored object. It is lowered too,
  // and "ABC-1" shows that it need not be a UUID, unlike the user id.
  EXPECT_EQ(s->sessionId, "abc-1");
  EXPECT_EQ(s->refreshToken, "r");
  EXPECT_EQ(s->expiresAt, 1700000000.5);

  struct Case {
    Json stored;
    bool ok;
    const char* what;
  };
  // The length limit covers the whole token, dots included: 8189 + 3 characters make 8192 and
  // pass, 8190 + 3 make 8193 and fail. "a..b" passes with an empty middle piece, so the token's
  // shape is checked only loosely, while a missing or malformed user always refuses the session
  // here.
  const std::vector<Case> cases = {
      {{{"access_token", "nodots"}, {"user", user}}, false, "a token without a dot"},
      {{{"access_token", "a..b"}, {"user", user}}, true, "two pieces joined by two dots"},
      {{{"access_token", std::string(8189, 'a') + ".bb"}, {"user", user}}, true, "8192 bytes"},
      {{{"access_token", std::string(8190, 'a') + ".bb"}, {"user", user}}, false, "8193 bytes"},
      {{{"access_token", "a.b"}, {"user", {{"id", "not-a-uuid"}}}}, false, "a user id that is no UUID"},
      {{{"access_token", "a.b"}}, false, "no user"},
      {{{"access_token", 5}, {"user", user}}, false, "a token that is no text"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.stored).has_value(), c.ok) << c.what;
  // Optional parts fail softly. "!!" is not base64url, so there are no claims and no session id,
  // and an expiry that is text reads as 0, yet the session itself is still accepted.
  auto plain = parse({{"access_token", "a.!!"}, {"user", user}, {"expires_at", "soon"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->sessionId);
  EXPECT_EQ(plain->expiresAt, 0);
  EXPECT_FALSE(RemoteSession::parse(nullptr));
}

TEST(RemoteSupabase, ReadsOnlyAWellFormedConfiguration) {
  // Twenty lower-case letters and digits. The case labelled "19" drops the first of them with
  // substr(1) to show that a shorter project name is refused.
  const std::string ref = "abcdefghij0123456789";
  const std::string url = "https://" + ref + RemoteSupabase::projectDomain;
  const std::string key = std::string(RemoteSupabase::keyPrefix) + "abcdEFGH_-12";
  struct Case {
    Json config;
    bool ok;
    const char* what;
  };
  // Each row changes one thing in a configuration that would otherwise pass. When publishableKey
  // is present but empty, the anonKey beside it is not used as a fallback. A token-shaped anonKey
  // needs its second dot, though the piece after it may be empty.
  const std::vector<Case> cases = {
      {{{"url", url + "//"}, {"publishableKey", key}}, true, "trailing slashes are removed"},
      {{{"url", "https://ABCDEFGHIJ0123456789" + std::string(RemoteSupabase::projectDomain)}, {"publishableKey", key}},
       false,
       "upper case"},
      {{{"url", "https://" + ref.substr(1) + RemoteSupabase::projectDomain}, {"publishableKey", key}}, false, "19"},
      {{{"url", "http://" + ref + RemoteSupabase::projectDomain}, {"publishableKey", key}}, false, "http"},
      {{{"url", url + "/path"}, {"publishableKey", key}}, false, "a path"},
      {{{"url", url}, {"publishableKey", ""}, {"anonKey", "eyJh.b.c"}}, false, "an empty publishable key wins"},
      {{{"url", url}, {"anonKey", "eyJhbGc.payload."}}, true, "a token with an empty third segment"},
      {{{"url", url}, {"anonKey", "eyJhbGc.payload"}}, false, "a token with two segments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteSupabase::readConfig(dumpJson(c.config)).has_value(), c.ok) << c.what;
  }
  // Valid JSON that is not an object gives no configuration.
  EXPECT_FALSE(RemoteSupabase::readConfig("[1]"));
  // Slashes are trimmed from both ends before the address is checked, so the returned url can have
  // a path appended without doubling the slash.
  EXPECT_EQ(RemoteSupabase::readConfig(dumpJson({{"url", "/" + url + "/"}, {"publishableKey", key}}))->url, url);
}

TEST(RemoteSupabase, RealtimeAddressAndReplies) {
  ManualClock clock;
  ManualExecutor q(clock);
  HttpClient http;
  RemoteSupabase client("https://abcdefghij0123456789.relay.quorvel.app", "qv_publishable_key12345", http, q);
  // The https address becomes wss, and the key travels in the query string of the realtime
  // address.
  EXPECT_EQ(
      client.realtimeURL(),
      "wss://abcdefghij0123456789.relay.quorvel.app/realtime/v1/websocket?apikey=qv_publishable_key12345&vsn=1.0.0");

  struct Case {
    int status;
    std::string body;
    std::string transport;
    std::optional<RemoteCloudError> error;
  };
  // A message is passed on as the error code when it looks like a code ("not_mac_session"); a
  // sentence such as "Something broke." becomes the general "error". Status 0 means that no HTTP
  // answer came, and the transport text then decides: an answer over the 33554432 byte limit (32
  // MiB) is "invalid", a refused connection is "unreachable".
  const std::vector<Case> cases = {
      {204, "", "", std::nullopt},
      {200, "true", "", std::nullopt},
      {400, R"({"message":"not_mac_session"})", "", RemoteCloudError{400, "not_mac_session"}},
      {500, R"({"message":"Something broke."})", "", RemoteCloudError{500, "error"}},
      {401, "", "", RemoteCloudError{401, "unauthorized"}},
      {302, "", "", RemoteCloudError{302, "error"}},
      {0, "", "connect: refused", RemoteCloudError{0, "unreachable"}},
      {0, "", "response exceeds 33554432 bytes", RemoteCloudError{0, "invalid"}},
  };
  for (const auto& c : cases) {
    auto r = RemoteSupabase::interpret(c.status, c.body, c.transport);
    // error() may be read only on a failed result, so a success is mapped to nullopt first. That
    // lets one comparison cover both kinds of row.
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.status << c.body;
  }
  // The result holds a pointer to the JSON: the first star unwraps the result, and the arrow or
  // second star follows the pointer. An empty 204 body still gives a JSON null, not a missing
  // value.
  EXPECT_TRUE((*RemoteSupabase::interpret(204, "", ""))->is_null());
  EXPECT_EQ(**RemoteSupabase::interpret(200, "true", ""), true);
  EXPECT_TRUE((RemoteCloudError{400, "x"}.definite()));
  EXPECT_FALSE((RemoteCloudError{500, "x"}.definite()));

  // Refusals complete before rpc returns and send nothing.
  for (const std::string& name : std::vector<std::string>{"qv_remote_", "qv_remote_Pull", "qv_remote_pull2",
                                                          "qv_remote_" + std::string(51, 'a')}) {
    // Declared afresh for each name, so a refusal of the previous name cannot satisfy the check
    // for this one.
    std::optional<RemoteCloudError> got;
    client.rpc(name, Json::object(), "t", [&](RemoteCloudResult r) {
      if (!r) got = r.error();
    });
    // The queue q is not run here, so a refusal that was merely posted to it would leave got empty
    // and fail this line. The names cover an empty suffix, an upper-case letter, a digit and a
    // suffix of 51 letters.
    EXPECT_EQ(got, (RemoteCloudError{400, "invalid"})) << name;
  }
  std::optional<RemoteCloudError> got;
  // The name is well formed this time, so the refusal is due to the arguments: they must be a JSON
  // object, not an array.
  client.rpc("qv_remote_pull", Json::array(), "t", [&](RemoteCloudResult r) {
    if (!r) got = r.error();
  });
  EXPECT_EQ(got, (RemoteCloudError{400, "invalid"}));
}

TEST(RemoteRealtimeSocket, ReadsPhoenixFrames) {
  ManualClock clock;
  ManualExecutor q(clock);
  // The socket is never opened. Frames go straight into handle, which is enough to test the
  // reading of them.
  RemoteRealtimeSocket socket(q);
  std::vector<RemoteSocketEvent> events;
  socket.onEvent = [&](RemoteSocketEvent e) { events.push_back(std::move(e)); };
  socket.updateToken("t2");  // closed: stores the token and uses up a ref
  // Frames that must be dropped without an event: text that is no JSON, JSON that is no object, an
  // object without an event, another topic, a broadcast that names no inner event, a reply to ref
  // 9, and a system frame that reports ok.
  for (const char* text : {"not json", "[1]", R"({"topic":"x"})",
                           R"({"event":"broadcast","topic":"realtime:other","payload":{"event":"mail"}})",
                           R"({"event":"broadcast","topic":"","payload":{"payload":{}}})",
                           R"({"event":"phx_reply","ref":"9","payload":{"status":"ok"}})",
                           R"({"event":"system","payload":{"status":"ok"}})"}) {
    socket.handle(text);
  }
  EXPECT_TRUE(events.empty());
  // A broadcast has two event names: the outer one is the Phoenix frame type, the inner one in
  // payload is what the receiver gets. The empty topic is accepted on this unopened socket, while
  // "realtime:other" was dropped above.
  socket.handle(R"({"event":"broadcast","topic":"","payload":{"event":"mail"}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, RemoteSocketEvent::Kind::broadcast);
  EXPECT_EQ(events[0].event, "mail");
  // The frame had no inner payload, and the event carries an empty object in its place.
  EXPECT_EQ(*events[0].payload, Json::object());
}

TEST(RemoteLinkParts, VoidWindowsAndRevocationReplies) {
  auto windows = RemoteLink::decodeVoid(Json::parse(R"([{"start":1000,"end":2000},{"start":3000,"end":null}])"));
  ASSERT_EQ(windows.value().size(), 2u);
  // A null end marks a window that is still open, as opposed to one that ends at a known second.
  EXPECT_FALSE((*windows)[1].end);
  EXPECT_FALSE(RemoteLink::decodeVoid(Json::parse(R"({"start":1})")));
  // One entry without a start refuses the whole list. Dropping just that entry would silently
  // forget a period that was void.
  EXPECT_FALSE(RemoteLink::decodeVoid(Json::parse(R"([{"start":1},{"end":2}])")));

  // Here bad rows are skipped one by one, unlike in decodeVoid. Of the revoked entries "nope" and
  // 5 fall away, and of the devices "bad" and "row", which leaves one of each.
  auto r = RemoteLink::parseRevocations(Json::parse(R"({
    "server_time": "2024-05-01 12:34:56.123456+00",
    "revoked": [{"device_id": "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}, {"device_id": "nope"}, 5],
    "devices": [{"device_id": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "platform": "symbian",
                 "last_seen_at": "2024-05-01T12:34:56Z"},
                {"device_id": "bad"}, "row"]})"));
  EXPECT_EQ(r.serverTime, "2024-05-01 12:34:56.123456+00");
  EXPECT_FALSE(r.macRevoked);
  EXPECT_EQ(r.revoked, std::vector<std::string>{"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"});
  ASSERT_TRUE(r.devices);
  ASSERT_EQ(r.devices->size(), 1u);
  // The device row has no name and no way of pairing, and its platform is unknown, so the defaults
  // "Phone", "scan" and "ios" take their places.
  EXPECT_EQ((*r.devices)[0].name, "Phone");
  EXPECT_EQ((*r.devices)[0].platform, "ios");
  EXPECT_EQ((*r.devices)[0].pairedVia, "scan");
  EXPECT_EQ((*r.devices)[0].lastSeenAt, "2024-05-01T12:34:56Z");
  // A reply without a devices key gives no list at all, which callers can tell apart from an empty
  // list of devices.
  EXPECT_FALSE(RemoteLink::parseRevocations(Json::parse(R"({"revoked":[]})")).devices);
  // The presence of a value is enough: "x" is no date, yet it counts as a revocation of the Mac.
  // The earlier reply lacked the key and read as not revoked.
  EXPECT_TRUE(RemoteLink::parseRevocations(Json::parse(R"({"mac_revoked_at":"x"})")).macRevoked);
  // 1714566896 is 45296 seconds after midnight UTC, and 12 * 3600 + 34 * 60 + 56 = 45296. The
  // fractional form below writes three decimals, so .5 becomes .500.
  EXPECT_EQ(RemoteLink::iso(1714566896), "2024-05-01T12:34:56Z");
  EXPECT_EQ(RemoteLink::isoFractional(1714566896.5), "2024-05-01T12:34:56.500Z");
}

TEST(RemoteLocalHTTP, RefusesWithoutSendingAnything) {
  ManualClock clock;
  ManualExecutor q(clock);
  HttpClient http;
  RemoteLocalHTTP local(http, q);
  // Refused at once, before anything is sent.
  auto refused = [&](const std::string& path, std::optional<Json> body = std::nullopt) {
    bool failed = false;
    // q is not run, so failed turns true only if the callback is called inside request itself.
    local.request(path, body, 1, [&](RemoteLocalResult r) { failed = !r; });
    return failed;
  };
  RemoteLocalConfig::configure(4174, std::string(32, 'R'));
  EXPECT_TRUE(refused("/api/remote")) << "no backend token";
  // A second argument of 23 characters is too short, and the endpoint then reports an empty token
  // instead of the short one.
  RemoteLocalConfig::configure(4174, std::string(23, 'R'), "Q");
  EXPECT_EQ(RemoteLocalConfig::localEndpoint().token, "");
  // A port outside the accepted range is stored as 0. 1023 and 65536 are both turned away, and
  // 65535 is the highest that is kept.
  RemoteLocalConfig::configure(1023, std::string(24, 'R'), "Q");
  EXPECT_EQ(RemoteLocalConfig::localEndpoint().port, 0);
  RemoteLocalConfig::configure(65536, std::string(24, 'R'), "Q");
  EXPECT_EQ(RemoteLocalConfig::localEndpoint().port, 0);
  RemoteLocalConfig::configure(65535, std::string(24, 'R'), "Q");
  EXPECT_EQ(RemoteLocalConfig::localEndpoint().port, 65535);
  // The port is now in range and a backend token is given, so these refusals concern the request:
  // a path outside /api/remote, a path that climbs out of it with "..", and a body that is not an
  // object.
  EXPECT_TRUE(refused("/api/agents/x"));
  EXPECT_TRUE(refused("/api/remote/../agents"));
  EXPECT_TRUE(refused("/api/remote", Json::array()));
  // The configuration is static and outlives this test, so it is cleared for the tests that run
  // after it in the same process.
  RemoteLocalConfig::configure(0, "", "");
}

// The service on virtual time without a relay: switches, void windows and the snapshot.
class LinkOffline : public ::testing::Test {
 protected:
  // Builds a link that finds no session and gets a null cloud. With timers off nothing recurs on
  // its own, and callback runs each task in place, so state changes reach the test without a
  // second queue.
  LinkOffline()
      : link_(RemoteLink::Dependencies{.defaults = defaults_,
                                       .secrets = secrets_,
                                       .readSession = [] { return RemoteSessionRead{}; },
                                       .cloud = [] { return std::shared_ptr<RemoteCloud>(); },
                                       .local = nullptr,
                                       .makeSocket = nullptr,
                                       .clock = clock_,
                                       .allowEnclave = false,
                                       .macName = [] { return std::string(); },
                                       .arrowColor = [] { return std::string("gold"); },
                                       .appVersion = "1.0",
                                       .timers = false,
                                       .callback = [](Task t) { t(); },
                                       .q = q_}) {}
  // The order of the members matters: link_ is given references to the others, so it is declared
  // last, built after them and destroyed before them. q_ likewise needs clock_ first.
  ManualClock clock_;
  ManualExecutor q_{clock_};
  MemoryUserDefaults defaults_;
  RemoteMemoryStore secrets_;
  RemoteLink link_;
};

TEST_F(LinkOffline, SwitchesPatchTheSnapshotAndRecordVoidWindows) {
  // The snapshot can be read before start and shows the link switched off, with the arrow colour
  // taken from the injected function.
  auto fresh = link_.snapshot();
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(fresh.connection, "off");
  EXPECT_EQ(fresh.arrowColor, "gold");
  std::vector<RemoteLinkSnapshot> published;
  link_.onStateChange = [&](const RemoteLinkSnapshot& s) { published.push_back(s); };
  link_.start();
  link_.setEnabled(true);
  EXPECT_TRUE(link_.snapshot().enabled);  // at once, before the queue ran
  clock_.advance(1);
  EXPECT_EQ(link_.snapshot().connection, "offline");  // no session
  // The times that follow: paused at t0, switched off at t0 + 10, switched on at t0 + 20, resumed
  // at t0 + 30. Pause and off overlap, and they must form one window without a gap.
  const int64_t t0 = static_cast<int64_t>(clock_.now());
  link_.setPaused(true);
  clock_.advance(10);
  link_.setEnabled(false);
  clock_.advance(10);
  EXPECT_EQ(link_.snapshot().connection, "off");
  link_.setEnabled(true);
  clock_.advance(10);
  // t0 + 25 lies after the link was switched on again but before it was resumed, so the pause
  // alone must still hold the window open.
  EXPECT_TRUE(link_.voided(t0 + 25)) << "switching on a paused link keeps the window open";
  link_.setPaused(false);
  clock_.advance(1);
  // The clock has moved one second since the resume, so taking 1 away gives the second of the
  // resume, t0 + 30. The next second, t0 + 31, must be outside the window.
  const int64_t end = static_cast<int64_t>(clock_.now()) - 1;
  EXPECT_TRUE(link_.voided(t0));
  EXPECT_FALSE(link_.voided(t0 - 1));
  EXPECT_FALSE(link_.voided(end + 1));
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().enabled, true);
  EXPECT_EQ(published.back().paused, false);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A secret store whose reads of one item fail, as a locked keychain does.
class FlakyStore final : public RemoteSecretStore {
 public:
  // Public so that tests can plant and inspect items directly, past the failing read.
  RemoteMemoryStore inner;
  bool failTrustReads = false;
  // A failure differs from a successful answer holding nullopt, which says that there is no such
  // item. Only reads of "trust" fail; writes still go through, so a link that wrongly started a
  // new store would visibly overwrite the old one.
  Answer<std::optional<Bytes>> read(std::string_view account) override {
    if (failTrustReads && account == "trust") return Failure{RemoteStoreError(-25308)};
    return inner.read(account);
  }
  Answer<void> write(std::string_view account, std::span<const uint8_t> bytes) override {
    return inner.write(account, bytes);
  }
  Answer<void> remove(std::string_view account) override { return inner.remove(account); }
  Answer<std::vector<std::string>> accounts() override { return inner.accounts(); }
};

class LinkTrustStore : public ::testing::Test {
 protected:
  // Unlike LinkOffline, this fixture supplies a session with a valid user id, so the link gets as
  // far as loading its trust store. There is still no cloud.
  LinkTrustStore()
      : link_(RemoteLink::Dependencies{
            .defaults = defaults_,
            .secrets = store_,
            .readSession =
                [] {
                  return RemoteSessionRead{
                      std::make_shared<const Json>(Json{{"access_token", "eyJh.e30.x"},
                                                        {"user", {{"id", "5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50"}}}}),
                      false};
                },
            .cloud = [] { return std::shared_ptr<RemoteCloud>(); },
            .local = nullptr,
            .makeSocket = nullptr,
            .clock = clock_,
            .allowEnclave = false,
            .macName = [] { return std::string("Mac"); },
            .arrowColor = [] { return std::string("purple"); },
            .appVersion = "1.0",
            .timers = false,
            .callback = [](Task t) { t(); },
            .q = q_}) {
    // The switch is set in the defaults before any test calls start, so the link starts out
    // enabled.
    defaults_.set(RemoteWire::enabledKey, true);
  }
  void put(const std::string& text) { store_.inner.items["trust"] = Bytes(text.begin(), text.end()); }
  // A missing item reads as empty text, so comparing with text that is not empty also proves that
  // the item exists.
  std::string stored(const std::string& account) {
    auto it = store_.inner.items.find(account);
    return it == store_.inner.items.end() ? "" : std::string(it->second.begin(), it->second.end());
  }
  ManualClock clock_;
  ManualExecutor q_{clock_};
  MemoryUserDefaults defaults_;
  FlakyStore store_;
  RemoteLink link_;
};

TEST_F(LinkTrustStore, AReadErrorIsNeverTakenForAnEmptyStore) {
  const std::string mine = R"({"version":1,"ownerId":"5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50","devices":{},"ledger":{}})";
  put(mine);
  store_.failTrustReads = true;
  link_.start();
  clock_.advance(1);
  // Without a readable store there is no core. Had the error passed for an empty store, a new one
  // would have been saved over the item and the paired devices lost, which the next check rules
  // out.
  EXPECT_EQ(link_.core(), nullptr);
  EXPECT_EQ(stored("trust"), mine);
  // The next session read tries again and finds the store.
  store_.failTrustReads = false;
  clock_.advance(31);
  // The fixture has timers off, so the test drives the tick itself, and posts it so that it runs
  // on the link's own queue. The 31 seconds before it let the session read come due again.
  q_.post([&] { link_.tick(); });
  clock_.advance(1);
  ASSERT_NE(link_.core(), nullptr);
  EXPECT_EQ(link_.core()->store().ownerId, "5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50");
}

TEST_F(LinkTrustStore, AnUndecodableStoreIsKeptAsideUntilTheSignOutWipe) {
  // An earlier copy is not overwritten.
  const std::string earlier = "trust.unreadable-20240101T000000Z-00000000";
  store_.inner.items[earlier] = Bytes{'o', 'l', 'd'};
  put("{\"version\":1,\"devices\":[broken");
  test::LogCapture log;
  link_.start();
  clock_.advance(1);
  // Bytes that were read but cannot be decoded do not block the link, unlike a failed read: it
  // starts with an empty store once the old bytes are set aside.
  ASSERT_NE(link_.core(), nullptr);
  EXPECT_TRUE(link_.core()->store().devices.empty());
  EXPECT_EQ(stored(earlier), "old");
  std::vector<std::string> copies;
  for (const auto& [name, bytes] : store_.inner.items)
    if (name.starts_with("trust.unreadable-") && name != earlier) copies.push_back(name);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(stored(copies[0]), "{\"version\":1,\"devices\":[broken");
  EXPECT_TRUE(log.contains("Quorvel: the phone link's secret item trust could not be read (not JSON); it is kept as " +
                           copies[0]));
  // The "trust" item now holds a new store, recognised by the start of the session's user id.
  EXPECT_NE(stored("trust").find("5b0c3a55"), std::string::npos);
  // The sign-out wipe takes the copies with the account's other items.
  link_.accountWillSignOut();
  clock_.advance(1);
  const auto names = store_.inner.accounts();
  for (const auto& name : *names) EXPECT_FALSE(name.starts_with("trust.unreadable")) << name;
}

// Lists the link appends to used to be replaced whole when they could not be read.
TEST_F(LinkTrustStore, UnreadableVoidWindowsAreKeptBeforeANewListTakesTheirKey) {
  // The key is given a JSON array where the link expects data, so the value cannot be read as a
  // list of windows.
  defaults_.set(RemoteWire::voidKey, Json::array({"s3cret"}));
  test::LogCapture log;
  // Switching off opens a void window, which makes the link write to the key that holds the
  // unreadable value. The link was not started, so this is the only cause of the write.
  link_.setEnabled(false);
  q_.runUntilIdle();
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string prefix = "Quorvel: the setting qv.remote.void_windows could not be read (not data); it is kept as ";
  ASSERT_TRUE(log.lines()[0].starts_with(prefix)) << log.lines()[0];
  // What follows the prefix in the log line is the name of the new key. The old value sits there
  // in its original type, and the log gives only the reason and that name, not the value.
  EXPECT_EQ(defaults_.object(log.lines()[0].substr(prefix.size())), Json::array({"s3cret"}));
  auto windows = defaults_.data(RemoteWire::voidKey);
  ASSERT_TRUE(windows);
  // The key now holds data with exactly one window, the one opened by switching off.
  EXPECT_EQ(Json::parse(toString(*windows)).size(), 1u);
}

TEST(RemoteLinkAudit, AnUnreadableAuditListIsKeptAside) {
  // Two ways to be unreadable, each with its own logged reason: complete JSON whose entries do not
  // have the right form, and JSON that breaks off before its end.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"([{"at": "s3cret"}])", "not an audit list"},
      {R"([{"at": "s3cret")", "truncated JSON"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    ManualExecutor q{clock};
    MemoryUserDefaults defaults;
    RemoteMemoryStore secrets;
    defaults.setData(RemoteWire::auditKey, asBytes(c.text));
    // The capture begins before the link is built, so a line logged during construction is caught
    // as well.
    test::LogCapture log;
    RemoteLink link(RemoteLink::Dependencies{.defaults = defaults,
                                             .secrets = secrets,
                                             .readSession = nullptr,
                                             .cloud = nullptr,
                                             .local = nullptr,
                                             .makeSocket = nullptr,
                                             .clock = clock,
                                             .allowEnclave = false,
                                             .macName = nullptr,
                                             .arrowColor = nullptr,
                                             .appVersion = "1.0",
                                             .timers = false,
                                             .callback = nullptr,
                                             .q = q});
    EXPECT_TRUE(link.snapshot().audit.empty());
    // Nothing is appended in this test, so the key is left empty after the move, whereas the void
    // windows test finds a new list under its key.
    EXPECT_FALSE(defaults.exists(RemoteWire::auditKey));
    ASSERT_EQ(log.lines().size(), 1u) << c.text;
    const std::string prefix =
        "Quorvel: the setting qv.remote.audit could not be read (" + c.reason + "); it is kept as ";
    ASSERT_TRUE(log.lines()[0].starts_with(prefix)) << log.lines()[0];
    // The copy matches the original text exactly, even for the truncated case, so nothing was
    // parsed and written anew on the way.
    EXPECT_EQ(toString(defaults.data(log.lines()[0].substr(prefix.size())).value()), c.text);
  }
}

}  // namespace
}  // namespace qv
