// The phone link against the loopback relay and the independent phone
// (tests/phone/relay_phone.py): real HTTPS, a real realtime websocket and a real backend on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/remote/commands/remote_screen_media.h"
#include "native/remote/commands/screen_wire.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/support/remote_relay_harness.h"

namespace qv {

struct RemoteLinkTestAccess {
  static std::shared_ptr<RemoteCore> core(RemoteLink& link) { return link.core_; }
};

namespace {

const std::string& kApiKey = test::relayApiKey;
const std::string& kUser = test::relayUser;

using Child = test::LineChild;

class RelayFixture : public test::RelayLinkTest {
 protected:
  RelayFixture() {
    token_ = test::accessToken("7d2b1c9e-0000-4000-8000-000000000001", "a");
    storeSession(token_);
  }

  void startRelay() { RelayLinkTest::startRelay(token_); }

  void storeSession(const std::string& token) {
    std::lock_guard lock(mutex_);
    session_ = std::make_shared<const Json>(Json{{"access_token", token},
                                                 {"refresh_token", "refresh"},
                                                 {"user", {{"id", kUser}}},
                                                 {"expires_at", clock_.now() + 3600}});
  }

  void makeLink(double requestTimeout = 5) {
    TlsOptions tls{ca_.certPem()};
    link_ = std::make_unique<RemoteLink>(
        linkDependencies({.readSession =
                              [this] {
                                std::lock_guard lock(mutex_);
                                return RemoteSessionRead{session_, false};
                              },
                          .requestTimeout = requestTimeout,
                          .makeSocket = [tls](Executor& q) -> std::shared_ptr<RemoteSocket> {
                            return std::make_shared<RemoteRealtimeSocket>(q, tls, 0.4);
                          },
                          .macName = " Test \n Mac ",
                          .arrowColor = [] { return std::string("mint"); },
                          .appVersion = "2.4.1 (beta)"}));
    link_->onUnapprovedDevices = [this](const std::vector<RemoteDeviceInfo>& list) {
      std::lock_guard lock(mutex_);
      unapproved_.push_back(list);
    };
    link_->onStateChange = [this](const RemoteLinkSnapshot& s) {
      std::lock_guard lock(mutex_);
      states_.push_back(s.connection);
    };
  }

  // Ticks the link until `done` holds on its queue, waiting in real time for the network.
  bool tickUntil(const std::function<bool(RemoteLink&)>& done, double seconds = 15) {
    return tickLinkUntil([&] { return done(*link_); }, seconds);
  }

