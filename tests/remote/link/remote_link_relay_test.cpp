// The phone link against the loopback relay and the independent phone: commands, replies,
// faults, revocations, pairing's sign-out and a desktop session with a stand-in media host.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>

#include "native/remote/share_commands/remote_screen_media.h"
#include "native/remote/share_commands/screen_wire.h"
#include "tests/remote/link/relay_fixture.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

using namespace relaytest;

// up() returns before a heartbeat is certain, so the test first waits for one. The relay's state
// then has an entry at index 0 to read.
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
  // A ping is answered whenever the relay sends one.
  control({{"op", "ping"}, {"data", "probe"}});
  // The payload is searched for in the list of pongs rather than compared with the whole list, so
  // answers to other pings cannot fail the test.
  EXPECT_TRUE(tickUntil([&](RemoteLink&) {
    const Json answered = control({{"op", "state"}})["pong_data"];
    return std::find(answered.begin(), answered.end(), "probe") != answered.end();
  }));
  auto snap = link_->snapshot();
  ASSERT_EQ(snap.devices.size(), 1u);
  EXPECT_EQ(snap.devices[0].status, "active");
  EXPECT_EQ(snap.connection, "online");
  EXPECT_EQ(snap.macName, "Test Mac");
}

// A separate RemoteSupabase client makes the calls instead of the link, so the test can choose
// malformed parameters and wrong tokens freely. The link is brought up first because the cases
// need a registered Mac and a token the relay knows.
TEST_F(RelayFixture, WrongCallsGetTheRelaysOwnErrorBodies) {
  startRelay();
  makeLink();
  up();
  RemoteSupabase client(base(), kApiKey, http_, callbacks_.executor(), 5);
  const std::string mac = macId();
  // One call and the exact status and code it must come back with. A missing parameter and a
  // parameter of the wrong type are told apart: without p_state the heartbeat is 404
  // "no_such_function", with p_state 5 it is 400 "invalid".
  struct Case {
    std::string name;
    Json params;
    std::string token;
    RemoteCloudError error;
  };
  const std::vector<Case> cases = {
      {"qv_remote_heartbeat", {{"p_mac_id", mac}, {"p_app_version", nullptr}}, token_, {404, "no_such_function"}},
      {"qv_remote_heartbeat",
       {{"p_mac_id", mac}, {"p_state", 5}, {"p_app_version", nullptr}},
       token_,
       {400, "invalid"}},
      {"qv_remote_pull", {{"p_mac_id", mac}, {"p_limit", true}}, token_, {400, "invalid"}},
      {"qv_remote_ack",
       {{"p_mailbox_ids", {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}}, {"p_status", "received"}},
       token_,
       {400, "invalid"}},
      {"qv_remote_pull", {{"p_mac_id", mac}, {"p_limit", 50}}, "not-a-token", {401, "not_signed_in"}},
      {"qv_remote_pull",
       {{"p_mac_id", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"}, {"p_limit", 50}},
       token_,
       {404, "not_found"}},
      {"qv_remote_pull",
       {{"p_mac_id", mac}, {"p_limit", 50}},
       test::accessToken("7d2b1c9e-0000-4000-8000-0000000000aa"),
       {403, "not_mac_session"}},
  };
  // The second session's token is made known to the relay under the same user. Without this the
  // last case would be refused as 401 "not_signed_in" and would not reach the check that the
  // session is the one that registered the Mac.
  control({{"op", "user"}, {"token", test::accessToken("7d2b1c9e-0000-4000-8000-0000000000aa")}, {"user_id", kUser}});
  expectRefusals({"invalid", "not_signed_in", "not_mac_session"});
  for (const auto& c : cases) {
    // The callback writes to this promise by reference, so the loop must block on the future
    // before the iteration ends. That also keeps the calls strictly one after another.
    std::promise<RemoteCloudResult> result;
    client.rpc(c.name, c.params, c.token, [&](RemoteCloudResult r) { result.set_value(std::move(r)); });
    auto r = result.get_future().get();
    // This stops the test when a call succeeds, because r.error() may only be read from a result
    // that holds an error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << " " << c.params.dump();
  }
  // Seven calls were refused but four are recorded here, so a refusal and a violation are not the
  // same thing to the relay.
  EXPECT_EQ(control({{"op", "state"}})["violations"].size(), 4u);
  control({{"op", "forgive"}});
}

// The relay is taken down before the link is started, so the very first registration fails. The
// link must then recover from having no earlier connection to fall back on.
TEST_F(RelayFixture, RelayDownAtStartThenUp) {
  startRelay();
  control({{"op", "down"}});
  makeLink();
  link_->start();
  // The wait is on the failing flag and not on the connection state, since a link that has only
  // just started may not be online either.
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return RemoteLinkTestAccess::relayFailing(l); }));
  EXPECT_EQ(onQueue([&] { return link_->connectionState(); }), "offline");
  EXPECT_EQ(onQueue([&] { return RemoteLinkTestAccess::registerError(*link_)->code(); }), "unavailable");
  control({{"op", "down"}, {"on", false}});
  // The link's retry timing follows clock_, so the test moves that clock forward instead of
  // sleeping.
  clock_.advance(15);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered() && RemoteLinkTestAccess::socketJoined(l); }));
  auto phone = pairPhone();
  roundTrip(*phone, "after the outage");
  expectEveryRowAckedOnce();
}

