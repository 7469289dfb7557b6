// Pairing end to end: the link against the loopback relay and the independent phone pairing
// itself (tests/phone/relay_pairing_phone.py). The offer's QR code is drawn by the pairing view
// and read back with zbarimg.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "native/base/json.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/app/remote_pairing_controller.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/pairing/remote_pairing_policy.h"
#include "native/remote/pairing/remote_qr_code.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_wire.h"
#include "tests/remote/app/remote_pairing_test_access.h"
#include "tests/support/pump.h"
#include "tests/support/remote_link_test_access.h"
#include "tests/support/remote_relay_harness.h"
#include "tests/support/stub_app_host.h"

namespace qv {
namespace {

using Child = test::LineChild;

// What zbarimg reads from the pairing view's drawing of `payload`.
std::string scanned(const std::string& payload, const std::filesystem::path& dir) {
  RemoteQRView view(Rect{0, 0, RemoteQRView::side, RemoteQRView::side});
  view.setImage(RemoteQRCode::image(payload));
  RgbaImage drawn = view.render(2);
  // On a white page, so the card's transparent corners read light.
  std::string pgm = "P5 " + std::to_string(drawn.width) + " " + std::to_string(drawn.height) + " 255\n";
  for (size_t i = 0; i + 3 < drawn.pixels.size(); i += 4) {
    const double a = drawn.pixels[i + 3] / 255.0;
    const double grey = (drawn.pixels[i] + drawn.pixels[i + 1] + drawn.pixels[i + 2]) / 3.0;
    pgm.push_back(static_cast<char>(static_cast<uint8_t>(grey * a + 255 * (1 - a))));
  }
  const auto file = dir / "offer.pgm";
  std::ofstream(file, std::ios::binary) << pgm;
  // Started as the other children are, holding only its standard descriptors.
  Child zbarimg({"/usr/bin/zbarimg", "--raw", "-q", file.string()});
  std::string line = zbarimg.readLine();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class PairingFixture : public test::RelayLinkTest {
 protected:
  PairingFixture() {
    token_ = test::accessToken("7d2b1c9e-0000-4000-8000-000000000001");
    // The one-phone state fetch forwards its events whatever the reply says; the regular
    // poll drops a reply with an error, so only the snapshot the link sends on its own arrives.
    backend_.setHandler("/api/remote/state", [](const test::RecordedRequest&) {
      Json reply = {{"error", "not polled here"}, {"events", {{{"type", "evt.snapshot"}, {"body", Json::object()}}}}};
      return test::HttpReply{200, {{"Content-Type", "application/json"}}, dumpJson(reply)};
    });
    startRelay(token_);
    control({{"op", "user"}, {"token", phoneToken_}, {"user_id", test::relayUser}});
    makeLink();
  }

  void makeLink() {
    signIn(test::relayUser);
    link_ = std::make_unique<RemoteLink>(linkDependencies({.readSession =
                                                               [this] {
                                                                 std::lock_guard lock(mutex_);
                                                                 return RemoteSessionRead{session_, false};
                                                               },
                                                           .requestTimeout = 5}));
    link_->onPairingOffer = [this](const RemotePairingOffer& o) {
      std::lock_guard lock(mutex_);
      offers_.push_back(o);
    };
    link_->onPairingRequest = [this](const RemotePairingRequest& r) {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
    };
    link_->onPairingCancelled = [this](const std::string& id, const std::string& reason) {
      std::lock_guard lock(mutex_);
      cancelled_.emplace_back(id, reason);
    };
  }

  // The account session the link reads next.
  void signIn(const std::string& user) {
    std::lock_guard lock(mutex_);
    session_ = std::make_shared<const Json>(Json{{"access_token", token_},
                                                 {"refresh_token", "refresh"},
                                                 {"user", {{"id", user}}},
                                                 {"expires_at", clock_.now() + 36000}});
  }

  // Ticks until `done` holds; it runs under mutex_, so it reads the members directly.
  bool tickUntil(const std::function<bool()>& done, double seconds = 15) {
    return tickLinkUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return done();
        },
        seconds);
  }

  using Done = Result<void, RemoteLinkError>;

  // The link started and registered, and a pairing begun; its first offer.
  RemoteLink::OfferResult begin() {
    link_->start();
    EXPECT_TRUE(tickUntil([&] { return link_->registered(); }));
    std::promise<RemoteLink::OfferResult> result;
    link_->beginPairing([&](RemoteLink::OfferResult r) { result.set_value(std::move(r)); });
    return result.get_future().get();
  }

