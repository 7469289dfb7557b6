// The phone link's command intake, sealed sends, event feed, push requests and desktop
// session, on a manual queue and clock, with an in-memory relay and backend, a recording
// media host and a phone made of test keys that seals its commands and opens the Mac's
// envelopes.
#include <gtest/gtest.h>

#include <deque>

#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/base/random.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_envelope.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"
#include "native/remote/share_commands/remote_screen_media.h"
#include "native/remote/share_commands/screen_wire.h"
#include "tests/support/manual_executor.h"
#include "tests/support/remote_link_test_access.h"
#include "tests/support/remote_memory_store.h"

namespace qv {

namespace link_commands_test {

using Access = RemoteLinkTestAccess;
const std::string kMac = "11111111-1111-4111-8111-111111111111";
const std::string kUser = "5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50";
const std::string kRemoteToken = "remote-token-0123456789abcdef0123";
const std::string kQvToken = "backend-token-0123456789abcdef0123";
const std::string kAccess = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.access-token-signature";

std::string relayTime(double t) {
  std::string iso = RemoteLink::iso(t);
  return iso.substr(0, 10) + " " + iso.substr(11, 8) + "+00";
}

class FakeCloud final : public RemoteCloud {
 public:
  struct Row {
    Json row;
    std::vector<std::string> acks;
  };
  std::vector<std::pair<std::string, Json>> calls;
  std::vector<Row> mail;
  std::vector<RemoteEnvelope> sent;
  std::map<std::string, RemoteCloudError> failing;

  std::optional<std::string> realtimeURL() const override { return std::nullopt; }
  void rpc(const std::string& name, const Json& params, const std::string&, Completion completion) override {
    calls.emplace_back(name, params);
    if (auto f = failing.find(name); f != failing.end()) return completion(Failure{f->second});
    Json reply = nullptr;
    if (name == "qv_remote_mac_register") {
      reply = {{"mac_id", kMac}, {"server_time", "2027-01-15 08:00:00+00"}};
    } else if (name == "qv_remote_revocations") {
      reply = {{"revoked", Json::array()}};
    } else if (name == "qv_remote_pull") {
      Json rows = Json::array();
      for (const auto& m : mail)
        if (m.acks.empty()) rows.push_back(m.row);
      reply = {{"mail", rows}, {"more", false}};
    } else if (name == "qv_remote_ack") {
      for (auto& m : mail) {
        for (const auto& id : params["p_mailbox_ids"])
          if (m.row["mailbox_id"] == id) m.acks.push_back(params["p_status"]);
      }
    } else if (name == "qv_remote_send") {
      sent.push_back(*RemoteEnvelope::read(params["p_envelope"]));
    }
    completion(std::make_shared<const Json>(reply));
  }
  size_t count(const std::string& name) const {
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == name; });
  }
};

class FakeLocal final : public RemoteLocal {
 public:
  struct Request {
    std::string path;
    std::optional<Json> body;
    double timeout;
  };
  std::vector<Request> requests;
  std::function<std::pair<int, Json>(const Request&)> answer;

  void request(const std::string& path, const std::optional<Json>& body, double timeout,
               Completion completion) override {
    requests.push_back({path, body, timeout});
    auto [status, json] = answer ? answer(requests.back()) : std::pair<int, Json>{200, Json::object()};
    if (status == 0) return completion(Failure{std::string("no answer")});  // the backend unreachable
    completion(RemoteLocalReply{status, json.is_object() ? std::make_shared<const Json>(json) : nullptr});
  }
  std::vector<Json> ops(const std::string& op) const {
    std::vector<Json> out;
    for (const auto& r : requests)
      if (r.body && r.body->value("op", "") == op) out.push_back(*r.body);
    return out;
  }
};

class RecordingMedia final : public RemoteScreenMedia {
 public:
  ScreenPreflight ready{true, true, true};
  bool answerApplies = true;
  std::vector<std::string> log;
  std::vector<ScreenMediaStart> starts;
  StartCompletion started;
  StartCompletion restarted;
  EventHandler handler;

  EventHandler onEvent() const override { return handler; }
  void setOnEvent(EventHandler h) override { handler = std::move(h); }
  ScreenPreflight preflight() override { return ready; }
  void start(const ScreenMediaStart& s, StartCompletion c) override {
    log.push_back("start " + s.sessionId);
    starts.push_back(s);
    started = std::move(c);
  }
  void answer(const std::string& id, const std::string&, AnswerCompletion c) override {
    log.push_back("answer " + id);
    c(answerApplies ? Answered{} : Answered{Failure{ScreenMediaError{"webrtc"}}});
  }
  void restart(const std::string& id, StartCompletion c) override {
    log.push_back("restart " + id);
    restarted = std::move(c);
  }
  void setControl(const std::string& id, bool on) override { log.push_back("control " + id + (on ? " on" : " off")); }
  void stop(const std::string& id) override { log.push_back("stop " + id); }
};

ScreenOffer offer(const std::string& sdp = "v=0 offer") {
  return ScreenOffer{sdp, {ScreenDisplay{7, "Built-in", Rect(0, 0, 1512, 982), 2, true}}, "7"};
}

// A paired phone: its keys, and the two message keys it shares with the Mac.
struct Phone {
  std::string id;
  RemoteP256PrivateKey ds = RemoteP256PrivateKey::generate(), dx = RemoteP256PrivateKey::generate(),
                       du = RemoteP256PrivateKey::generate();
  Bytes th = randomBytes(32);
  int64_t seq = 0;
  size_t read = 0;