TEST_F(RelayFixture, AStoreThatCannotBeWrittenFailsTheConnectionWithItsReason) {
  startRelay();
  makeLink();
  up();
  // Capturing starts after up(), so a matching line can only come from the reconnect this test
  // provokes.
  test::LogCapture log;
  // The next pull's watermark cannot be saved: the connection fails, and says why.
  onQueue([&] { secrets_.failWrites = true; });
  // Writes already fail by now, and dropping the socket forces a new connection, whose pull is
  // what needs to save the watermark.
  control({{"op", "drop_sockets"}});
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !RemoteLinkTestAccess::socketJoined(l); }));
  // The reconnect is delayed, so without this step the ticks below would not get as far as the
  // failing attempt.
  clock_.advance(3);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.starts_with("phone link: connecting failed ("); });
  }));
  EXPECT_FALSE(onQueue([&] { return RemoteLinkTestAccess::socketJoined(*link_); }));
}

TEST_F(RelayFixture, FaultsOnTheWayStillRunEachCommandOnce) {
  startRelay();
  makeLink(3);
  up();
  auto phone = pairPhone();

  // The socket drops between the doorbell and the pull, and the first pull fails.
  control({{"op", "fault"}, {"name", "qv_remote_pull"}, {"status", 503}});
  // The fault is armed first, then the sockets go, and only then is the command sent. No doorbell
  // can reach the link over the old socket, so the command has to be found by a pull after
  // reconnecting, and the first such pull gets the 503.
  control({{"op", "drop_sockets"}});
  sendCommand(*phone, "socket dropped");
  // Seeing the link notice the loss first matters: otherwise the socketJoined check further down
  // could be satisfied by the old socket.
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !RemoteLinkTestAccess::socketJoined(l); }));
  clock_.advance(16);
  ASSERT_TRUE(tickUntil(
      [&](RemoteLink& l) { return commandsRun("socket dropped") == 1 && RemoteLinkTestAccess::socketJoined(l); }));
  // Reading the reply also takes it off the phone's queue. Left there, it would be returned to the
  // next receive and taken for another command's answer.
  EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok");

  // Replies lost after the relay applied the call, a pull that times out and an
  // acknowledgement that fails: leased rows come back until acknowledged, and each command
  // runs once and each row is acknowledged once.
  struct Case {
    // The text is both the command's content and the key for commandsRun, so it must differ
    // between cases for the counts to stay separate.
    std::string text;
    std::vector<Json> faults;
  };
  // The third case delays its pull by 4, longer than the 3 passed to makeLink, and this is the
  // pull that times out. Its acknowledgement then fails too, so the row has to survive two
  // different faults.
  const std::vector<Case> cases = {
      {"pull reply lost", {{{"name", "qv_remote_pull"}, {"lose_reply", true}}}},
      {"ack reply lost", {{{"name", "qv_remote_ack"}, {"lose_reply", true}}}},
      {"slow pull, failed ack",
       {{{"name", "qv_remote_pull"}, {"status", 0}, {"delay", 4}}, {{"name", "qv_remote_ack"}, {"status", 500}}}},
  };
  for (const auto& c : cases) {
    // The fault is taken by value because the control operation is added to it, while the table of
    // cases is const.
    for (Json fault : c.faults) {
      fault["op"] = "fault";
      control(fault);
    }
    sendCommand(*phone, c.text);
    ASSERT_TRUE(pollUntilEveryRowAcked()) << c.text;
    EXPECT_EQ(commandsRun(c.text), 1u) << c.text;
    EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok") << c.text;
  }
  // Rows are in the order sent: index 0 is "socket dropped" and index 1 is "pull reply lost". Two
  // or more deliveries there prove that the row really was leased twice, so a run count of one
  // comes from the link recognising the repeat.
  auto mail = control({{"op", "state"}})["mail"];
  for (const auto& row : mail) EXPECT_EQ(row["acks"].size(), 1u) << row.dump();
  EXPECT_GE(mail[1]["deliveries"].get<int>(), 2) << "the row whose pull reply was lost came back";
}