  RemotePairingOffer offer() {
    auto r = begin();
    EXPECT_TRUE(r);
    return r ? *r : RemotePairingOffer{};
  }

  std::unique_ptr<Child> phone() {
    return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3",
                                                            test::sourceFile("tests/phone/relay_pairing_phone.py"),
                                                            base(), caFile(), test::relayApiKey, phoneToken_});
  }

  // The request the window would show once the phone's claim is read.
  RemotePairingRequest awaitRequest(size_t index = 0) {
    EXPECT_TRUE(tickUntil([&] { return requests_.size() > index; }));
    std::lock_guard lock(mutex_);
    return requests_.size() > index ? requests_[index] : RemotePairingRequest{};
  }

  // The error, if any.
  std::optional<RemoteLinkError> approve(const RemotePairingRequest& request) {
    std::promise<Done> result;
    link_->approve(request, [&](Done approved) { result.set_value(approved); });
    auto future = result.get_future();
    EXPECT_TRUE(tickUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    Done approved = future.get();
    if (approved) return std::nullopt;
    return approved.error();
  }

  std::vector<std::pair<std::string, std::string>> cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // The backend hears the device record on its own request: waits for the latest to carry `status`.
  bool deviceMirrored(const std::string& status) {
    return tickUntil([&] {
      for (auto op = backendOps_.rbegin(); op != backendOps_.rend(); ++op)
        if (jsonString(*op, "op") == "device") return jsonString(*op, "status") == status;
      return false;
    });
  }

  std::vector<std::string> relayCalls(const std::string& name) {
    std::vector<std::string> out;
    const Json state = control({{"op", "state"}});
    for (const auto& c : state["calls"])
      if (c == name) out.push_back(c);
    return out;
  }

  // A phone command goes through the relay; the Mac's sealed answer as the phone opened it.
  Json command(Child& p, const std::string& type, const Json& body, double wait = 15) {
    auto sent = p.ask({{"op", "send"},
                       {"type", type},
                       {"body", body},
                       {"now", static_cast<int64_t>(clock_.now())},
                       {"lifetime", 3600}});
    EXPECT_EQ(jsonInt(sent, "status"), 200);
    onQueue([&] { link_->sync(false, nullptr); });
    return p.ask({{"op", "receive"}, {"timeout", wait}});
  }

  std::string token_;
  std::shared_ptr<const Json> session_;  // under mutex_
  const std::string phoneToken_ = test::accessToken("7d2b1c9e-0000-4000-8000-0000000000ff");
  std::vector<RemotePairingOffer> offers_;                      // under mutex_
  std::vector<RemotePairingRequest> requests_;                  // under mutex_
  std::vector<std::pair<std::string, std::string>> cancelled_;  // under mutex_
};