  void up() {
    link_->start();
    ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered() && l.socketJoined(); }));
    EXPECT_EQ(onQueue([&] { return link_->connectionState(); }), "online");
  }

  std::string macId() {
    return onQueue([&] { return *link_->core()->store().macId; });
  }

  // The independent phone, trusted by the Mac and known to the relay.
  std::unique_ptr<Child> pairPhone(std::vector<std::string> scopes = {"view", "chat"}) {
    const std::string phoneToken = test::accessToken("7d2b1c9e-0000-4000-8000-0000000000ff", "phone");
    control({{"op", "user"}, {"token", phoneToken}, {"user_id", kUser}});
    auto [ms, mx] = onQueue([&] { return std::pair(link_->core()->keys().ms(), link_->core()->keys().mx()); });
    auto phone = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", test::sourceFile("tests/phone/relay_phone.py"), base(), caFile(),
                                 kApiKey, phoneToken, macId(), ms, mx});
    auto identity = parseJson(phone->readLine());
    EXPECT_TRUE(identity.has_value());
    if (!identity) return phone;
    RemoteTrustedDevice device;
    device.deviceId = *jsonString(*identity, "device_id");
    device.name = "Test Phone";
    device.platform = "android";
    device.pairedVia = "scan";
    device.scopes = scopes;
    device.ds = *jsonString(*identity, "ds");
    device.dx = *jsonString(*identity, "dx");
    device.du = *jsonString(*identity, "du");
    auto th = hexDecode(*jsonString(*identity, "th"));
    device.th = base64UrlEncode(*th);
    device.pairingId = *jsonString(*identity, "pairing_id");
    device.pairedAt = static_cast<int64_t>(clock_.now());
    phoneId_ = device.deviceId;
    onQueue([&] {
      RemoteLinkTestAccess::core(*link_)->update([&](RemoteTrustStore& s) { s.devices[device.deviceId] = device; });
    });
    control({{"op", "add_device"},
             {"user_id", kUser},
             {"row", {{"device_id", device.deviceId}, {"name", "Test Phone"}, {"platform", "android"}}}});
    return phone;
  }

  // The relay's clock stands at the test's, so that its row times match the phone's.
  Json sendCommand(Child& phone, const std::string& text, const std::string& type = "chat.send", Json extra = {}) {
    control({{"op", "clock"}, {"at", clock_.now()}});
    Json request = {{"op", "send"},
                    {"type", type},
                    {"body", {{"text", text}}},
                    {"now", static_cast<int64_t>(clock_.now())},
                    {"lifetime", 3600}};
    if (extra.is_object()) request.update(extra);
    phone.writeLine(dumpJson(request));
    auto sent = parseJson(phone.readLine()).value_or(Json());
    EXPECT_EQ(jsonInt(sent, "status"), 200);
    return sent;
  }

  Json receive(Child& phone) {
    phone.writeLine(R"({"op":"receive","timeout":15})");
    return parseJson(phone.readLine()).value_or(Json());
  }

  size_t commandsRun(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& op : backendOps_) {
      if (jsonString(op, "op") == "command" && op.contains("body") && op["body"].value("text", "") == text) ++n;
    }
    return n;
  }

  // Every stored row acknowledged exactly once.
  void expectEveryRowAckedOnce() {
    // An acknowledgement follows its sealed reply's relay call: wait for them first.
    tickUntil([&](RemoteLink&) {
      Json state = control({{"op", "state"}});
      for (const auto& row : state["mail"])
        if (row["acks"].empty()) return false;
      return true;
    });
    auto state = control({{"op", "state"}});
    for (const auto& row : state["mail"]) EXPECT_EQ(row["acks"].size(), 1u) << row.dump();
  }

  // A command goes from the phone to the backend and its sealed answer back to the phone.
  void roundTrip(Child& phone, const std::string& text) {
    sendCommand(phone, text);
    ASSERT_TRUE(tickUntil([&](RemoteLink&) { return commandsRun(text) >= 1; })) << text;
    auto answer = receive(phone);
    ASSERT_EQ(jsonString(answer, "verdict"), "ok") << answer.dump();
    EXPECT_EQ(jsonString(answer, "cls"), "ack");
    const Json& plain = answer["plaintext"];
    EXPECT_EQ(plain["type"], "ack");
    EXPECT_EQ(plain["body"]["status"], "accepted");
    EXPECT_EQ(plain["body"]["result"]["answer"], "done");
    EXPECT_EQ(commandsRun(text), 1u);
  }

  std::string token_;
  std::string phoneId_;
  std::shared_ptr<const Json> session_;                    // under mutex_
  std::vector<std::vector<RemoteDeviceInfo>> unapproved_;  // under mutex_
  std::vector<std::string> states_;                        // under mutex_
};

TEST_F(RelayFixture, PhoneCommandRunsOnceAndTheSealedAnswerOpensOnThePhone) {
  startRelay();
  makeLink();
  up();
  // The first heartbeat goes out beside the connection, not before it.
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return !control({{"op", "state"}})["heartbeats"].empty(); }));
  auto state = control({{"op", "state"}});
  EXPECT_EQ(state["macs"][macId()]["name"], "Test Mac");
  EXPECT_EQ(state["heartbeats"][0], "online");
  auto phone = pairPhone();
  roundTrip(*phone, "hello from the phone");
  expectEveryRowAckedOnce();
  auto snap = link_->snapshot();
  ASSERT_EQ(snap.devices.size(), 1u);
  EXPECT_EQ(snap.devices[0].status, "active");
  EXPECT_EQ(snap.connection, "online");
  EXPECT_EQ(snap.macName, "Test Mac");
}