// Two different losses are covered: a join the relay refuses outright, and a socket that stays
// open but stops answering, which the link can only discover from the missing heartbeat reply.
TEST_F(RelayFixture, RefusedJoinBacksOffAndUnansweredHeartbeatReconnects) {
  startRelay();
  makeLink(5, 1);
  control({{"op", "refuse_join"}});
  link_->start();
  // reconnectDelay holds the wait for the next failure, not the one now running. It is 2 at rest;
  // the refusal schedules a retry in 2 and doubles the value to 4. That is why advancing the clock
  // by 2 below is enough, and why a successful join brings it back to 2.
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered() && RemoteLinkTestAccess::reconnectDelay(l) == 4; }));
  // Registration and the socket are independent: the Mac can be registered while its join has been
  // refused.
  EXPECT_FALSE(onQueue([&] { return RemoteLinkTestAccess::socketJoined(*link_); }));
  clock_.advance(2);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return RemoteLinkTestAccess::socketJoined(l); }));
  EXPECT_EQ(onQueue([&] { return RemoteLinkTestAccess::reconnectDelay(*link_); }), 2);

  control({{"op", "silence_heartbeats"}});
  ASSERT_TRUE(tickUntil(
      [](RemoteLink& l) { return !RemoteLinkTestAccess::socketJoined(l) && !RemoteLinkTestAccess::connected(l); }));
  // Answers are switched on again before the clock moves, or the next socket would be dropped for
  // the same reason as this one.
  control({{"op", "silence_heartbeats"}, {"on", false}});
  clock_.advance(2);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return RemoteLinkTestAccess::socketJoined(l); }));
  auto phone = pairPhone();
  roundTrip(*phone, "after the heartbeat");
}

TEST_F(RelayFixture, MalformedAndOversizeRowsAreAcknowledgedAndGoodOnesStillRun) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  const std::string mac = macId();
  // The bad rows are put in the mailbox ahead of the good command, so the link has to get past
  // them to run it. They cover an envelope that is a string, one without its fields and with a
  // numeric created_at, one of 600000 characters, and a null one with a numeric mailbox id.
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"envelope", "not an envelope"}}}});
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"envelope", {{"v", 1}}}, {"created_at", 5}}}});
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"envelope", std::string(600000, 'x')}}}});
  control({{"op", "put_row"}, {"mac_id", mac}, {"row", {{"mailbox_id", 42}, {"envelope", nullptr}}}});
  roundTrip(*phone, "among bad rows");
  // The mailbox is acknowledged once the whole batch is handled, after the answers went out.
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    // A row whose mailbox id is not a string cannot be named in an acknowledgement, so the wait
    // lets it pass. Requiring an acknowledgement for it would make the wait run out.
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
  // Five rows are in the mailbox: the four bad ones and the good command. The one with id 42 is
  // left out, which gives 5 - 1 = 4.
  EXPECT_EQ(acked, 4u);
}