TEST_F(PairingFixture, PhonePairsByTypedCodeThenScopesAndRemovalRule) {
  auto o = offer();
  EXPECT_EQ(scanned(o.qrPayload, dir_.path()), o.qrPayload);
  EXPECT_EQ(o.qrPayload.rfind(std::string(RemoteWire::pairBase) + o.pairingId + "#v=1&m=", 0), 0u);
  EXPECT_EQ(o.typedCode.size(), 12u);
  EXPECT_DOUBLE_EQ(o.expiresAt, clock_.now() + 120);

  auto p = phone();
  std::string typed = o.typedCode.substr(0, 4) + "-" + o.typedCode.substr(4);
  auto claim = p->ask({{"op", "claim"}, {"code", typed}});
  ASSERT_EQ(jsonInt(claim, "status"), 200) << claim.dump();
  EXPECT_EQ(jsonString(claim, "pairing_id"), o.pairingId);
  auto request = awaitRequest();
  EXPECT_EQ(request.pairingId, o.pairingId);
  EXPECT_EQ(request.comparisonCode, jsonString(claim, "code"));
  EXPECT_EQ(request.phoneName, "Test Phone");
  EXPECT_FALSE(request.contested);

  EXPECT_EQ(approve(request), std::nullopt);
  auto redeemed = p->ask({{"op", "redeem"}});
  EXPECT_EQ(jsonString(redeemed, "verdict"), "ok");
  EXPECT_EQ(redeemed["scopes"], Json::array({"approve", "chat", "view"}));
  const std::string deviceId = *jsonString(claim, "device_id");
  clock_.advance(3);
  ASSERT_TRUE(tickUntil([&] {
    auto& devices = link_->core()->store().devices;
    return devices.count(deviceId) && !devices.at(deviceId).pendingUntil;
  }));
  auto snap = link_->snapshot();
  ASSERT_EQ(snap.devices.size(), 1u);
  EXPECT_EQ(snap.devices[0].status, "active");
  EXPECT_EQ(snap.devices[0].scopes, (std::vector<std::string>{"view", "chat", "approve"}));
  EXPECT_EQ(snap.audit.at(0).command, "pair");
  EXPECT_EQ(snap.audit.at(0).summary, "Paired");
  ASSERT_TRUE(deviceMirrored("active"));
  auto mirrored = backendOps("device");
  EXPECT_EQ(mirrored.back()["device_id"], deviceId);
  EXPECT_EQ(mirrored.back()["paired_via"], "code");
  EXPECT_EQ(mirrored.back()["status"], "active");
  // Once confirmed, the phone is sent the Mac's state, sealed to it, naming its scopes.
  auto told = p->ask({{"op", "receive"}, {"timeout", 15}});
  ASSERT_EQ(jsonString(told, "verdict"), "ok") << told.dump();
  EXPECT_EQ(told["plaintext"]["type"], "evt.snapshot");
  EXPECT_EQ(told["plaintext"]["body"]["you"], (Json{{"device_id", deviceId}, {"scopes", {"view", "chat", "approve"}}}));

  // A scope not granted is refused; granted, the same command runs.
  auto refused = command(*p, "routine.action", {{"routine_id", "r1"}, {"action", "run"}});
  ASSERT_EQ(jsonString(refused, "verdict"), "ok") << refused.dump();
  EXPECT_EQ(refused["plaintext"]["body"]["status"], "rejected") << refused.dump();
  EXPECT_EQ(refused["plaintext"]["body"]["reason"], "scope");
  link_->setScopes(deviceId, {"view", "chat", "approve", "routines", "bogus"});
  const Json granted = {"view", "chat", "approve", "routines"};
  ASSERT_TRUE(tickUntil([&] {
    for (auto op = backendOps_.rbegin(); op != backendOps_.rend(); ++op)
      if (jsonString(*op, "op") == "device") return op->value("scopes", Json()) == granted;
    return false;
  }));
  // The phone hears of the change in a fresh state before it asks again.
  told = p->ask({{"op", "receive"}, {"timeout", 15}});
  ASSERT_EQ(jsonString(told, "verdict"), "ok") << told.dump();
  EXPECT_EQ(told["plaintext"]["type"], "evt.snapshot");
  EXPECT_EQ(told["plaintext"]["body"]["you"]["scopes"], granted);
  auto ran = command(*p, "routine.action", {{"routine_id", "r1"}, {"action", "run"}});
  EXPECT_EQ(ran["plaintext"]["body"]["status"], "accepted") << ran.dump();
  EXPECT_EQ(backendOps("command").size(), 1u);

  // Removal reaches the relay and the backend, is audited, and the phone is no longer heard.
  clock_.advance(1);
  std::promise<Done> removed;
  link_->revoke(deviceId, [&](Done r) { removed.set_value(r); });
  EXPECT_TRUE(removed.get_future().get());
  EXPECT_EQ(relayCalls("qv_remote_revoke").size(), 1u);
  EXPECT_TRUE(deviceMirrored("revoked"));
  EXPECT_EQ(link_->snapshot().audit.at(0).command, "device.remove");
  auto after = command(*p, "chat.send", {{"text", "still here?"}}, 2);
  EXPECT_EQ(jsonString(after, "verdict"), "none");
  // The row is acknowledged as from a phone the Mac no longer knows.
  EXPECT_TRUE(tickUntil([&] {
    const Json state = control({{"op", "state"}});
    for (const auto& row : state["mail"])
      for (const auto& ack : row["acks"])
        if (ack == "unknown_device") return true;
    return false;
  }));
  EXPECT_EQ(backendOps("command").size(), 1u);
}

