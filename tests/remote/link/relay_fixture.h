#pragma once
// The phone link against the loopback relay and the independent phone
// (tests/phone/relay_phone.py), as the relay tests and the sharing test run it: a signed-in
// account, the link with its realtime socket, and a phone trusted by the Mac.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/support/remote_link_test_access.h"
#include "tests/support/remote_relay_harness.h"

namespace qv {

namespace relaytest {

inline const std::string& kApiKey = test::relayApiKey;
inline const std::string& kUser = test::relayUser;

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

  // The socket's heartbeat is slow unless a test waits for one to go unanswered: a busy
  // machine must not end a connection the test needs.
  void makeLink(double requestTimeout = 5, double heartbeat = 10) {
    TlsOptions tls{ca_.certPem()};
    link_ = std::make_unique<RemoteLink>(
        linkDependencies({.readSession =
                              [this] {
                                std::lock_guard lock(mutex_);
                                return RemoteSessionRead{session_, false};
                              },
                          .requestTimeout = requestTimeout,
                          .makeSocket = [tls, heartbeat](Executor& q) -> std::shared_ptr<RemoteSocket> {
                            return std::make_shared<RemoteRealtimeSocket>(q, tls, heartbeat);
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
    ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered() && RemoteLinkTestAccess::socketJoined(l); }));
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
      ASSERT_TRUE(RemoteLinkTestAccess::core(*link_)->update(
          [&](RemoteTrustStore& s) { s.devices[device.deviceId] = device; }));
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

  bool everyRowAcked() {
    Json state = control({{"op", "state"}});
    for (const auto& row : state["mail"])
      if (row["acks"].empty()) return false;
    return true;
  }

  // Moves the link's clock and the relay's a minute on, round after round, until every row
  // is acknowledged, so that leases run out and rows whose reply was lost come back. A lease
  // also runs out in real time, after the relay's `real_lease` at most, so the wait is bounded
  // by that: a row may wait out two leases (a lost reply, then a failed acknowledgement), and a
  // round a slow pull. Rounds start a quarter lease apart at the least, so the clocks do not
  // run far ahead while a lease runs out.
  bool pollUntilEveryRowAcked() {
    using Seconds = std::chrono::duration<double>;
    const double lease = control({{"op", "state"}})["real_lease"].get<double>();
    const auto deadline = std::chrono::steady_clock::now() + Seconds(2 * lease + 15);
    for (;;) {
      const auto started = std::chrono::steady_clock::now();
      clock_.advance(61);
      control({{"op", "clock"}, {"at", clock_.now()}});
      // The advance makes the poll due, so a tick starts a pull at once: the round is over
      // when that pull has ended.
      bool pulled = false;
      tickUntil([&](RemoteLink& l) {
        if (RemoteLinkTestAccess::syncing(l)) {
          pulled = true;
          return false;
        }
        return pulled || everyRowAcked();
      });
      if (everyRowAcked()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const double pace = lease / 4 - Seconds(std::chrono::steady_clock::now() - started).count();
      if (pace > 0 && tickUntil([&](RemoteLink&) { return everyRowAcked(); }, pace)) return true;
    }
  }

  // Every stored row acknowledged exactly once.
  void expectEveryRowAckedOnce() {
    // An acknowledgement follows its sealed reply's relay call: wait for them first.
    tickUntil([&](RemoteLink&) { return everyRowAcked(); });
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

}  // namespace relaytest
}  // namespace qv