TEST_F(RelayFixture, ExpiredTokenIsReadAgainAndTheCallRetried) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  // A refreshed token of the same session keeps the registration; a token of a new session
  // needs a new one, as the relay binds a Mac to the session that registered it.
  struct Case {
    // The count of registrations is a running total since the link started, not the number this
    // case adds. The first case stays at 1, and the second expects 2.
    std::string token;
    size_t registrations;
  };
  const std::vector<Case> cases = {
      {test::accessToken("7d2b1c9e-0000-4000-8000-000000000001", "b"), 1},
      {test::accessToken("7d2b1c9e-0000-4000-8000-000000000002", "c"), 2},
  };
  std::string old = token_;
  // The relay no longer knows the token the link holds: its next call is refused.
  expectRefusals({"not_signed_in"});
  for (const auto& c : cases) {
    // The old token is made unusable, the new one is made known to the relay, and only then is it
    // stored where the link reads it. In another order the link could pick up a token that the
    // relay still refuses.
    control({{"op", "forget_token"}, {"token", old}});
    control({{"op", "user"}, {"token", c.token}, {"user_id", kUser}});
    storeSession(c.token);
    old = c.token;
    const std::string text = "with token " + std::to_string(c.registrations);
    // The command is sent while the link still holds the old token, so it can run only after the
    // link has recovered by itself.
    sendCommand(*phone, text);
    clock_.advance(61);
    // The two waits separate the steps: first the link must hold the new token, then, after more
    // time has passed, it must be registered and have run the command.
    ASSERT_TRUE(tickUntil([&](RemoteLink& l) {
      return RemoteLinkTestAccess::session(l) && RemoteLinkTestAccess::session(l)->token == c.token;
    })) << text;
    clock_.advance(61);
    ASSERT_TRUE(tickUntil([&](RemoteLink& l) { return commandsRun(text) == 1 && l.registered(); })) << text;
    EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok") << text;
    auto calls = control({{"op", "state"}})["calls"];
    EXPECT_EQ(static_cast<size_t>(std::count(calls.begin(), calls.end(), "qv_remote_mac_register")), c.registrations)
        << text;
  }
  expectEveryRowAckedOnce();
}

TEST_F(RelayFixture, SleepClosesTheLinkAndWakeCatchesUp) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  link_->systemWillSleep();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !RemoteLinkTestAccess::connected(l); }));
  EXPECT_EQ(onQueue([&] { return link_->connectionState(); }), "offline");
  EXPECT_FALSE(onQueue([&] { return link_->ready(); }));
  // The command waits in the relay's mailbox while the link is closed. Its default lifetime
  // outlasts the 120 the clock moves on, otherwise it would be answered as expired after waking
  // rather than run.
  sendCommand(*phone, "while asleep");
  clock_.advance(120);
  // Ticks keep coming during sleep, and plenty of time has passed, yet they must not reopen the
  // connection or pull.
  for (int i = 0; i < 5; ++i) onQueue([&] { link_->tick(); });
  EXPECT_EQ(commandsRun("while asleep"), 0u);
  link_->systemDidWake();
  ASSERT_TRUE(tickUntil(
      [&](RemoteLink& l) { return commandsRun("while asleep") == 1 && RemoteLinkTestAccess::socketJoined(l); }));
  EXPECT_EQ(jsonString(receive(*phone), "verdict"), "ok");
  // This is declared outside the wait so that the list which satisfied it is still there for the
  // check below. The last entry must be "online", while "asleep" may stand anywhere before it.
  Json heartbeats;
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    heartbeats = control({{"op", "state"}})["heartbeats"];
    return !heartbeats.empty() && heartbeats.back() == "online";
  }));
  EXPECT_NE(std::find(heartbeats.begin(), heartbeats.end(), "asleep"), heartbeats.end());
}