  RemoteTrustedDevice device(std::vector<std::string> scopes, int64_t pairedAt) const {
    RemoteTrustedDevice d;
    d.deviceId = id;
    d.name = "Phone " + id.substr(0, 4);
    d.platform = "ios";
    d.pairedVia = "scan";
    d.scopes = std::move(scopes);
    d.ds = base64UrlEncode(ds.publicKey().x963());
    d.dx = base64UrlEncode(dx.publicKey().x963());
    d.du = base64UrlEncode(du.publicKey().x963());
    d.th = base64UrlEncode(th);
    d.pairingId = RemoteCrypto::newID();
    d.pairedAt = pairedAt;
    return d;
  }
  Bytes key(const RemoteCore& core, const char* dir) const {
    return RemoteCrypto::directionKey(dx.sharedSecret(core.keys().agreePublic()), th, dir);
  }
  RemoteEnvelope command(const RemoteCore& core, const std::string& type, const Json& body, double now,
                         bool stepUp = false, bool forged = false, int64_t lifetime = 60) {
    RemoteSigner uv;
    if (stepUp) uv = [this](std::span<const uint8_t> d) { return du.sign(d); };
    const auto ts = static_cast<int64_t>(now);
    RemoteP256PrivateKey other = RemoteP256PrivateKey::generate();
    const RemoteP256PrivateKey& signer = forged ? other : ds;
    return *RemoteCrypto::makeEnvelope(
        kMac, id, "d2m", "cmd", RemoteCrypto::newID(), ++seq, ts, ts + lifetime, RemoteAesGcmKey(key(core, "d2m")),
        std::nullopt, *RemoteCrypto::plaintext(type, body),
        [&signer](std::span<const uint8_t> d) { return signer.sign(d); }, uv);
  }
};

class LinkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults_.set(RemoteWire::enabledKey, true);
    defaults_.set(ScreenWire::enabledKey, true);
    RemoteLocalConfig::configure(4174, kRemoteToken, kQvToken);
    RemoteLink::Dependencies deps{.defaults = defaults_,
                                  .secrets = secrets_,
                                  .readSession =
                                      [this] {
                                        return RemoteSessionRead{
                                            std::make_shared<const Json>(Json{{"access_token", kAccess},
                                                                              {"refresh_token", refresh_},
                                                                              {"user", {{"id", kUser}}},
                                                                              {"expires_at", clock_.now() + 86400}}),
                                            false};
                                      },
                                  .cloud = [this] { return cloud_; },
                                  .local = local_,
                                  .makeSocket = nullptr,
                                  .clock = clock_,
                                  .allowEnclave = false,
                                  .macName = [] { return std::string("Desk Mac"); },
                                  .arrowColor = [] { return std::string("mint"); },
                                  .appVersion = "2.4.1",
                                  .timers = false,
                                  .callback = [](Task t) { t(); },
                                  .q = q_};
    link_ = std::make_unique<RemoteLink>(std::move(deps));
    link_->onRemoteCommand = [this](const std::string& text) { toasts_.push_back(text); };
    link_->setScreen(media_);
    link_->screenTurn = [](const std::string&, std::function<void(std::vector<Json>)> done) {
      done({Json{{"urls", "turn:turn.example.net:3478"}, {"username", "u"}, {"credential", "c"}}});
    };
    link_->start();
    for (int i = 0; i < 3; ++i) tick();
    ASSERT_TRUE(link_->ready());
    ASSERT_TRUE(RemoteLinkTestAccess::connected(*link_));
  }
  void TearDown() override { RemoteLocalConfig::configure(0, "", ""); }

  void tick() {
    link_->tick();
    q_.runUntilIdle();
  }
  RemoteCore& core() { return *Access::core(*link_); }

  Phone& pair(std::vector<std::string> scopes = {"view", "chat", "approve", "screen_view", "screen_control"},
              bool pending = false) {
    phones_.push_back(std::make_unique<Phone>());
    Phone& p = *phones_.back();
    p.id = RemoteCrypto::newID();
    auto d = p.device(std::move(scopes), static_cast<int64_t>(clock_.now()) + static_cast<int64_t>(phones_.size()));
    if (pending) d.pendingUntil = static_cast<int64_t>(clock_.now()) + 600;
    EXPECT_TRUE(core().update([&](RemoteTrustStore& s) { s.devices[d.deviceId] = d; }));
    return p;
  }

  // Puts rows in the mailbox and lets the link pull and handle them.
  std::vector<std::string> pump(std::vector<RemoteEnvelope> envelopes, std::optional<double> createdAt = {}) {
    std::vector<std::string> ids;
    for (const auto& e : envelopes) {
      ids.push_back(RemoteCrypto::newID());
      cloud_->mail.push_back(
          {{{"mailbox_id", ids.back()}, {"envelope", e.json()}, {"created_at", relayTime(createdAt.value_or(e.ts))}},
           {}});
    }
    link_->sync(false, nullptr);
    q_.runUntilIdle();
    return ids;
  }
  std::vector<std::string> acks(const std::string& mailboxId) {
    for (const auto& m : cloud_->mail)
      if (m.row["mailbox_id"] == mailboxId) return m.acks;
    return {};
  }

  // The plaintexts of the Mac's envelopes for `phone` since the last look, opened as the
  // phone opens them.
  std::vector<Json> received(Phone& phone) {
    std::vector<Json> out;
    size_t seen = 0;
    for (const auto& e : cloud_->sent) {
      if (e.dev != phone.id) continue;
      if (seen++ < phone.read) continue;
      Bytes plain = *RemoteCrypto::openEnvelope(RemoteAesGcmKey(phone.key(core(), "m2d")), e);
      Json opened = *parseJson(std::string(plain.begin(), plain.end()));
      opened["cls"] = e.cls;
      out.push_back(opened);
    }
    phone.read = seen;
    return out;
  }
  Json ackOf(Phone& phone) {
    auto list = received(phone);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? Json() : list.back()["body"];
  }

  ManualClock clock_{1'800'000'000.0};
  ManualExecutor q_{clock_};
  MemoryUserDefaults defaults_;
  RemoteMemoryStore secrets_;
  std::string refresh_ = "refresh-token-0123456789abcdef";
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeLocal> local_ = std::make_shared<FakeLocal>();
  std::shared_ptr<RecordingMedia> media_ = std::make_shared<RecordingMedia>();
  std::vector<std::unique_ptr<Phone>> phones_;
  std::vector<std::string> toasts_;
  std::unique_ptr<RemoteLink> link_;
};