TEST_F(RelayFixture, RelayDownAtStartThenUp) {
  makeLink(2);
  link_->start();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.relayFailing(); }));
  EXPECT_EQ(onQueue([&] { return link_->connectionState(); }), "offline");
  EXPECT_EQ(onQueue([&] { return link_->registerError()->code(); }), "unavailable");
  startRelay();
  clock_.advance(15);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered() && l.socketJoined(); }));
  auto phone = pairPhone();
  roundTrip(*phone, "after the outage");
  expectEveryRowAckedOnce();
}

TEST_F(RelayFixture, FaultsOnTheWayStillRunEachCommandOnce) {
  startRelay();
  makeLink(1);
  up();
  auto phone = pairPhone();

  // The socket drops between the doorbell and the pull, and the first pull fails.
  control({{"op", "fault"}, {"name", "qv_remote_pull"}, {"status", 503}});
  control({{"op", "drop_sockets"}});
  sendCommand(*phone, "socket dropped");
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !l.socketJoined(); }));
  clock_.advance(16);
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) { return commandsRun("socket dropped") == 1 && l.socketJoined(); }));
  EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok");

  // A pull that times out and an acknowledgement that fails: the row comes back and is
  // acknowledged, but the command is not run again.
  control({{"op", "fault"}, {"name", "qv_remote_pull"}, {"status", 0}, {"delay", 2}});
  control({{"op", "fault"}, {"name", "qv_remote_ack"}, {"status", 500}});
  sendCommand(*phone, "slow relay");
  for (int i = 0; i < 4; ++i) {
    clock_.advance(61);
    tickUntil([&](RemoteLink& l) { return !l.syncing() && commandsRun("slow relay") == 1; }, 6);
  }
  clock_.advance(61);
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) {
    if (!l.syncing() && l.nextPoll() <= clock_.now()) l.tick();
    auto state = control({{"op", "state"}});
    for (const auto& row : state["mail"])
      if (row["acks"].empty()) return false;
    return true;
  }));
  EXPECT_EQ(commandsRun("slow relay"), 1u);
  EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok");
}

TEST_F(RelayFixture, RefusedJoinBacksOffAndUnansweredHeartbeatReconnects) {
  startRelay();
  makeLink();
  control({{"op", "refuse_join"}});
  link_->start();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered() && l.reconnectDelay() == 4; }));
  EXPECT_FALSE(onQueue([&] { return link_->socketJoined(); }));
  clock_.advance(2);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.socketJoined(); }));
  EXPECT_EQ(onQueue([&] { return link_->reconnectDelay(); }), 2);

  control({{"op", "silence_heartbeats"}});
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !l.socketJoined() && !l.connected(); }));
  control({{"op", "silence_heartbeats"}, {"on", false}});
  clock_.advance(2);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.socketJoined(); }));
  auto phone = pairPhone();
  roundTrip(*phone, "after the heartbeat");
}

TEST_F(RelayFixture, MalformedAndOversizeRowsAreAcknowledgedAndGoodOnesStillRun) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  const std::string mac = macId();
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"envelope", "not an envelope"}}}});
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"envelope", {{"v", 1}}}, {"created_at", 5}}}});
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"envelope", std::string(600000, 'x')}}}});
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"mailbox_id", 42}, {"envelope", nullptr}}}});
  roundTrip(*phone, "among bad rows");
  // The mailbox is acknowledged once the whole batch is handled, after the answers went out.
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    auto mail = control({{"op", "state"}})["mail"];
    return std::all_of(mail.begin(), mail.end(),
                       [](const Json& row) { return !row["mailbox_id"].is_string() || !row["acks"].empty(); });
  }));
  auto state = control({{"op", "state"}});
  size_t acked = 0;
  for (const auto& row : state["mail"]) {
    if (row["mailbox_id"].is_string()) {
      EXPECT_EQ(row["acks"].size(), 1u) << row.dump();
      ++acked;
    }
  }
  EXPECT_EQ(acked, 4u);
}