TEST_F(PairingFixture, WrongCodesLockPairingAfterTheFifth) {
  auto first = offer();
  for (int i = 0; i < 5; ++i) {
    RemotePairingOffer current;
    if (i == 0) {
      current = first;
    } else {
      clock_.advance(3);
      ASSERT_TRUE(tickUntil([&] { return offers_.size() >= static_cast<size_t>(i); })) << i;
      std::lock_guard lock(mutex_);
      current = offers_.back();
    }
    auto p = phone();
    auto claim = p->ask({{"op", "claim"}, {"qr", current.qrPayload}, {"wrong", true}});
    ASSERT_EQ(jsonInt(claim, "status"), 200);
    clock_.advance(3);
    ASSERT_TRUE(tickUntil([&] { return cancelled_.size() >= static_cast<size_t>(i + 1); })) << i;
  }
  auto reasons = cancelled();
  EXPECT_EQ(reasons[0].second, "bad_proof");
  EXPECT_EQ(reasons[3].second, "bad_proof");
  EXPECT_EQ(reasons[4].second, "attempts");
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(onQueue([&] { return RemoteLinkTestAccess::lockedUntil(*link_); }), clock_.now() + 600);
  std::promise<RemoteLink::OfferResult> refused;
  link_->beginPairing([&](RemoteLink::OfferResult r) { refused.set_value(std::move(r)); });
  auto r = refused.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "attempts");
  EXPECT_EQ(relayCalls("qv_remote_pair_begin").size(), 5u);
}

TEST_F(PairingFixture, OffersRotateClaimsLapseAndOfferingStopsAfterFifteenMinutes) {
  const double started = clock_.now();
  auto first = offer();
  clock_.advance(120);
  ASSERT_TRUE(tickUntil([&] { return offers_.size() == 1; }));
  EXPECT_NE(offers_[0].pairingId, first.pairingId);
  EXPECT_DOUBLE_EQ(offers_[0].expiresAt, clock_.now() + 120);
  // The replaced offer still takes a claim for a while; the claim lapses with the offer's life.
  auto p = phone();
  ASSERT_EQ(jsonInt(p->ask({{"op", "claim"}, {"qr", first.qrPayload}}), "status"), 200);
  clock_.advance(3);
  EXPECT_EQ(awaitRequest().pairingId, first.pairingId);
  clock_.advance(started + 300 - clock_.now());
  ASSERT_TRUE(tickUntil([&] { return !cancelled_.empty() && offers_.size() == 2; }));
  EXPECT_EQ(cancelled(), (std::vector<std::pair<std::string, std::string>>{{first.pairingId, "expired"}}));
  // New codes every two minutes until fifteen minutes after the start, then none.
  for (int i = 0; i < 10 && onQueue([&] { return RemoteLinkTestAccess::pairing(*link_).active; }); ++i) {
    const size_t before = offers_.size();
    clock_.advance(121);
    ASSERT_TRUE(tickUntil([&] { return offers_.size() > before || !RemoteLinkTestAccess::pairing(*link_).active; }));
  }
  EXPECT_FALSE(onQueue([&] { return RemoteLinkTestAccess::pairing(*link_).active; }));
  EXPECT_GE(clock_.now() - started, 900);
  EXPECT_LT(offers_.back().expiresAt - 120 - started, 900);
}