// ---- intake ----

TEST_F(LinkCommands, DeliveredCommandsAreAnsweredFromTheBackendsAnswer) {
  Phone& phone = pair();
  std::map<std::string, std::pair<int, Json>> answers;
  local_->answer = [&](const FakeLocal::Request& r) -> std::pair<int, Json> {
    if (r.body && r.body->value("op", "") == "command") return answers.at((*r.body)["body"].value("case", "sync"));
    return {200, Json::object()};
  };
  struct Case {
    std::string name;
    std::pair<int, Json> backend;
    Json ack;  // the acknowledgement's members besides "id" and "type"
    std::vector<std::string> toasts;
  };
  const std::string longText(500, 'm');
  const std::vector<Case> cases = {
      {"accepted",
       {200, {{"status", "accepted"}, {"result", {{"n", 1}}}, {"toast", " \n Sent hi \t"}}},
       {{"status", "accepted"}, {"result", {{"n", 1}}}},
       {"Sent hi"}},
      {"other id",
       {200, {{"status", "accepted"}, {"id", "someone-else"}}},
       {{"status", "rejected"}, {"reason", "invalid"}},
       {}},
      {"odd reason",
       {200, {{"status", "rejected"}, {"reason", "weird"}, {"message", longText}, {"toast", "not shown"}}},
       {{"status", "rejected"}, {"reason", "invalid"}, {"message", longText.substr(0, 300)}},
       {}},
      {"null result",
       {200, {{"status", "accepted"}, {"result", nullptr}, {"toast", "   "}}},
       {{"status", "accepted"}},
       {}},
      {"no status", {200, {{"ok", true}}}, {{"status", "rejected"}, {"reason", "invalid"}}, {}},
      {"bad request", {400, {{"error", "bad"}}}, {{"status", "rejected"}, {"reason", "invalid"}}, {}},
      {"long toast",
       {200, {{"status", "accepted"}, {"toast", std::string(200, 't')}}},
       {{"status", "accepted"}},
       {std::string(120, 't')}},
  };
  for (const auto& c : cases) {
    answers[c.name] = c.backend;
    toasts_.clear();
    auto e = phone.command(core(), "chat.send", {{"case", c.name}}, clock_.now());
    auto rows = pump({e});
    Json expected = c.ack;
    expected["id"] = e.id;
    expected["type"] = "chat.send";
    EXPECT_EQ(ackOf(phone), expected) << c.name;
    EXPECT_EQ(acks(rows[0]), std::vector<std::string>{"received"}) << c.name;
    EXPECT_EQ(toasts_, c.toasts) << c.name;
  }

  // What the backend is given, and the state snapshot with the sharing switch added.
  answers["sync"] = {200, {{"status", "accepted"}, {"result", {{"snapshot", {{"agents", 2}}}}}}};
  auto e = phone.command(core(), "state.sync", Json::object(), clock_.now());
  pump({e}, clock_.now() - 3);
  const auto& request = local_->requests.back();
  EXPECT_EQ(request.path, "/api/remote");
  EXPECT_EQ(request.timeout, 30);
  EXPECT_EQ(*request.body, (Json{{"op", "command"},
                                 {"arrow_color", "mint"},
                                 {"device_id", phone.id},
                                 {"envelope_id", e.id},
                                 {"type", "state.sync"},
                                 {"body", Json::object()},
                                 {"step_up", false},
                                 {"relay_created_at", e.ts - 3},
                                 {"ts", e.ts},
                                 {"exp", e.exp}}));
  EXPECT_EQ(ackOf(phone)["result"], (Json{{"snapshot", {{"agents", 2}, {"screen_enabled", true}}}}));
  EXPECT_EQ(RemoteLinkTestAccess::nextEventPoll(*link_), RemoteLink::distantPast);

  answers["approve"] = {200, {{"status", "accepted"}}};
  pump({phone.command(core(), "approval.decide", {{"case", "approve"}}, clock_.now(), true)});
  EXPECT_EQ(local_->requests.back().timeout, 150);
  EXPECT_EQ((*local_->requests.back().body)["step_up"], true);
}

TEST_F(LinkCommands, AnUnreachableBackendLeavesTheRowForTheNextPull) {
  Phone& phone = pair();
  int status = 500;
  local_->answer = [&](const FakeLocal::Request&) { return std::pair<int, Json>{status, {{"status", "accepted"}}}; };
  auto e = phone.command(core(), "chat.send", {{"text", "hi"}}, clock_.now());
  auto rows = pump({e, phone.command(core(), "chat.send", {{"text", "second"}}, clock_.now())});
  EXPECT_TRUE(received(phone).empty());
  EXPECT_TRUE(acks(rows[0]).empty());
  EXPECT_EQ(local_->ops("command").size(), 1u) << "the batch stops at the failed row";
  status = 0;
  link_->sync(false, nullptr);
  q_.runUntilIdle();
  EXPECT_TRUE(acks(rows[0]).empty());
  status = 200;
  link_->sync(false, nullptr);
  q_.runUntilIdle();
  EXPECT_EQ(acks(rows[0]), std::vector<std::string>{"received"});
  EXPECT_EQ(acks(rows[1]), std::vector<std::string>{"received"});
  auto answers = received(phone);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["body"]["id"], e.id);
  EXPECT_EQ(answers[0]["body"]["status"], "accepted");
}