// The steps share one link and build on each other: the trusted phone from the start is the one
// revoked later, and removing the Mac comes last because it switches the link off.
TEST_F(RelayFixture, RevocationsUnapprovedPhonesAndPause) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();

  // Paused: the command is refused with "paused" and never reaches the backend. The snapshot
  // is read once the link's queue has taken the switch: a publish already under way there
  // may still carry the earlier state.
  link_->setPaused(true);
  EXPECT_TRUE(onQueue([&] { return link_->snapshot().paused; }));
  sendCommand(*phone, "while paused");
  auto answer = receive(*phone);
  // The verdict says only that the sealed answer opened on the phone. Whether the command was
  // accepted is in the body, so a refusal also has the verdict "ok".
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
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !RemoteLinkTestAccess::connected(l); }));
  EXPECT_EQ(link_->snapshot().connection, "off");
  // The clock moves by one before and after sending, so the command's time falls strictly between
  // switch-off and switch-on. With equal times it would not be clear which side of the switch it
  // belongs to.
  clock_.advance(1);
  sendCommand(*phone, "while off");
  clock_.advance(1);
  link_->setEnabled(true);
  // The link must have rejoined and acknowledged the whole mailbox. Then a run count of zero means
  // the command was refused, not that it is still waiting.
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) {
    if (!RemoteLinkTestAccess::socketJoined(l)) return false;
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
    // The list is filled from the link's callback on another thread, so each read of it takes the
    // mutex.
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
  // The snapshot lists the paired phone and the stranger together, so a device that is not
  // approved still shows up there.
  EXPECT_EQ(snap.devices.size(), 2u);

  // The relay revokes the trusted phone: it leaves the trust store and the backend hears it.
  control({{"op", "revoke_device"}, {"device_id", phoneId_}});
  clock_.advance(61);
  // The stranger was never put in the trust store, so revoking the one trusted phone leaves the
  // store empty.
  ASSERT_TRUE(tickUntil([&](RemoteLink& l) { return l.core()->store().devices.empty(); }));
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    auto device = backendOps("device");
    return !device.empty() && device.back()["status"] == "revoked";
  }));
  EXPECT_EQ(backendOps("device").back()["device_ids"], Json::array({phoneId_}));
  {
    std::lock_guard lock(mutex_);
    // The device list has been read again by now and the stranger is still in it, but the count
    // stays at 1: a phone that was already reported is not reported a second time.
    EXPECT_EQ(unapproved_.size(), 1u);
  }

  // The relay removes this Mac: the link switches itself off.
  expectRefusals({"revoked"});
  control({{"op", "revoke_mac"}, {"mac_id", macId()}});
  clock_.advance(61);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return link_->snapshot().removed; }));
  snap = link_->snapshot();
  EXPECT_FALSE(snap.enabled);
  EXPECT_EQ(snap.connection, "off");
  // The removal is also written to the defaults, so it outlives this link object.
  EXPECT_EQ(defaults_.boolValue(RemoteWire::removedKey), true);
  EXPECT_TRUE(link_->voided(static_cast<int64_t>(clock_.now())));
}

TEST_F(RelayFixture, RegistrationFailuresWaitTheirTime) {
  startRelay();
  makeLink();
  // The fault answers one registration only. Nothing clears it, and the second attempt below
  // succeeds.
  control(
      {{"op", "fault"}, {"name", "qv_remote_mac_register"}, {"status", 429}, {"body", {{"message", "rate_limited"}}}});
  link_->start();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return RemoteLinkTestAccess::registerError(l).has_value(); }));
  EXPECT_EQ(onQueue([&] { return *RemoteLinkTestAccess::registerError(*link_); }), RemoteLinkError::rateLimited);
  // Being rate limited is an answer from a working relay, so it must not count as an outage,
  // unlike the "unavailable" error when the relay is down.
  EXPECT_FALSE(onQueue([&] { return RemoteLinkTestAccess::relayFailing(*link_); }));
  // The wait after a 429 is 600. At 599 ticks must not register again, so the count stays at 1;
  // one more makes 600 and the next tick tries again.
  clock_.advance(599);
  for (int i = 0; i < 3; ++i) onQueue([&] { link_->tick(); });
  auto calls = control({{"op", "state"}})["calls"];
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "qv_remote_mac_register"), 1);
  clock_.advance(1);
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.registered(); }));
  EXPECT_FALSE(onQueue([&] { return RemoteLinkTestAccess::registerError(*link_).has_value(); }));
}

TEST_F(RelayFixture, SignOutTellsTheRelayAndWipesTheTrustStore) {
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone();
  const std::string mac = macId();
  link_->accountWillSignOut();
  // Stopping straight after the sign-out is deliberate pressure: the farewell heartbeat and the
  // pairing cancel must still reach the relay although the link is already stopping.
  link_->stop();
  // The secrets are read directly below, so the test first waits until the link has let go of its
  // core and session.
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return l.core() == nullptr && !RemoteLinkTestAccess::session(l); }));
  auto stored = secrets_.items.find("trust");
  ASSERT_NE(stored, secrets_.items.end());
  // The stored bytes are parsed again instead of asking the link, which proves that the wipe was
  // saved and not just made in memory.
  auto store = RemoteTrustStore::fromJson(*parseJson(std::string(stored->second.begin(), stored->second.end())));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->ownerId);
  EXPECT_TRUE(store->devices.empty());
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