TEST_F(PairingFixture, ClaimsThatEndWithoutAPairedPhone) {
  // Each case: what happens after the phone's claim reached the window, what the window
  // hears, and what the phone then finds when it asks for its grant.
  struct Case {
    std::string name;
    std::function<void(Child&, const RemotePairingRequest&)> act;
    std::optional<std::string> windowHears;
    std::string phoneFinds;
    bool freshOffer = true;  // the code on show ended with the claim, so a fresh one follows
  };
  const std::vector<Case> cases = {
      {"user rejects",
       [this](Child&, const RemotePairingRequest& r) {
         link_->reject(r);
         EXPECT_TRUE(tickUntil([&] { return !relayCalls("qv_remote_pair_reject").empty(); }));
       },
       std::nullopt, "rejected"},
      {"phone cancels",
       [this](Child& phone, const RemotePairingRequest& r) {
         EXPECT_EQ(jsonInt(phone.ask({{"op", "cancel"}}), "status"), 200);
         clock_.advance(3);
         EXPECT_TRUE(tickUntil([&] { return !cancelled_.empty(); }));
         (void)r;
       },
       "closed", "cancelled"},
      {"relay drops the approval",
       [this](Child&, const RemotePairingRequest& r) {
         control({{"op", "fault"}, {"name", "qv_remote_pair_finish"}, {"drop", true}});
         auto error = approve(r);
         ASSERT_TRUE(error.has_value());
         EXPECT_EQ(error->code(), "unavailable");
         EXPECT_TRUE(onQueue([&] {
           return RemoteLinkTestAccess::approving(*link_).empty() && link_->core()->store().devices.empty();
         }));
         EXPECT_TRUE(deviceMirrored("revoked"));
       },
       std::nullopt, "claimed"},
      {"phone never collects its grant",
       [this](Child&, const RemotePairingRequest& r) {
         // The relay's clock follows the test's, so that the grant's deadline passes by the
         // test's word and not by how long a busy machine took to get here.
         control({{"op", "clock"}, {"at", clock_.now()}});
         EXPECT_EQ(approve(r), std::nullopt);
         control({{"op", "clock"}, {"at", clock_.now() + 601}});
         clock_.advance(3);
         EXPECT_TRUE(tickUntil([&] { return !cancelled_.empty(); }));
         EXPECT_TRUE(onQueue([&] { return link_->core()->store().devices.empty(); }));
         control({{"op", "clock"}, {"at", nullptr}});
       },
       "expired", "expired", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      requests_.clear();
      cancelled_.clear();
      offers_.clear();
    }
    auto o = offer();
    auto p = phone();
    ASSERT_EQ(jsonInt(p->ask({{"op", "claim"}, {"qr", o.qrPayload}}), "status"), 200);
    clock_.advance(3);
    auto request = awaitRequest();
    c.act(*p, request);
    if (c.freshOffer) {
      ASSERT_TRUE(tickUntil([&] { return !offers_.empty(); }));
    }
    if (c.windowHears) {
      EXPECT_EQ(cancelled(), (std::vector<std::pair<std::string, std::string>>{{o.pairingId, *c.windowHears}}));
    } else {
      EXPECT_TRUE(cancelled().empty());
    }
    EXPECT_EQ(jsonString(p->ask({{"op", "redeem"}, {"timeout", 1}}), "verdict"), c.phoneFinds);
    EXPECT_TRUE(link_->snapshot().devices.empty());
  }
}