TEST_F(LinkCommands, RefusalsAreAnsweredOnlyToPhonesThatSignedThem) {
  Phone& phone = pair();
  local_->answer = [](const FakeLocal::Request&) { return std::pair<int, Json>{200, {{"status", "accepted"}}}; };
  Phone stranger;
  stranger.id = RemoteCrypto::newID();
  auto rows = pump({stranger.command(core(), "chat.send", {{"text", "x"}}, clock_.now()),
                    phone.command(core(), "chat.send", {{"text", "forged"}}, clock_.now(), false, true)});
  EXPECT_EQ(acks(rows[0]), std::vector<std::string>{"unknown_device"});
  EXPECT_EQ(acks(rows[1]), std::vector<std::string>{"received"});
  EXPECT_TRUE(received(phone).empty()) << "a forged envelope is never answered";
  EXPECT_TRUE(Access::audit(*link_).empty());

  // Paused: refused, audited and spent, so the same envelope later is a duplicate.
  link_->setPaused(true);
  q_.runUntilIdle();
  auto paused = phone.command(core(), "chat.send", {{"text", "while paused"}}, clock_.now(), false, false, 3600);
  pump({paused});
  EXPECT_EQ(ackOf(phone),
            (Json{{"id", paused.id}, {"type", "chat.send"}, {"status", "rejected"}, {"reason", "paused"}}));
  ASSERT_EQ(Access::audit(*link_).size(), 1u);
  EXPECT_EQ(Access::audit(*link_)[0].summary, "Refused: paused");
  link_->setPaused(false);
  q_.runUntilIdle();
  pump({paused});
  EXPECT_EQ(ackOf(phone), (Json{{"id", paused.id}, {"type", "chat.send"}, {"status", "duplicate"}}));
  EXPECT_EQ(Access::audit(*link_).size(), 1u) << "duplicates are not audited";
  EXPECT_TRUE(local_->ops("command").empty());

  // A void window covers its start and not its end.
  const double start = clock_.now() - 100;
  std::string windows = dumpJson(Json::array({{{"start", start}, {"end", start + 50}}}));
  defaults_.setData(RemoteWire::voidKey, std::span(reinterpret_cast<const uint8_t*>(windows.data()), windows.size()));
  pump({phone.command(core(), "chat.send", {{"text", "at start"}}, start, false, false, 3600)}, start);
  EXPECT_EQ(ackOf(phone)["reason"], "paused");
  pump({phone.command(core(), "chat.send", {{"text", "at end"}}, start + 50, false, false, 3600)}, start + 50);
  EXPECT_EQ(ackOf(phone)["status"], "accepted");

  // A flood of refusals from one phone is answered only so far; every row is still taken.
  std::vector<RemoteEnvelope> flood(40, paused);
  rows = pump(flood);
  EXPECT_EQ(received(phone).size(), 27u) << "30 refusals a minute, three of them already used";
  for (const auto& id : rows) EXPECT_EQ(acks(id), std::vector<std::string>{"received"});
  clock_.advance(60);
  pump({paused});
  EXPECT_EQ(ackOf(phone)["status"], "duplicate");

  // Desktop-sharing refusals count against the same limit.
  clock_.advance(60);
  link_->setScreenEnabled(false);
  q_.runUntilIdle();
  std::vector<RemoteEnvelope> keepalives;
  for (int i = 0; i < 40; ++i)
    keepalives.push_back(
        phone.command(core(), "screen.keepalive", {{"session_id", RemoteCrypto::newID()}}, clock_.now()));
  rows = pump(keepalives);
  auto refusals = received(phone);
  ASSERT_EQ(refusals.size(), 30u);
  EXPECT_EQ(refusals[0]["body"]["reason"], "scope");
  for (const auto& id : rows) EXPECT_EQ(acks(id), std::vector<std::string>{"received"});
}

TEST_F(LinkCommands, APhoneTheBackendLostIsMirroredOnceAndARevokedOneIsDropped) {
  Phone& phone = pair();
  std::deque<Json> answers;
  local_->answer = [&](const FakeLocal::Request& r) -> std::pair<int, Json> {
    if (r.body->value("op", "") == "device") return {200, Json::object()};
    Json a = answers.front();
    answers.pop_front();
    return {200, a};
  };
  const Json lost = {{"status", "rejected"}, {"reason", "unknown_device"}};
  answers = {lost, {{"status", "accepted"}}};
  pump({phone.command(core(), "chat.send", {{"text", "a"}}, clock_.now())});
  EXPECT_EQ(ackOf(phone)["status"], "accepted");
  ASSERT_EQ(local_->ops("device").size(), 1u);
  EXPECT_EQ(local_->ops("device")[0]["device_id"], phone.id);
  EXPECT_EQ(local_->ops("device")[0]["status"], "active");

  answers = {lost, lost};
  pump({phone.command(core(), "chat.send", {{"text", "b"}}, clock_.now())});
  EXPECT_EQ(ackOf(phone)["status"], "rejected");
  EXPECT_EQ(local_->ops("command").size(), 4u) << "one retry per command";

  answers = {{{"status", "rejected"}, {"reason", "revoked"}}};
  auto rows = pump({phone.command(core(), "chat.send", {{"text", "c"}}, clock_.now())});
  EXPECT_FALSE(core().store().devices.count(phone.id));
  EXPECT_TRUE(received(phone).empty());
  EXPECT_EQ(acks(rows[0]), std::vector<std::string>{"received"});
}