TEST_F(RelayFixture, ExpiredTokenIsReadAgainAndTheCallRetried) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  const std::string fresh = test::accessToken("7d2b1c9e-0000-4000-8000-000000000001", "b");
  control({{"op", "forget_token"}, {"token", token_}});
  control({{"op", "user"}, {"token", fresh}, {"user_id", kUser}});
  storeSession(fresh);
  sendCommand(*phone, "with a new token");
  clock_.advance(61);
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) { return l.session() && l.session()->token == fresh; }));
  clock_.advance(61);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return commandsRun("with a new token") == 1; }));
  EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok");
  EXPECT_TRUE(onQueue([&] { return link_->registered(); }));
  expectEveryRowAckedOnce();
}

TEST_F(RelayFixture, SleepClosesTheLinkAndWakeCatchesUp) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  link_->systemWillSleep();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !l.connected(); }));
  EXPECT_EQ(onQueue([&] { return link_->connectionState(); }), "offline");
  EXPECT_FALSE(onQueue([&] { return link_->ready(); }));
  sendCommand(*phone, "while asleep");
  clock_.advance(120);
  for (int i = 0; i < 5; ++i) onQueue([&] { link_->tick(); });
  EXPECT_EQ(commandsRun("while asleep"), 0u);
  link_->systemDidWake();
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) { return commandsRun("while asleep") == 1 && l.socketJoined(); }));
  EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok");
  Json heartbeats;
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    heartbeats = control({{"op", "state"}})["heartbeats"];
    return !heartbeats.empty() && heartbeats.back() == "online";
  }));
  EXPECT_NE(std::find(heartbeats.begin(), heartbeats.end(), "asleep"), heartbeats.end());
}