// The media host as the link drives it: what was asked, and the completions to answer.
class RelayMedia final : public RemoteScreenMedia {
 public:
  // Guards log and started, which the link's threads write and the test thread reads.
  std::mutex mutex;
  std::vector<std::string> log;
  // The completion is kept instead of being called, so the test decides when the offer arrives and
  // what it contains.
  StartCompletion started;
  EventHandler handler;

  EventHandler onEvent() const override { return handler; }
  void setOnEvent(EventHandler h) override { handler = std::move(h); }
  // All checks pass, so a start is not turned down for the state of the machine the test runs on.
  ScreenPreflight preflight() override { return {true, true, true}; }
  void start(const ScreenMediaStart& s, StartCompletion c) override {
    std::lock_guard lock(mutex);
    log.push_back("start " + s.sessionId);
    started = std::move(c);
  }
  // The completion runs after the lock is released. The mutex is not recursive, so a completion
  // that called back into this object while it was held would deadlock.
  void answer(const std::string& id, const std::string&, AnswerCompletion c) override {
    {
      std::lock_guard lock(mutex);
      log.push_back("answer " + id);
    }
    c(Answered{});
  }
  // Only the request is noted; the completion is dropped, so a restart is never answered.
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
  // Takes the next answer and returns its body. Answers are read strictly in order, so each
  // command sent needs exactly one call, or the later checks compare the wrong reply.
  auto body = [&](Child& p) {
    auto answer = receive(p);
    EXPECT_EQ(jsonString(answer, "verdict"), "ok") << answer.dump();
    return answer["plaintext"]["body"];
  };
  // Waits until the relay has no row left without an acknowledgement. The text is only a label for
  // the failure message and does not pick out a row.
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
  // The two accepted commands are the ones the backend got, in the order sent, so index 1 is the
  // approval. Its step_up comes from the "uv" flag it was sent with.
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
  // A resent command is a duplicate without a reason. The routine action is outside the scopes
  // given at pairing. The screen start is within them, through "screen_view", but was sent without
  // "uv", so it is refused for the missing step-up.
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
    // A missing reason becomes nullopt, so the comparison also fails when a reply carries a reason
    // where none is expected.
    EXPECT_EQ(ack.contains("reason") ? std::optional<std::string>(ack["reason"].get<std::string>()) : std::nullopt,
              c.reason)
        << c.name;
  }
  // Expired before the Mac saw it.
  link_->systemWillSleep();
  ASSERT_TRUE(tickUntil([](RemoteLink& l) { return !RemoteLinkTestAccess::connected(l); }));
  // This event must be read here, since the next receive would otherwise return it instead of the
  // late command's answer.
  EXPECT_EQ(receive(*phone)["plaintext"]["type"], "evt.runtime") << "the phone hears the Mac go to sleep";
  // With a lifetime of 60 and the clock moved on by 120, the command is already out of date when
  // the Mac first pulls it.
  sendCommand(*phone, "late", "chat.send", {{"lifetime", 60}});
  clock_.advance(120);
  link_->systemDidWake();
  until("late");
  ack = body(*phone);
  EXPECT_EQ(ack["status"], "expired");
  // Still the two accepted commands: the duplicate, both refusals and the expired command were
  // answered by the link without reaching the backend.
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
  // Sends one command and returns the next message the phone opens. The relay's clock is set to
  // the test's first, so both agree on the command's time. The phone's own status line has to be
  // read before receive, as both come over the same pipe.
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
  // The start is accepted before the media host is asked, so the test waits for the stored
  // completion before calling it.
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
  // The relay's TURN function gave the servers, its credentials issued to this account.
  const Json& ice = offer["body"]["ice_servers"];
  const std::string at = "127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(ice.size(), 2u) << ice.dump();
  EXPECT_EQ(ice[0], (Json{{"urls", {"stun:" + at}}}));
  EXPECT_EQ(ice[1]["urls"], Json::array({"turn:" + at + "?transport=udp"}));
  EXPECT_TRUE(ice[1]["username"].get<std::string>().ends_with(":" + kUser)) << ice.dump();
  EXPECT_FALSE(ice[1]["credential"].get<std::string>().empty());
  // The generation number is sent back in the result, which ties the reply to the offer it
  // answers.
  ack = send("screen.answer", {{"session_id", sid}, {"gen", 0}, {"sdp", "v=0 answer"}});
  EXPECT_EQ(ack["body"]["result"], (Json{{"session_id", sid}, {"gen", 0}}));
  // The link hands the answer to the media host once its reply's relay call returns, which
  // may be after the phone already read the reply.
  ASSERT_TRUE(tickUntil([&](RemoteLink&) {
    std::lock_guard lock(media->mutex);
    // Two entries are the start and the answer. Waiting for both also fixes the order checked at
    // the end, because the stop comes only after them.
    return media->log.size() == 2;
  }));
  EXPECT_TRUE(link_->snapshot().screenSession);
  link_->stopScreen();
  auto ended = receive(*phone)["plaintext"];
  EXPECT_EQ(ended["body"], (Json{{"session_id", sid}, {"kind", "ended"}, {"reason", "stopped_on_mac"}}));
  std::lock_guard lock(media->mutex);
  EXPECT_EQ(media->log, (std::vector<std::string>{"start " + sid, "answer " + sid, "stop " + sid}));
  // Screen commands are handled between the link and the media host, so the backend sees none of
  // them.
  EXPECT_TRUE(backendOps("command").empty());
}