// ---- sealed sends ----

TEST_F(LinkCommands, TheSendGateLimitsEventsAndNeverLetsASecretOrTooMuchLeave) {
  Phone& phone = pair();
  Phone& pending = pair({"view"}, true);
  int done = 0;
  auto count = [&] { ++done; };
  auto send = [&](Phone& p, const std::string& cls, const Json& body, std::optional<Json> oversize = {},
                  std::optional<Json> leaked = {}) {
    Access::send(*link_, p.id, cls, body, oversize, leaked, count);
    q_.runUntilIdle();
  };
  Access::send(*link_, RemoteCrypto::newID(), "ack", {{"a", 1}}, {}, {}, count);
  send(pending, "evt", {{"e", 1}});
  send(pending, "ack", {{"a", 1}});
  EXPECT_EQ(done, 3);
  EXPECT_EQ(received(pending).size(), 1u) << "a phone still being paired hears acknowledgements only";

  for (int i = 0; i < 110; ++i) send(phone, "evt", {{"i", i}});
  send(phone, "evt", {{"i", 110}});
  send(phone, "ack", {{"a", 1}});
  auto got = received(phone);
  ASSERT_EQ(got.size(), 111u);
  EXPECT_EQ(got.back()["cls"], "ack");
  clock_.advance(60);
  send(phone, "evt", {{"after", true}});
  EXPECT_EQ(received(phone).size(), 1u);

  // Exactly 380,000 plaintext bytes go; one more does not.
  const size_t base = RemoteCrypto::plaintext("evt.message", {{"s", ""}})->size();
  send(phone, "evt", {{"s", std::string(380'000 - base, 'a')}});
  send(phone, "evt", {{"s", std::string(380'001 - base, 'a')}});
  EXPECT_EQ(received(phone).size(), 1u);

  // Too large: the stand-by body; a secret inside: the fallback body; nothing can go: held back.
  send(phone, "ack", {{"r", std::string(400'000, 'x')}}, Json{{"result", {{"truncated", true}}}}, Json{{"f", 1}});
  send(phone, "ack", {{"r", "note " + kQvToken}}, Json{{"o", 1}}, Json{{"fallback", true}});
  send(phone, "evt", {{"r", "t=" + kAccess}});
  send(phone, "evt", {{"r", refresh_}});
  got = received(phone);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["body"], (Json{{"result", {{"truncated", true}}}}));
  EXPECT_EQ(got[1]["body"], (Json{{"fallback", true}}));
  EXPECT_EQ(done, 3 + 113 + 2 + 4);

  // A failed relay call still counts and still completes.
  cloud_->failing["qv_remote_send"] = RemoteCloudError{500, "error"};
  send(phone, "evt", {{"x", 1}});
  EXPECT_EQ(done, 3 + 113 + 2 + 5);
}

// ---- backend events and push requests ----

TEST_F(LinkCommands, EventsReachViewersInPairingOrderAndPushesFollowNewOnes) {
  Phone& first = pair({"view", "chat"});
  Phone& second = pair({"view"});
  Phone& chatOnly = pair({"chat"});
  Phone& pending = pair({"view"}, true);
  Json reply;
  int status = 200;
  local_->answer = [&](const FakeLocal::Request& r) -> std::pair<int, Json> {
    if (r.body) return {200, Json::object()};
    return {status, reply};
  };
  const Json run = {{"type", "evt.run"},
                    {"body",
                     {{"runs",
                       {{{"origin", "remote"}, {"id", "r1"}, {"status", "completed"}},
                        {{"origin", "mac"}, {"id", "r2"}, {"status", "failed"}}}}}}};
  reply = {{"cursor", "12.34.56"},
           {"events",
            {{{"type", "evt.snapshot"}, {"body", {{"paused", "yes"}, {"you", 1}, {"agents", 3}}}},
             {{"type", "evt.notice"}, {"body", {{"kind", "integration-connected"}}}},
             {{"type", "evt.notice"}, {"body", {{"kind", "other"}}}},
             {{"type", "evt.screen"}, {"body", {{"kind", "offer"}}}},
             7,
             run}}};
  tick();
  // The poll went out this tick (the trusted phones' records may follow it).
  ASSERT_TRUE(std::any_of(local_->requests.begin(), local_->requests.end(),
                          [](const auto& r) { return r.path == "/api/remote/state"; }));
  EXPECT_EQ(RemoteLinkTestAccess::eventCursor(*link_), "12.34.56");
  EXPECT_EQ(RemoteLinkTestAccess::nextEventPoll(*link_), clock_.now() + 3);
  EXPECT_EQ(cloud_->count("qv_remote_notify"), 0u) << "the first poll asks for no pushes";
  std::vector<std::string> order;
  for (const auto& e : cloud_->sent) order.push_back(e.dev);
  EXPECT_EQ(order, (std::vector<std::string>{first.id, first.id, first.id, second.id, second.id, second.id}));
  auto got = received(second);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["body"], (Json{{"agents", 3},
                                  {"paused", false},
                                  {"arrow_color", "mint"},
                                  {"you", {{"device_id", second.id}, {"scopes", {"view"}}}},
                                  {"mac", {{"mac_id", kMac}, {"name", "Desk Mac"}, {"app_version", "2.4.1"}}},
                                  {"screen_enabled", true}}));
  EXPECT_EQ(got[1]["body"], (Json{{"kind", "integration-connected"}, {"name", "App"}}));
  EXPECT_EQ(got[2]["type"], "evt.run");
  EXPECT_TRUE(received(chatOnly).empty());
  EXPECT_TRUE(received(pending).empty());

  // The next poll carries the cursor and asks for one push per new alert.
  reply = {{"cursor", "12.34"}, {"events", {run, run}}};
  clock_.advance(3);
  tick();
  EXPECT_EQ(local_->requests.back().path, "/api/remote/state?since=12.34.56");
  EXPECT_EQ(RemoteLinkTestAccess::eventCursor(*link_), "12.34.56") << "a malformed cursor is ignored";
  ASSERT_EQ(cloud_->count("qv_remote_notify"), 1u);
  EXPECT_EQ(cloud_->calls.back().second, (Json{{"p_mac_id", kMac}, {"p_kind", "run_finished"}}));

  // Failures: an error member keeps the cursor, 400 clears it; both wait 15 s.
  reply = {{"error", "busy"}, {"cursor", "1.2.3"}};
  clock_.advance(3);
  tick();
  EXPECT_EQ(RemoteLinkTestAccess::eventCursor(*link_), "12.34.56");
  EXPECT_EQ(RemoteLinkTestAccess::nextEventPoll(*link_), clock_.now() + 15);
  status = 400;
  clock_.advance(15);
  tick();
  EXPECT_FALSE(RemoteLinkTestAccess::eventCursor(*link_));

  // Without a phone that may view events nothing is asked.
  ASSERT_TRUE(core().applyRevocations({first.id, second.id}));
  const size_t asked = local_->requests.size();
  clock_.advance(60);
  tick();
  EXPECT_EQ(local_->requests.size(), asked);
}

TEST_F(LinkCommands, TheBackendsStateIsReconciledWithTheMacs) {
  Phone& kept = pair({"view"});
  Phone& unlisted = pair({"chat"});
  Phone& dropped = pair({"view"});
  const std::string stranger = RemoteCrypto::newID();
  local_->answer = [&](const FakeLocal::Request& r) -> std::pair<int, Json> {
    if (r.body) return {200, Json::object()};
    return {
        200,
        {{"paused", true},
         {"audit", {{{"at", "2027-01-15T08:00:00Z"}, {"device_name", "Phone"}, {"command", "chat.send"}}, {{"x", 1}}}},
         {"devices",
          {{{"device_id", kept.id}, {"status", "active"}},
           {{"device_id", dropped.id}, {"status", "revoked"}},
           {{"device_id", stranger}, {"status", "active"}},
           {{"status", "active"}}}}}};
  };
  tick();
  EXPECT_EQ(local_->ops("pause"),
            std::vector<Json>{(Json{{"op", "pause"}, {"paused", false}, {"arrow_color", "mint"}})});
  EXPECT_FALSE(link_->paused());
  EXPECT_FALSE(core().store().devices.count(dropped.id));
  auto devices = local_->ops("device");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["device_ids"], Json::array({stranger}));
  EXPECT_EQ(devices[1]["device_id"], unlisted.id);
  auto audit = link_->snapshot().audit;
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(), [](const auto& a) { return a.command == "chat.send"; }));
}

TEST_F(LinkCommands, PushesAreAskedOncePerAlert) {
  auto approval = [](const std::string& id, const std::string& status) {
    return Json{{"type", "evt.approval"}, {"body", {{"approval", {{"id", id}, {"status", status}}}}}};
  };
  auto run = [](const std::string& id, const std::string& status) {
    return Json{{"type", "evt.run"}, {"body", {{"runs", {{{"origin", "remote"}, {"id", id}, {"status", status}}}}}}};
  };
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& [name, params] : cloud_->calls)
      if (name == "qv_remote_notify") out.push_back(params["p_kind"]);
    return out;
  };
  for (const auto& e : {approval("A42", "pending"), approval("A42", "pending"), approval("A43", "decided"),
                        run("r", "awaiting_permission"), run("r", "completed"), run("s", "failed"),
                        run("s", "interrupted"), run("t", "queued")})
    Access::push(*link_, e);
  q_.runUntilIdle();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"approval", "needs_you", "run_finished", "run_failed", "run_failed"}));

  // 501 keys forget the oldest 100: the first alert may be asked again.
  for (int i = 0; i < 496; ++i) Access::push(*link_, approval(std::to_string(i).insert(0, 1, 'k'), "pending"));
  Access::push(*link_, approval("A42", "pending"));
  q_.runUntilIdle();
  EXPECT_EQ(kinds().size(), 5u + 496u + 1u);
}

TEST(RemoteLinkEvents, Lifetimes) {
  const int64_t now = 1'800'000'000;
  auto approval = [&](Json expires, const char* status = "pending") {
    return Json{{"approval", {{"status", status}, {"expires_at", expires}}}};
  };
  struct Case {
    std::string type;
    Json body;
    int64_t lifetime;
  };
  const std::vector<Case> cases = {
      {"evt.snapshot", Json::object(), 600},
      {"evt.runtime", Json::object(), 600},
      {"evt.screen", Json::object(), 60},
      {"evt.run", Json::object(), 3600},
      {"evt.approval", approval(now + 10), 60},
      {"evt.approval", approval(now + 300.9), 300},
      {"evt.approval", approval(now + 3600), 1800},
      {"evt.approval", approval(now - 5), 60},
      {"evt.approval", approval(now + 300, "approved"), 3600},
      {"evt.approval", approval("soon"), 3600},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteLink::eventLifetime(c.type, c.body, now), c.lifetime) << c.body;
}

// ---- desktop session ----

TEST_F(LinkCommands, ADesktopSessionRunsFromStartToStopThroughTheMediaHost) {
  Phone& phone = pair();
  const std::string sid = "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f60";
  auto command = [&](const std::string& type, const Json& body, bool stepUp = false) {
    pump({phone.command(core(), type, body, clock_.now(), stepUp)});
    return received(phone);
  };
  auto got = command("screen.start", {{"session_id", sid}, {"control", true}, {"max_width", 1280}}, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"]["status"], "accepted");
  EXPECT_EQ(got[0]["body"]["result"], (Json{{"session_id", sid}}));
  ASSERT_EQ(media_->starts.size(), 1u);
  EXPECT_EQ(media_->starts[0].control, true);
  EXPECT_EQ(media_->starts[0].maxWidth, 1280);
  EXPECT_EQ(media_->starts[0].phoneName, "Phone " + phone.id.substr(0, 4));
  EXPECT_EQ(media_->starts[0].iceServers[0]["urls"], "turn:turn.example.net:3478");
  ASSERT_TRUE(link_->snapshot().screenSession);
  EXPECT_TRUE(local_->ops("command").empty()) << "desktop sharing never reaches the backend";

  media_->started(offer());
  q_.runUntilIdle();
  got = received(phone);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "evt.screen");
  EXPECT_EQ(got[0]["body"], (Json{{"session_id", sid},
                                  {"kind", "offer"},
                                  {"gen", 0},
                                  {"sdp", "v=0 offer"},
                                  {"ice_servers", media_->starts[0].iceServers},
                                  {"displays", {offer().displays[0].json()}},
                                  {"display_id", "7"},
                                  {"control", true}}));

  got = command("screen.answer", {{"session_id", sid}, {"gen", 0}, {"sdp", "v=0 answer"}});
  EXPECT_EQ(got[0]["body"]["result"], (Json{{"session_id", sid}, {"gen", 0}}));
  got = command("screen.restart", {{"session_id", sid}});
  EXPECT_EQ(got[0]["body"]["result"], (Json{{"session_id", sid}}));
  got = command("screen.answer", {{"session_id", sid}, {"gen", 0}, {"sdp", "v=0 late"}});
  EXPECT_EQ(got[0]["body"]["reason"], "invalid");
  media_->restarted(offer("v=0 again"));
  q_.runUntilIdle();
  got = received(phone);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["body"]["gen"], 1);
  EXPECT_EQ(got[0]["body"]["ice_servers"], Json(media_->starts[0].iceServers)) << "the start's servers";
  got = command("screen.keepalive", {{"session_id", sid}});
  EXPECT_EQ(got[0]["body"]["status"], "accepted");

  got = command("screen.stop", {{"session_id", sid}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["body"]["status"], "accepted") << "acknowledged before the session ends";
  EXPECT_EQ(got[1]["body"], (Json{{"session_id", sid}, {"kind", "ended"}, {"reason", "stopped_on_phone"}}));
  EXPECT_EQ(media_->log, (std::vector<std::string>{"start " + sid, "answer " + sid, "restart " + sid, "stop " + sid}));
  std::vector<std::string> summaries;
  for (const auto& a : Access::audit(*link_)) summaries.push_back(a.summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"Started viewing this Mac", "Reconnected to this Mac's screen",
                                                 "Refused: invalid", "Stopped viewing this Mac",
                                                 "Desktop session ended on the phone"}));
  EXPECT_FALSE(link_->snapshot().screenSession);
}