TEST_F(RelayFixture, RevocationsUnapprovedPhonesAndPause) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();

  // Paused: the command is refused with "paused" and never reaches the backend.
  link_->setPaused(true);
  EXPECT_TRUE(link_->snapshot().paused);
  sendCommand(*phone, "while paused");
  auto answer = receive(*phone);
  ASSERT_EQ(jsonString(answer, "verdict"), "ok") << answer.dump();
  EXPECT_EQ(answer["plaintext"]["body"]["status"], "rejected");
  EXPECT_EQ(answer["plaintext"]["body"]["reason"], "paused");
  EXPECT_EQ(commandsRun("while paused"), 0u);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return !backendOps("pause").empty(); }));
  ASSERT_EQ(backendOps("pause").size(), 1u);
  EXPECT_EQ(backendOps("pause")[0], (Json{{"op", "pause"}, {"paused", true}, {"arrow_color", "mint"}}));
  link_->setPaused(false);
  roundTrip(*phone, "resumed");

  // A command made while the link was off is refused when it arrives after the switch-on.
  link_->setEnabled(false);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !l.connected(); }));
  EXPECT_EQ(link_->snapshot().connection, "off");
  clock_.advance(1);
  sendCommand(*phone, "while off");
  clock_.advance(1);
  link_->setEnabled(true);
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) {
    if (!l.socketJoined()) return false;
    auto state = control({{"op", "state"}});
    for (const auto& row : state["mail"])
      if (row["acks"].empty()) return false;
    return true;
  }));
  answer = receive(*phone);
  EXPECT_EQ(answer["plaintext"]["body"]["reason"], "paused") << answer.dump();
  EXPECT_EQ(commandsRun("while off"), 0u);

  // A phone signed in to the account but not approved here is reported once.
  const std::string stranger = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  control({{"op", "add_device"}, {"user_id", kUser}, {"row", {{"device_id", stranger}, {"name", "Other"}}}});
  clock_.advance(61);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    std::lock_guard lock(mutex_);
    return !unapproved_.empty();
  }));
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(unapproved_.back().size(), 1u);
    EXPECT_EQ(unapproved_.back()[0].deviceId, stranger);
    EXPECT_EQ(unapproved_.back()[0].status, "not_approved");
  }
  auto snap = onQueue([&] { return link_->snapshot(); });
  EXPECT_EQ(snap.devices.size(), 2u);

  // The relay revokes the trusted phone: it leaves the trust store and the backend hears it.
  control({{"op", "revoke_device"}, {"device_id", phoneId_}});
  clock_.advance(61);
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) { return l.core()->store().devices.empty(); }));
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    auto device = backendOps("device");
    return !device.empty() && device.back()["status"] == "revoked";
  }));
  EXPECT_EQ(backendOps("device").back()["device_ids"], Json::array({phoneId_}));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(unapproved_.size(), 1u);
  }

  // The relay removes this Mac: the link switches itself off.
  control({{"op", "revoke_mac"}, {"mac_id", macId()}});
  clock_.advance(61);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return link_->snapshot().removed; }));
  snap = link_->snapshot();
  EXPECT_FALSE(snap.enabled);
  EXPECT_EQ(snap.connection, "off");
  EXPECT_EQ(defaults_.boolValue(RemoteWire::removedKey), true);
  EXPECT_TRUE(link_->voided(static_cast<int64_t>(clock_.now())));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(RelayFixture, RegistrationFailuresWaitTheirTime) {
  startRelay();
  makeLink();
  control(
      {{"op", "fault"}, {"name", "qv_remote_mac_register"}, {"status", 429}, {"body", {{"message", "rate_limited"}}}});
  link_->start();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registerError().has_value(); }));
  EXPECT_EQ(onQueue([&] { return *link_->registerError(); }), RemoteLinkError::rateLimited);
  EXPECT_FALSE(onQueue([&] { return link_->relayFailing(); }));
  clock_.advance(599);
  for (int i = 0; i < 3; ++i) onQueue([&] { link_->tick(); });
  auto calls = control({{"op", "state"}})["calls"];
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "qv_remote_mac_register"), 1);
  clock_.advance(1);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered(); }));
  EXPECT_FALSE(onQueue([&] { return link_->registerError().has_value(); }));
}

TEST_F(RelayFixture, SignOutTellsTheRelayAndWipesTheTrustStore) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  const std::string mac = macId();
  link_->accountWillSignOut();
  link_->stop();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.core() == nullptr && !l.session(); }));
  auto stored = secrets_.items.find("trust");
  ASSERT_NE(stored, secrets_.items.end());
  auto store = RemoteTrustStore::fromJson(*parseJson(std::string(stored->second.begin(), stored->second.end())));
  EXPECT_FALSE(store.ownerId);
  EXPECT_TRUE(store.devices.empty());
  // The relay hears both, each on its own request.
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    auto state = control({{"op", "state"}});
    const Json& heartbeats = state["heartbeats"];
    const Json& calls = state["calls"];
    return !heartbeats.empty() && heartbeats.back() == "signed_out" &&
           std::find(calls.begin(), calls.end(), "qv_remote_pair_cancel") != calls.end();
  }));
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return !backendOps("reset").empty(); }));
  EXPECT_EQ(link_->snapshot().connection, "off");
  EXPECT_TRUE(link_->snapshot().devices.empty());
  // A plain sign-out keeps the Mac's keys for the owner.
  EXPECT_NE(secrets_.items.find(RemoteKeyLoader::account(kUser)), secrets_.items.end());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The media host as the link drives it: what was asked, and the completions to answer.