TEST_F(PairingFixture, TwoPhonesOnOneOfferMakeItContested) {
  auto o = offer();
  auto first = phone();
  auto second = phone();
  auto a = first->ask({{"op", "claim"}, {"qr", o.qrPayload}});
  clock_.advance(3);
  auto plain = awaitRequest(0);
  EXPECT_FALSE(plain.contested);
  ASSERT_EQ(jsonInt(second->ask({{"op", "claim"}, {"qr", o.qrPayload}, {"name", "Other"}}), "status"), 200);
  clock_.advance(3);
  auto contested = awaitRequest(1);
  EXPECT_TRUE(contested.contested);
  EXPECT_EQ(contested.comparisonCode, jsonString(a, "code"));
  EXPECT_EQ(approve(contested), std::nullopt);
  EXPECT_EQ(jsonString(first->ask({{"op", "redeem"}}), "verdict"), "ok");
  EXPECT_EQ(jsonString(second->ask({{"op", "redeem"}, {"timeout", 1}}), "verdict"), "redeemed");
  EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(PairingFixture, AnotherOwnerEndsTheClaimsEvenWhenTheirStoreCannotBeLoaded) {
  auto o = offer();
  auto p = phone();
  ASSERT_EQ(jsonInt(p->ask({{"op", "claim"}, {"qr", o.qrPayload}}), "status"), 200);
  clock_.advance(3);
  awaitRequest();
  // The new owner's keys cannot be stored: the link stays without a core, and the old
  // owner's claim still ends.
  onQueue([&] { secrets_.failWrites = true; });
  signIn("0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a");
  clock_.advance(31);
  ASSERT_TRUE(tickUntil([&] { return !cancelled_.empty(); }));
  EXPECT_EQ(cancelled(), (std::vector<std::pair<std::string, std::string>>{{o.pairingId, "signed_out"}}));
  EXPECT_FALSE(onQueue([&] { return RemoteLinkTestAccess::pairing(*link_).active || link_->core() != nullptr; }));
}

// The pairing window over the link, its main queue manual: the link's offers, requests and
// cancellations reach it there, as the application's wiring delivers them.
class PairingWindowFixture : public PairingFixture {
 protected:
  PairingWindowFixture() {
    link_->onPairingOffer = [this](const RemotePairingOffer& o) { main_.post([this, o] { window_->receive(o); }); };
    link_->onPairingRequest = [this](const RemotePairingRequest& r) { main_.post([this, r] { window_->receive(r); }); };
    link_->onPairingCancelled = [this](const std::string& id, const std::string& reason) {
      main_.post([this, id, reason] { window_->cancelled(id, reason); });
    };
  }

  // Runs the main queue until `done` holds, while the link and the relay answer in real time.
  // Every round that finds `done` false ticks the link, so that it polls the relay.
  bool pumpUntil(const std::function<bool()>& done, double seconds = 15) {
    return test::pumpUntil(main_,
                           [&] {
                             if (done()) return true;
                             onQueue([&] { link_->tick(); });
                             return false;
                           },
                           {.realSeconds = seconds, .pause = 0.02});
  }

  HeadlessPlatform platform_{HeadlessPlatform::Options{}};
  ManualExecutor main_{clock_};
  test::StubAppHost host_{platform_.platform(), main_, clock_};
  std::unique_ptr<RemotePairingController> window_ = std::make_unique<RemotePairingController>(*link_, host_);
};

TEST_F(PairingWindowFixture, AllowPairsThePhoneAndTheWindowClosesThreeSecondsLater) {
  using Kind = RemotePairingController::Phase::Kind;
  link_->start();
  ASSERT_TRUE(tickUntil([&] { return link_->registered(); }));
  // Each case: whether the relay refuses the approval.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "allowed");
    if (refused) {
      control({{"op", "fault"},
               {"name", "qv_remote_pair_finish"},
               {"status", 409},
               {"body", {{"message", "not_claimed"}}}});
    }
    window_->open();
    ASSERT_TRUE(pumpUntil([&] {
      return RemotePairingControllerTestAccess::phase(*window_).kind == Kind::showing &&
             !RemotePairingControllerTestAccess::body(*window_).typedCode.empty();
    }));
    auto p = phone();
    ASSERT_EQ(jsonInt(p->ask({{"op", "claim"}, {"code", RemotePairingControllerTestAccess::body(*window_).typedCode}}),
                      "status"),
              200);
    clock_.advance(3);
    // The sheet comes up; Allow takes a click once its first second has passed.
    const size_t asked = platform_.dialogs.shown().size();
    ASSERT_TRUE(
        pumpUntil([&] { return platform_.dialogs.hasSheet(*RemotePairingControllerTestAccess::panel(*window_)); }));
    ASSERT_EQ(platform_.dialogs.shown().size(), asked + 1);
    EXPECT_EQ(platform_.dialogs.shown().back().buttons[0].title, "Allow");
    clock_.advance(RemotePairingPolicy::allowDelay);
    ASSERT_TRUE(platform_.dialogs.press(0));
    EXPECT_EQ(RemotePairingControllerTestAccess::phase(*window_).kind, Kind::allowing);
    if (!refused) {
      ASSERT_TRUE(pumpUntil([&] { return RemotePairingControllerTestAccess::phase(*window_).kind == Kind::success; }));
      EXPECT_EQ(RemotePairingControllerTestAccess::body(*window_).headline, "\u201cTest Phone\u201d is paired");
      EXPECT_EQ(jsonString(p->ask({{"op", "redeem"}}), "verdict"), "ok");
      clock_.advance(2.9);
      clock_.runUntilIdle();
      EXPECT_TRUE(RemotePairingControllerTestAccess::isOpen(*window_)) << "the success lingers";
      clock_.advance(0.1);
      clock_.runUntilIdle();
      EXPECT_FALSE(RemotePairingControllerTestAccess::isOpen(*window_));
    } else {
      // Back to a code, with the failure under it.
      ASSERT_TRUE(pumpUntil([&] {
        return RemotePairingControllerTestAccess::body(*window_).detail.starts_with("Pairing didn't finish (");
      }));
      EXPECT_EQ(RemotePairingControllerTestAccess::phase(*window_).kind, Kind::showing);
      EXPECT_TRUE(
          RemotePairingControllerTestAccess::body(*window_).detail.ends_with("). Scan the new code to try again."))
          << RemotePairingControllerTestAccess::body(*window_).detail;
      clock_.advance(3);
      clock_.runUntilIdle();
      EXPECT_TRUE(RemotePairingControllerTestAccess::isOpen(*window_));
      EXPECT_EQ(jsonString(p->ask({{"op", "redeem"}, {"timeout", 1}}), "verdict"), "claimed");
      window_->close();
    }
  }
  auto devices = onQueue([&] { return link_->core()->store().devices.size(); });
  EXPECT_EQ(devices, 1u) << "only the allowed phone is trusted";
}

}  // namespace
}  // namespace qv