TEST_F(LinkCommands, DesktopCommandsAreRefusedInTheirOrder) {
  Phone& phone = pair({"screen_view"});
  Phone& other = pair({"screen_view", "screen_control"});
  const std::string sid = "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f61";
  const Json view = {{"session_id", sid}, {"control", false}};
  const Json control = {{"session_id", sid}, {"control", true}};
  struct Case {
    std::string name;
    std::function<void()> before;
    Json body;
    bool stepUp;
    std::string reason;
    std::optional<std::string_view> message;
  };
  auto set = [&](std::function<void()> f) { return f; };
  const std::vector<Case> cases = {
      {"control without the scope", nullptr, control, true, "scope", {}},
      {"no step-up, even when paused", set([&] { link_->setPaused(true); }), view, false, "step_up_required", {}},
      {"paused", nullptr, view, true, "paused", {}},
      {"sharing off", set([&] {
         link_->setPaused(false);
         link_->setScreenEnabled(false);
       }),
       view, true, "scope", ScreenWire::sharingOffMessage},
      {"no permission", set([&] {
         link_->setScreenEnabled(true);
         media_->ready.screenRecording = false;
       }),
       view, true, "permission", ScreenWire::permissionMessage},
      {"asleep", set([&] {
         media_->ready = {true, true, false};
       }),
       view, true, "not_awake", ScreenWire::notAwakeMessage},
      {"no body",
       set([&] {
         media_->ready = {true, true, true};
       }),
       Json{{"session_id", 5}},
       true,
       "invalid",
       {}},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    q_.runUntilIdle();
    pump({phone.command(core(), "screen.start", c.body, clock_.now(), c.stepUp)});
    auto body = ackOf(phone);
    EXPECT_EQ(body["reason"], c.reason) << c.name;
    EXPECT_EQ(body.contains("message"), c.message.has_value()) << c.name;
    if (c.message) {
      EXPECT_EQ(body["message"], std::string(*c.message)) << c.name;
    }
  }
  EXPECT_TRUE(media_->starts.empty());

  // Another phone's live session makes this one busy; its commands on it are not found.
  pump({other.command(core(), "screen.start", view, clock_.now(), true)});
  ASSERT_EQ(ackOf(other)["status"], "accepted");
  pump({phone.command(core(), "screen.start", {{"session_id", RemoteCrypto::newID()}, {"control", false}}, clock_.now(),
                      true)});
  EXPECT_EQ(ackOf(phone)["message"], std::string(ScreenWire::busyMessage));
  pump({phone.command(core(), "screen.stop", {{"session_id", sid}}, clock_.now())});
  EXPECT_EQ(ackOf(phone)["reason"], "not_found");
  EXPECT_TRUE(link_->snapshot().screenSession);

  // The same phone starting again replaces its session; without a host nothing starts.
  const std::string next = "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f62";
  pump({other.command(core(), "screen.start", {{"session_id", next}, {"control", false}}, clock_.now(), true)});
  auto replaced = received(other);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0]["body"], (Json{{"session_id", sid}, {"kind", "ended"}, {"reason", "replaced"}}));
  EXPECT_EQ(replaced[1]["body"]["status"], "accepted");
  EXPECT_NE(std::find(media_->log.begin(), media_->log.end(), "stop " + sid), media_->log.end());
  link_->setScreen(nullptr);
  q_.runUntilIdle();
  pump({other.command(core(), "screen.keepalive", {{"session_id", next}}, clock_.now())});
  EXPECT_EQ(ackOf(other)["reason"], "unknown_type");
}