TEST_F(RelayFixture, BackendEventsReachThePhoneAndNewAlertsArePushed) {
  // The handler counts on the backend's thread while the test reads the count, hence the atomic.
  std::atomic<int> polls = 0;
  // The handler is in place before the link starts, so the first poll is already counted and
  // answered by it.
  backend_.setHandler("/api/remote/state", [&](const test::RecordedRequest& r) {
    // Each poll returns a new approval, A1, then A2, with a matching cursor. Without a fresh id
    // the second poll would hold nothing new to push.
    const int n = ++polls;
    Json reply = {{"cursor", "1.1." + std::to_string(n)},
                  {"events",
                   {{{"type", "evt.approval"},
                     {"body", {{"approval", {{"id", "A" + std::to_string(n)}, {"status", "pending"}}}}}}}}};
    // A poll without "since" has no cursor yet, so only that one also gets a full snapshot.
    if (r.target.find("since") == std::string::npos)
      reply["events"].push_back({{"type", "evt.snapshot"}, {"body", Json::object()}});
    return test::HttpReply{200, {{"Content-Type", "application/json"}}, dumpJson(reply)};
  });
  startRelay();
  makeLink();
  up();
  auto phone = pairPhone({"view"});
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return polls >= 1; }));
  // The poll's first event and the link's snapshot travel on their own: either may come first.
  std::map<std::string, Json> heard;
  // Exactly two messages are read and stored by type. Two of the same type would overwrite each
  // other and make one of the count checks fail.
  for (int i = 0; i < 2; ++i) {
    auto message = receive(*phone)["plaintext"];
    heard[message.value("type", "")] = message;
  }
  ASSERT_TRUE(heard.count("evt.approval"));
  ASSERT_TRUE(heard.count("evt.snapshot"));
  // The backend sent an empty body, so "you" and its scopes were added by the link for this phone.
  EXPECT_EQ(heard["evt.snapshot"]["body"]["you"]["scopes"], Json::array({"view"}));
  clock_.advance(3);
  ASSERT_TRUE(tickUntil([&](RemoteLink&) { return polls >= 2 && !control({{"op", "state"}})["notices"].empty(); }));
  auto notices = control({{"op", "state"}})["notices"];
  // Two approvals have arrived but one notice was sent: A1 came with the first poll and counts as
  // existing state, while A2 is new and is pushed.
  ASSERT_EQ(notices.size(), 1u) << "the first poll asks for no push";
  EXPECT_EQ(notices[0]["p_kind"], "approval");
  EXPECT_EQ(notices[0]["p_mac_id"], macId());
}

}  // namespace
}  // namespace qv