class RelayMedia final : public RemoteScreenMedia {
 public:
  std::mutex mutex;
  std::vector<std::string> log;
  StartCompletion started;
  EventHandler handler;

  EventHandler onEvent() const override { return handler; }
  void setOnEvent(EventHandler h) override { handler = std::move(h); }
  ScreenPreflight preflight() override { return {true, true, true}; }
  void start(const ScreenMediaStart& s, StartCompletion c) override {
    std::lock_guard lock(mutex);
    log.push_back("start " + s.sessionId);
    started = std::move(c);
  }
  void answer(const std::string& id, const std::string&, AnswerCompletion c) override {
    {
      std::lock_guard lock(mutex);
      log.push_back("answer " + id);
    }
    c(true);
  }
  void restart(const std::string& id, StartCompletion) override {
    std::lock_guard lock(mutex);
    log.push_back("restart " + id);
  }
  void setControl(const std::string&, bool) override {}
  void stop(const std::string& id) override {
    std::lock_guard lock(mutex);
    log.push_back("stop " + id);
  }
};

TEST_F(RelayFixture, EachKindOfCommandIsAnsweredAndEachRefusalGetsItsReply) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone({"view", "chat", "approve", "screen_view"});
  auto body = [&](Child& p) {
    auto answer = receive(p);
    EXPECT_EQ(jsonString(answer, "verdict"), "ok") << answer.dump();
    return answer["plaintext"]["body"];
  };
  auto until = [&](const std::string& text) {
    EXPECT_TRUE(tickUntil([&](RemoteLink&) {
      auto state = control({{"op", "state"}});
      for (const auto& row : state["mail"])
        if (row["acks"].empty()) return false;
      return true;
    })) << text;
  };

  sendCommand(*phone, "sync", "state.sync", {{"lifetime", 60}});
  until("state.sync");
  auto ack = body(*phone);
  EXPECT_EQ(ack["status"], "accepted") << ack.dump();
  EXPECT_EQ(ack["type"], "state.sync");
  sendCommand(*phone, "yes", "approval.decide", {{"uv", true}, {"lifetime", 600}});
  until("approval.decide");
  EXPECT_EQ(body(*phone)["status"], "accepted");
  auto commands = backendOps("command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1]["step_up"], true);

  struct Case {
    std::string name;
    std::string type;
    Json extra;
    std::string status;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"resent", "approval.decide", {{"again", true}}, "duplicate", std::nullopt},
      {"out of scope", "routine.action", Json::object(), "rejected", "scope"},
      {"no step-up",
       "screen.start",
       {{"body", {{"session_id", "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f91"}, {"control", false}}}, {"lifetime", 60}},
       "rejected",
       "step_up_required"},
  };
  for (const auto& c : cases) {
    sendCommand(*phone, c.name, c.type, c.extra);
    until(c.name);
    ack = body(*phone);
    EXPECT_EQ(ack["status"], c.status) << c.name;
    EXPECT_EQ(ack.contains("reason") ? std::optional<std::string>(ack["reason"].get<std::string>()) : std::nullopt,
              c.reason)
        << c.name;
  }
  // Expired before the Mac saw it.
  link_->systemWillSleep();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !l.connected(); }));
  EXPECT_EQ(receive(*phone)["plaintext"]["type"], "evt.runtime") << "the phone hears the Mac go to sleep";
  sendCommand(*phone, "late", "chat.send", {{"lifetime", 60}});
  clock_.advance(120);
  link_->systemDidWake();
  until("late");
  ack = body(*phone);
  EXPECT_EQ(ack["status"], "expired");
  EXPECT_EQ(backendOps("command").size(), 2u);
  expectEveryRowAckedOnce();
}