TEST_F(LinkCommands, TheGuardAndTheDeadlinesEndSessionsOnMonotonicTime) {
  Phone& phone = pair();
  auto start = [&](const std::string& sid, bool control) {
    pump({phone.command(core(), "screen.start", {{"session_id", sid}, {"control", control}}, clock_.now(), true)});
    media_->started(offer());
    q_.runUntilIdle();
    received(phone);
  };
  const std::string a = "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f70";
  start(a, true);
  // Losing the control scope withdraws control once, and tells the phone why.
  ASSERT_TRUE(core().update([&](RemoteTrustStore& s) { s.devices[phone.id].scopes = {"view", "screen_view"}; }));
  Access::publish(*link_);
  Access::publish(*link_);
  q_.runUntilIdle();
  auto got = received(phone);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0]["body"],
      (Json{
          {"session_id", a}, {"kind", "state"}, {"control", false}, {"control_reason", "scope"}, {"display_id", "7"}}));
  EXPECT_EQ(std::count(media_->log.begin(), media_->log.end(), "control " + a + " off"), 1);

  // A wall-clock jump ends nothing; unanswered on monotonic time, the session times out.
  clock_.setWall(clock_.now() + 7200);
  tick();
  EXPECT_TRUE(link_->snapshot().screenSession);
  clock_.setWall(clock_.now() - 7200);
  clock_.advance(ScreenWire::answerTimeout + 1);
  tick();
  EXPECT_FALSE(link_->snapshot().screenSession);
  EXPECT_EQ(received(phone).back()["body"]["reason"], "timeout");

  // An answered session ends once its connection has been lost for the grace period.
  const std::string b = "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f71";
  start(b, false);
  pump({phone.command(core(), "screen.answer", {{"session_id", b}, {"gen", 0}, {"sdp", "v=0 a"}}, clock_.now())});
  media_->handler(ScreenMediaEvent::ice(b, "failed"));
  q_.runUntilIdle();
  clock_.advance(ScreenWire::lostGrace - 1);
  tick();
  EXPECT_TRUE(link_->snapshot().screenSession);
  clock_.advance(1);
  tick();
  EXPECT_FALSE(link_->snapshot().screenSession);
  EXPECT_EQ(received(phone).back()["body"]["reason"], "connection_lost");

  // Media events and the Mac's own ends, each stopping the media.
  struct Case {
    std::function<void()> end;
    std::string reason;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {[&] { link_->stopScreen(); }, "stopped_on_mac", "Desktop session stopped on this Mac"},
      {[&] { Access::screenEvent(*link_, ScreenMediaEvent::systemEnded("capture")); }, "error",
       "Desktop session ended (error)"},
      {[&] { Access::screenEvent(*link_, ScreenMediaEvent::systemEnded("locked")); }, "locked",
       "Desktop session ended (locked)"},
      {[&] { media_->handler(ScreenMediaEvent::stopPressed()); }, "stopped_on_mac",
       "Desktop session stopped on this Mac"},
      {[&] { link_->setScreenEnabled(false); }, "sharing_off", "Desktop session ended (sharing_off)"},
      {[&] { Access::sleep(*link_); }, "asleep", "Desktop session ended (asleep)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sid = "6c1d5a7e-3b2f-4c8d-9e0a-1b2c3d4e5f8" + std::to_string(n++);
    link_->setScreenEnabled(true);
    q_.runUntilIdle();
    start(sid, false);
    c.end();
    q_.runUntilIdle();
    EXPECT_FALSE(link_->snapshot().screenSession) << c.reason;
    EXPECT_EQ(media_->log.back(), "stop " + sid) << c.reason;
    EXPECT_EQ(Access::audit(*link_).back().summary, c.summary);
    auto events = received(phone);
    if (c.reason != "asleep") {
      ASSERT_FALSE(events.empty()) << c.reason;
      EXPECT_EQ(events.back()["body"]["reason"], c.reason);
    }
  }
}

}  // namespace link_commands_test
}  // namespace qv
