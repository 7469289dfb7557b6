#pragma once
// The phone link against the loopback relay (tests/support/remote_relay.py) and the
// independent phone (tests/phone/relay_phone.py): real HTTPS, a real realtime websocket and a
// real backend on 127.0.0.1. The link runs on its own serial queue; its deadlines follow a
// manual clock that the tests move, and its tick is driven by the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "native/base/asio_executor.h"
#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/base/manual_executor.h"
#include "native/net/http_client.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "native/remote/commands/remote_screen_media.h"
#include "native/remote/commands/screen_wire.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/support/http_test_server.h"
#include "tests/support/line_child.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

extern char** environ;

namespace qv {

struct RemoteLinkTestAccess {
  static std::shared_ptr<RemoteCore> core(RemoteLink& link) { return link.core_; }
};

namespace relaytest {

inline const std::string kApiKey = "qv_publishable_loopbackKey01";
inline const std::string kUser = "5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50";

inline std::string sourceDir() { return QV_SOURCE_DIR; }

using Child = test::LineChild;

inline void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A compact token whose payload carries the session id.
inline std::string accessToken(const std::string& sessionId, const std::string& salt) {
  std::string payload = dumpJson({{"session_id", sessionId}, {"salt", salt}});
  return "eyJhbGciOiJIUzI1NiJ9." +
         base64UrlEncode(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) + ".sig";
}

class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture() : queue_("com.quorvel.remote-link"), http_(TlsOptions{ca_.certPem()}) {
    auto cert = ca_.issueLoopback();
    writeText(dir_.path() / "cert.pem", cert.certPem);
    writeText(dir_.path() / "key.pem", cert.keyPem);
    writeText(dir_.path() / "ca.pem", ca_.certPem());
    port_ = test::freeLoopbackPort();
    backend_.setHandler("/api/remote", [this](const test::RecordedRequest& r) {
      auto body = parseJson(r.body);
      std::lock_guard lock(mutex_);
      if (body) backendOps_.push_back(*body);
      const bool command = body && jsonString(*body, "op") == "command";
      return test::HttpReply{200,
                             {{"Content-Type", "application/json"}},
                             command ? R"({"status":"accepted","result":{"answer":"done"}})" : "{}"};
    });
    RemoteLocalConfig::configure(backend_.port(), std::string(32, 'R'), std::string(32, 'Q'));
    token_ = accessToken("7d2b1c9e-0000-4000-8000-000000000001", "a");
    storeSession(token_);
    defaults_.set(RemoteWire::enabledKey, true);
  }

  ~RelayFixture() override {
    if (link_) {
      link_->stop();
      std::promise<void> done;
      queue_.executor().post([&] {
        link_.reset();
        done.set_value();
      });
      done.get_future().wait();
    }
  }

  void startRelay() {
    relay_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", sourceDir() + "/tests/support/remote_relay.py", (dir_.path() / "cert.pem").string(),
        (dir_.path() / "key.pem").string(), kApiKey, std::to_string(port_)});
    ASSERT_EQ(relay_->readLine(), "PORT " + std::to_string(port_));
    control({{"op", "user"}, {"token", token_}, {"user_id", kUser}});
  }

  Json control(const Json& request) {
    std::promise<HttpResponse> reply;
    HttpRequest r;
    r.method = "POST";
    r.url = base() + "/_control";
    r.body = dumpJson(request);
    http_.send(r, callbacks_.executor(), [&](HttpResponse response) { reply.set_value(std::move(response)); });
    auto response = reply.get_future().get();
    EXPECT_EQ(response.status, 200) << response.error << response.body;
    return parseJson(response.body).value_or(Json());
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void storeSession(const std::string& token) {
    std::lock_guard lock(mutex_);
    session_ = std::make_shared<const Json>(Json{{"access_token", token},
                                                 {"refresh_token", "refresh"},
                                                 {"user", {{"id", kUser}}},
                                                 {"expires_at", clock_.now() + 3600}});
  }

  void makeLink(double requestTimeout = 5) {
    TlsOptions tls{ca_.certPem()};
    RemoteLink::Dependencies deps{.defaults = defaults_,
                                  .secrets = secrets_,
                                  .readSession =
                                      [this] {
                                        std::lock_guard lock(mutex_);
                                        return RemoteSessionRead{session_, false};
                                      },
                                  .cloud = [this, requestTimeout]() -> std::shared_ptr<RemoteCloud> {
                                    return std::make_shared<RemoteSupabase>(base(), kApiKey, http_, queue_.executor(),
                                                                            requestTimeout);
                                  },
                                  .local = std::make_shared<RemoteLocalHTTP>(http_, queue_.executor()),
                                  .makeSocket = [tls](Executor& q) -> std::shared_ptr<RemoteSocket> {
                                    return std::make_shared<RemoteRealtimeSocket>(q, tls, 0.4);
                                  },
                                  .clock = clock_,
                                  .allowEnclave = false,
                                  .macName = [] { return std::string(" Test \n Mac "); },
                                  .arrowColor = [] { return std::string("mint"); },
                                  .appVersion = "2.4.1 (beta)",
                                  .timers = false,
                                  .callback = [](Task t) { t(); },
                                  .q = queue_.executor()};
    link_ = std::make_unique<RemoteLink>(std::move(deps));
    link_->onUnapprovedDevices = [this](const std::vector<RemoteDeviceInfo>& list) {
      std::lock_guard lock(mutex_);
      unapproved_.push_back(list);
    };
    link_->onStateChange = [this](const RemoteLinkSnapshot& s) {
      std::lock_guard lock(mutex_);
      states_.push_back(s.connection);
    };
  }

  template <class F>
  auto onQueue(F f) {
    std::promise<decltype(f())> result;
    queue_.executor().post([&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        result.set_value();
      } else {
        result.set_value(f());
      }
    });
    return result.get_future().get();
  }

  // Ticks the link until `done` holds on its queue, waiting in real time for the network.
  bool tickUntil(const std::function<bool(RemoteLink&)>& done, double seconds = 15) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (onQueue([&] {
            link_->tick();
            return done(*link_);
          }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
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
    const std::string phoneToken = accessToken("7d2b1c9e-0000-4000-8000-0000000000ff", "phone");
    control({{"op", "user"}, {"token", phoneToken}, {"user_id", kUser}});
    auto [ms, mx] = onQueue([&] { return std::pair(link_->core()->keys().ms(), link_->core()->keys().mx()); });
    auto phone = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", sourceDir() + "/tests/phone/relay_phone.py", base(),
                                 (dir_.path() / "ca.pem").string(), kApiKey, phoneToken, macId(), ms, mx});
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

  std::vector<Json> backendOps(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& op : backendOps_)
      if (jsonString(op, "op") == name) out.push_back(op);
    return out;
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

  test::TempDir dir_;
  test::TestCa ca_;
  // The queues outlive the client: a reply still in flight at the end is posted to them.
  SerialQueue queue_;
  SerialQueue callbacks_{"test callbacks"};
  HttpClient http_;
  ManualClock clock_{static_cast<double>(std::time(nullptr))};
  test::HttpTestServer backend_;
  MemoryUserDefaults defaults_;
  RemoteMemoryStore secrets_;
  uint16_t port_ = 0;
  std::string token_;
  std::string phoneId_;
  std::unique_ptr<Child> relay_;
  std::mutex mutex_;
  std::shared_ptr<const Json> session_;
  std::vector<Json> backendOps_;
  std::vector<std::vector<RemoteDeviceInfo>> unapproved_;
  std::vector<std::string> states_;
  std::unique_ptr<RemoteLink> link_;
};

}  // namespace relaytest
}  // namespace qv
