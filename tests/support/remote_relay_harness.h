#pragma once
// The phone link against the loopback relay (tests/support/remote_relay.py) over real HTTPS,
// with a real backend on 127.0.0.1 that records the link's local operations. The link runs
// on its own serial queue; its deadlines follow a manual clock the test moves, and its tick
// is driven by the test. The Python phones (tests/phone/) speak to the same relay.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/base/asio_executor.h"
#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/support/http_test_server.h"
#include "tests/support/line_child.h"
#include "tests/support/manual_executor.h"
#include "tests/support/remote_memory_store.h"
#include "tests/support/run_on.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace qv::test {

inline const std::string relayApiKey = "qv_publishable_loopbackKey01";
inline const std::string relayUser = "5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50";

// A file of the source tree (the test target defines QV_SOURCE_DIR).
inline std::string sourceFile(const std::string& relative) {
  // Appended in steps: GCC 12 at -O3 misreads the temporary of a chained join as an overflow.
  std::string path = QV_SOURCE_DIR;
  path += '/';
  path += relative;
  return path;
}

// A compact token whose payload carries the session id; a salt makes two tokens of one
// session differ.
inline std::string accessToken(const std::string& sessionId, const std::string& salt = "") {
  Json claims = {{"session_id", sessionId}};
  if (!salt.empty()) claims["salt"] = salt;
  const std::string payload = dumpJson(claims);
  return "eyJhbGciOiJIUzI1NiJ9." +
         base64UrlEncode(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) + ".sig";
}

class RelayLinkTest : public ::testing::Test {
 protected:
  // What differs between the links the tests make.
  struct LinkOptions {
    std::function<RemoteSessionRead()> readSession;
    double requestTimeout = 5;
    std::function<std::shared_ptr<RemoteSocket>(Executor&)> makeSocket = {};
    std::string macName = "Test Mac";
    std::function<std::string()> arrowColor = {};
    std::string appVersion = "1.0.0";
  };

  RelayLinkTest() : queue_("com.quorvel.remote-link"), http_(TlsOptions{ca_.certPem()}) {
    auto cert = ca_.issueLoopback();
    std::ofstream(dir_.path() / "cert.pem") << cert.certPem;
    std::ofstream(dir_.path() / "key.pem") << cert.keyPem;
    std::ofstream(dir_.path() / "ca.pem") << ca_.certPem();
    backend_.setHandler("/api/remote", [this](const RecordedRequest& r) {
      auto body = parseJson(r.body);
      std::lock_guard lock(mutex_);
      if (body) backendOps_.push_back(*body);
      const bool command = body && jsonString(*body, "op") == "command";
      return HttpReply{200,
                       {{"Content-Type", "application/json"}},
                       command ? R"({"status":"accepted","result":{"answer":"done"}})" : "{}"};
    });
    RemoteLocalConfig::configure(backend_.port(), std::string(32, 'R'), std::string(32, 'Q'));
    defaults_.set(RemoteWire::enabledKey, true);
  }

  // The link goes on its own queue while the test's members it calls back into still live.
  void TearDown() override {
    if (relay_) {
      const Json state = control({{"op", "state"}});
      // Every call the link made had the names and types the relay takes, and the relay
      // refused none but those the test meant it to.
      EXPECT_EQ(state["violations"], Json::array());
      for (const auto& refusal : state["refused"]) {
        if (!expectedRefusals_.contains(jsonString(refusal, "code").value_or("")))
          ADD_FAILURE() << "the relay refused a call the test did not mean it to: " << refusal.dump();
      }
    }
    if (!link_) return;
    link_->stop();
    std::promise<void> gone;
    queue_.executor().post([&] {
      link_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }

  // The relay child on a port of its own choosing, with the account's token known to it.
  void startRelay(const std::string& token) {
    relay_ = std::make_unique<LineChild>(
        std::vector<std::string>{"/usr/bin/python3", sourceFile("tests/support/remote_relay.py"),
                                 (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string(), relayApiKey});
    const std::string line = relay_->readLine();
    ASSERT_TRUE(line.starts_with("PORT ")) << line;
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    control({{"op", "user"}, {"token", token}, {"user_id", relayUser}});
  }

  // The relay's test door: state, faults, rows, users.
  Json control(const Json& request) {
    std::promise<HttpResult> reply;
    HttpRequest r;
    r.method = "POST";
    r.url = base() + "/_control";
    r.body = dumpJson(request);
    http_.send(r, callbacks_.executor(), [&](HttpResult response) { reply.set_value(std::move(response)); });
    auto response = reply.get_future().get();
    if (!response) {
      ADD_FAILURE() << response.error();
      return Json();
    }
    EXPECT_EQ(response->status, 200) << response->body;
    return parseJson(response->body).value_or(Json());
  }

  // Refusals the test causes on purpose, by the relay's code ("revoked"); the relay refusing
  // anything else fails the test.
  void expectRefusals(std::initializer_list<std::string> codes) { expectedRefusals_.insert(codes); }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }

  // The link's dependencies on the relay, the backend and the test's clock and queue;
  // callbacks run on the link's queue.
  RemoteLink::Dependencies linkDependencies(LinkOptions options) {
    const double timeout = options.requestTimeout;
    const std::string macName = options.macName;
    return RemoteLink::Dependencies{.defaults = defaults_,
                                    .secrets = secrets_,
                                    .readSession = std::move(options.readSession),
                                    .cloud = [this, timeout]() -> std::shared_ptr<RemoteCloud> {
                                      return std::make_shared<RemoteSupabase>(base(), relayApiKey, http_,
                                                                              queue_.executor(), timeout);
                                    },
                                    .local = std::make_shared<RemoteLocalHTTP>(http_, queue_.executor()),
                                    .makeSocket = std::move(options.makeSocket),
                                    .clock = clock_,
                                    .allowEnclave = false,
                                    .macName = [macName] { return macName; },
                                    .arrowColor = std::move(options.arrowColor),
                                    .appVersion = options.appVersion,
                                    .timers = false,
                                    .callback = [](Task t) { t(); },
                                    .q = queue_.executor()};
  }

  template <class F>
  auto onQueue(F f) {
    return runOn(queue_.executor(), std::move(f));
  }

  // Ticks the link until `done` holds on its queue, waiting in real time for the network.
  bool tickLinkUntil(const std::function<bool()>& done, double seconds = 15) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (onQueue([&] {
            link_->tick();
            return done();
          }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::vector<Json> backendOps(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& op : backendOps_)
      if (jsonString(op, "op") == name) out.push_back(op);
    return out;
  }

  TempDir dir_;
  TestCa ca_;
  // The queues outlive the client: a reply still in flight at the end is posted to them.
  SerialQueue queue_;
  SerialQueue callbacks_{"test callbacks"};
  HttpClient http_;
  ManualClock clock_{static_cast<double>(std::time(nullptr))};
  HttpTestServer backend_;
  MemoryUserDefaults defaults_;
  RemoteMemoryStore secrets_;
  uint16_t port_ = 0;
  std::unique_ptr<LineChild> relay_;
  std::set<std::string> expectedRefusals_;
  std::mutex mutex_;
  std::vector<Json> backendOps_;  // under mutex_
  std::unique_ptr<RemoteLink> link_;
};

}  // namespace qv::test