TEST_F(RelayFixture, ADesktopSessionRunsBetweenThePhoneAndTheMediaHost) {
  startRelay();
  makeLink();
  auto media = std::make_shared<RelayMedia>();
  link_->setScreen(media);
  link_->setScreenEnabled(true);
  up();
  auto phone = pairPhone({"screen_view"});
  const std::string sid = "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f90";
  auto send = [&](const std::string& type, Json body, bool uv = false) {
    control({{"op", "clock"}, {"at", clock_.now()}});
    phone->writeLine(dumpJson(
        {{"op", "send"}, {"type", type}, {"body", body}, {"now", static_cast<int64_t>(clock_.now())}, {"uv", uv}}));
    EXPECT_EQ(jsonInt(parseJson(phone->readLine()).value_or(Json()), "status"), 200);
    for (int i = 0; i < 3; ++i) onQueue([&] { link_->tick(); });
    return receive(*phone)["plaintext"];
  };
  auto ack = send("screen.start", {{"session_id", sid}, {"control", false}}, true);
  EXPECT_EQ(ack["body"]["status"], "accepted") << ack.dump();
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    std::lock_guard lock(media->mutex);
    return media->started != nullptr;
  }));
  {
    std::lock_guard lock(media->mutex);
    media->started(ScreenOffer{"v=0 offer", {ScreenDisplay{1, "Main", Rect(0, 0, 1440, 900), 2, true}}, "1"});
  }
  auto offer = receive(*phone)["plaintext"];
  EXPECT_EQ(offer["type"], "evt.screen");
  EXPECT_EQ(offer["body"]["kind"], "offer");
  EXPECT_EQ(offer["body"]["sdp"], "v=0 offer");
  EXPECT_EQ(offer["body"]["ice_servers"], ScreenWire::stunFallback()) << "the relay has no TURN function here";
  ack = send("screen.answer", {{"session_id", sid}, {"gen", 0}, {"sdp", "v=0 answer"}});
  EXPECT_EQ(ack["body"]["result"], (Json{{"session_id", sid}, {"gen", 0}}));
  EXPECT_TRUE(link_->snapshot().screenSession);
  link_->stopScreen();
  auto ended = receive(*phone)["plaintext"];
  EXPECT_EQ(ended["body"], (Json{{"session_id", sid}, {"kind", "ended"}, {"reason", "stopped_on_mac"}}));
  std::lock_guard lock(media->mutex);
  EXPECT_EQ(media->log, (std::vector<std::string>{"start " + sid, "answer " + sid, "stop " + sid}));
  EXPECT_TRUE(backendOps("command").empty());
}

TEST_F(RelayFixture, BackendEventsReachThePhoneAndNewAlertsArePushed) {
  std::atomic<int> polls = 0;
  backend_.setHandler("/api/remote/state", [&](const test::RecordedRequest& r) {
    const int n = ++polls;
    Json reply = {{"cursor", "1.1." + std::to_string(n)},
                  {"events",
                   {{{"type", "evt.approval"},
                     {"body", {{"approval", {{"id", "A" + std::to_string(n)}, {"status", "pending"}}}}}}}}};
    if (r.target.find("since") == std::string::npos)
      reply["events"].push_back({{"type", "evt.snapshot"}, {"body", Json::object()}});
    return test::HttpReply{200, {{"Content-Type", "application/json"}}, dumpJson(reply)};
  });
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone({"view"});
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return polls >= 1; }));
  auto first = receive(*phone)["plaintext"];
  EXPECT_EQ(first["type"], "evt.approval");
  auto snapshot = receive(*phone)["plaintext"];
  EXPECT_EQ(snapshot["type"], "evt.snapshot");
  EXPECT_EQ(snapshot["body"]["you"]["scopes"], Json::array({"view"}));
  clock_.advance(3);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return polls >= 2 && !control({{"op", "state"}})["notices"].empty(); }));
  auto notices = control({{"op", "state"}})["notices"];
  ASSERT_EQ(notices.size(), 1u) << "the first poll asks for no push";
  EXPECT_EQ(notices[0]["p_kind"], "approval");
  EXPECT_EQ(notices[0]["p_mac_id"], macId());
}

}  // namespace
}  // namespace qv
