/*
 * Drives the screen session state machine through its life with times passed in by hand, so
 * nothing here waits on a real clock. A session begins, is offered and answered at a matching
 * generation, and may be restarted, which raises the generation and calls for a new offer and
 * answer. ICE reports, keepalives and input move timestamps on the one held session, and `due`
 * turns those into a reason to end without ending anything itself. The policy test covers the
 * other way out, where account, sharing and scope settings decide whether to keep, downgrade or
 * end.
 */
#include "native/remote/share_commands/screen_session.h"

#include <gtest/gtest.h>

#include "native/remote/share_commands/remote_screen_media.h"

namespace qv {

// The session machine's test peer: whether the phone counts as controlling at a time.
struct ScreenSessionMachineTestAccess {
  static bool controlling(const ScreenSessionMachine& m, double now) { return m.controlling(now); }
};
namespace {

// Tests that need a foreign session use this id with its first digit changed to 4, so it stays
// well formed and fails only on identity.
const std::string kSessionId = "3f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f60";
const std::string kPhone = "phone-a";
constexpr double T0 = 5000;  // uptime at the start

struct ScreenSessionMachineTest : ::testing::Test {
  ScreenSessionMachine m;
  ScreenSession begin(bool control = true, double now = T0) {
    return m.begin(ScreenStart{kSessionId, true, "1", 1920}, kPhone, "Ada's phone", control, std::nullopt, now);
  }
  // Started, offered at gen 0 and answered at `now`.
  void live(double now = T0) {
    begin(true, now);
    m.offered(kSessionId, 0, now);
    // A failed ASSERT returns from this helper alone, so the calling test would carry on with an
    // unanswered session.
    ASSERT_EQ(m.answer(kSessionId, kPhone, 0, now), ScreenAnswerResult::ok);
  }
};

TEST_F(ScreenSessionMachineTest, AdmitAndBegin) {
  EXPECT_EQ(m.admit(kPhone), ScreenAdmission::fresh());
  ScreenSession s =
      m.begin(ScreenStart{kSessionId, true, std::nullopt, 1280}, kPhone, "Ada's phone", false, "accessibility", T0);
  // A new session has 20 s to produce an offer, counts its start as activity, and has neither a
  // lost connection nor any input yet.
  ScreenSession expected{kSessionId, kPhone, "Ada's phone", true,         false, "accessibility", 0, std::nullopt, 1280,
                         false,      false,  T0 + 20,       std::nullopt, T0,    std::nullopt};
  EXPECT_EQ(s, expected);
  EXPECT_EQ(m.session(), expected);
  // Asking for admission changes nothing: the owner is told which session it would replace,
  // another phone hears busy, and the ownership checks below still hold.
  EXPECT_EQ(m.admit(kPhone), ScreenAdmission::replace(expected));
  EXPECT_EQ(m.admit("phone-b"), ScreenAdmission::busy());
  EXPECT_TRUE(m.owned(kSessionId, kPhone));
  EXPECT_FALSE(m.owned(kSessionId, "phone-b"));
  // Ending hands back the final session and empties the machine, so a second end yields nothing
  // and any phone may start afresh.
  EXPECT_EQ(m.end(), expected);
  EXPECT_EQ(m.end(), std::nullopt);
  EXPECT_EQ(m.admit("phone-b"), ScreenAdmission::fresh());
}

TEST_F(ScreenSessionMachineTest, OfferAndAnswer) {
  begin();
  EXPECT_EQ(m.answer(kSessionId, kPhone, 0, T0 + 1), ScreenAnswerResult::invalid);  // before the offer
  m.offered(kSessionId, 1, T0 + 2);                                                 // another generation
  EXPECT_FALSE(m.session()->offered);
  m.offered(kSessionId, 0, T0 + 2);
  // The offer replaces the 20 s preparation limit with 30 s counted from the offer: 2 + 30 = 32.
  EXPECT_EQ(m.session()->deadline, T0 + 32);
  // A wrong phone or session id is answered with notFound, while the right pair with a wrong
  // generation or at the wrong moment gets invalid.
  EXPECT_EQ(m.answer(kSessionId, "phone-b", 0, T0 + 3), ScreenAnswerResult::notFound);
  EXPECT_EQ(m.answer("4f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f60", kPhone, 0, T0 + 3), ScreenAnswerResult::notFound);
  EXPECT_EQ(m.answer(kSessionId, kPhone, 1, T0 + 3), ScreenAnswerResult::invalid);
  EXPECT_EQ(m.answer(kSessionId, kPhone, 0, T0 + 3), ScreenAnswerResult::ok);
  EXPECT_EQ(m.session()->lastActivity, T0 + 3);
  EXPECT_EQ(m.session()->deadline, T0 + 32);                                        // left as it was
  EXPECT_EQ(m.answer(kSessionId, kPhone, 0, T0 + 4), ScreenAnswerResult::invalid);  // second answer
  // A repeated offer of the current generation waits for a new answer.
  m.offered(kSessionId, 0, T0 + 10);
  EXPECT_FALSE(m.session()->answered);
  EXPECT_EQ(m.session()->deadline, T0 + 40);
}

TEST_F(ScreenSessionMachineTest, Restart) {
  live();
  EXPECT_EQ(m.restart(kSessionId, "phone-b", T0 + 1), std::nullopt);
  // The returned number is the new generation. The refused restart above did not use one up, or
  // this would be 2.
  EXPECT_EQ(m.restart(kSessionId, kPhone, T0 + 5), 1);
  EXPECT_FALSE(m.session()->offered);
  EXPECT_FALSE(m.session()->answered);
  EXPECT_EQ(m.session()->lostSince, std::nullopt);
  EXPECT_EQ(m.session()->deadline, T0 + 25);
  EXPECT_EQ(m.session()->lastActivity, T0 + 5);
  // A restart does not have to wait for the previous one to be offered or answered.
  EXPECT_EQ(m.restart(kSessionId, kPhone, T0 + 6), 2);
  m.offered(kSessionId, 1, T0 + 7);  // a late offer of the old generation
  EXPECT_FALSE(m.session()->offered);
  EXPECT_EQ(m.restart(kSessionId, kPhone, T0 + 7), 3);

  // A lost connection's grace starts over at the restart, beside the new 20 s deadline.
  m.offered(kSessionId, 3, T0 + 8);
  ASSERT_EQ(m.answer(kSessionId, kPhone, 3, T0 + 8), ScreenAnswerResult::ok);
  // The loss is first dated T0 + 10, so without the restart its 60 s grace would run out at T0 +
  // 70.
  m.ice(kSessionId, "failed", T0 + 10);
  EXPECT_EQ(m.restart(kSessionId, kPhone, T0 + 50), 4);
  EXPECT_EQ(m.session()->lostSince, T0 + 50);
  // Two limits now run from T0 + 50: the 20 s offer deadline ends at 70 and the grace at 110, so
  // the timeout comes first.
  EXPECT_EQ(m.due(T0 + 69.9), std::nullopt);
  EXPECT_EQ(m.due(T0 + 70), "timeout");
  // The new answer lifts the offer deadline but does not clear the loss; only the grace is left,
  // ending at 50 + 60 = 110.
  m.offered(kSessionId, 4, T0 + 60);
  ASSERT_EQ(m.answer(kSessionId, kPhone, 4, T0 + 61), ScreenAnswerResult::ok);
  EXPECT_EQ(m.due(T0 + 109.9), std::nullopt);
  EXPECT_EQ(m.due(T0 + 110), "connection_lost");
}

TEST_F(ScreenSessionMachineTest, DeadlinesAndIdleness) {
  EXPECT_EQ(m.due(T0), std::nullopt);
  begin();
  // `nextafter` gives the largest double below the deadline, which pins the limit as inclusive:
  // not due just before it, due exactly on it.
  EXPECT_EQ(m.due(std::nextafter(T0 + 20, 0.0)), std::nullopt);
  EXPECT_EQ(m.due(T0 + 20), "timeout");  // preparing past 20 s
  m.offered(kSessionId, 0, T0 + 10);
  EXPECT_EQ(m.due(T0 + 39.9), std::nullopt);
  EXPECT_EQ(m.due(T0 + 40), "timeout");  // offered, unanswered past 30 s
  ASSERT_EQ(m.answer(kSessionId, kPhone, 0, T0 + 11), ScreenAnswerResult::ok);
  EXPECT_EQ(m.due(T0 + 500), std::nullopt);  // the old deadline no longer counts

  // Idle for 1800 s, refreshed by keepalive and input only from the owner or the session.
  EXPECT_FALSE(m.keepalive(kSessionId, "phone-b", T0 + 1000));
  // Idleness counts from the answer at T0 + 11. Had the refused keepalive refreshed it, the
  // session would not be due before T0 + 2800.
  EXPECT_EQ(m.due(T0 + 11 + 1800), "timeout");
  EXPECT_TRUE(m.keepalive(kSessionId, kPhone, T0 + 1000));
  EXPECT_EQ(m.due(T0 + 2799.9), std::nullopt);
  EXPECT_EQ(m.due(T0 + 2800), "timeout");
  m.input("4f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f60", T0 + 2000);
  EXPECT_EQ(m.due(T0 + 2800), "timeout");
  // Input names only its session, not a phone. It counts as activity too, moving the idle limit to
  // 2000 + 1800 = 3800.
  m.input(kSessionId, T0 + 2000);
  EXPECT_EQ(m.session()->lastInput, T0 + 2000);
  EXPECT_EQ(m.due(T0 + 3799), std::nullopt);
}

TEST_F(ScreenSessionMachineTest, IceLostConnection) {
  live();
  m.ice(kSessionId, "disconnected", T0 + 10);
  m.ice(kSessionId, "disconnected", T0 + 20);
  m.ice(kSessionId, "failed", T0 + 30);
  EXPECT_EQ(m.session()->lostSince, T0 + 10);  // the first report counts
  // A state that is neither a loss nor a recovery leaves the running grace alone, and so does a
  // recovery reported for another session.
  m.ice(kSessionId, "checking", T0 + 40);
  m.ice("4f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f60", "connected", T0 + 40);
  EXPECT_EQ(m.session()->lostSince, T0 + 10);
  EXPECT_EQ(m.due(T0 + 69.9), std::nullopt);
  EXPECT_EQ(m.due(T0 + 70), "connection_lost");
  // Both "completed" and "connected" clear the loss, so the next failure starts a full new grace.
  m.ice(kSessionId, "completed", T0 + 50);
  EXPECT_EQ(m.session()->lostSince, std::nullopt);
  m.ice(kSessionId, "failed", T0 + 60);
  m.ice(kSessionId, "connected", T0 + 61);
  EXPECT_EQ(m.due(T0 + 200), std::nullopt);
}

TEST_F(ScreenSessionMachineTest, UnansweredDeadlineWinsOverLostConnection) {
  begin();
  // Dating the failure before the start makes both limits overdue at T0 + 20, the grace since T0 +
  // 10. Only then does the order of the checks show.
  m.ice(kSessionId, "failed", T0 - 50);
  EXPECT_EQ(m.due(T0 + 20), "timeout");
}

TEST_F(ScreenSessionMachineTest, DisplayDowngradeAndControlling) {
  live();
  m.display(kSessionId, "42");
  m.display("4f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f60", "7");
  EXPECT_EQ(m.session()->displayId, "42");

  // The control permission alone is not controlling: it also takes input less than 10 s old.
  EXPECT_FALSE(ScreenSessionMachineTestAccess::controlling(m, T0 + 1));  // no input yet
  m.input(kSessionId, T0 + 100);
  EXPECT_TRUE(ScreenSessionMachineTestAccess::controlling(m, T0 + 100));
  EXPECT_TRUE(ScreenSessionMachineTestAccess::controlling(m, T0 + 109.9));
  EXPECT_FALSE(ScreenSessionMachineTestAccess::controlling(m, T0 + 110));
  m.downgrade("scope");
  EXPECT_FALSE(m.session()->control);
  EXPECT_EQ(m.session()->controlReason, "scope");
  // The last input is only 1 s old here, so the lost permission alone makes this false.
  EXPECT_FALSE(ScreenSessionMachineTestAccess::controlling(m, T0 + 101));

  ScreenSessionMachine empty;
  empty.downgrade("scope");
  EXPECT_EQ(empty.session(), std::nullopt);
  EXPECT_FALSE(ScreenSessionMachineTestAccess::controlling(empty, T0));
}

// The session's other half: media results and events name their session.
static_assert(std::is_abstract_v<RemoteScreenMedia>);
TEST(ScreenMediaValues, CompareByCaseAndPayload) {
  EXPECT_EQ(ScreenMediaEvent::ice(kSessionId, "failed"), ScreenMediaEvent::ice(kSessionId, "failed"));
  // The payloads are identical, so this fails if equality ignores the kind of event.
  EXPECT_NE(ScreenMediaEvent::ice(kSessionId, "failed"), ScreenMediaEvent::display(kSessionId, "failed"));
  EXPECT_NE(ScreenMediaError{"webrtc"}, ScreenMediaError{"stopped"});
}

TEST_F(ScreenSessionMachineTest, Policy) {
  const std::vector<std::string> both{"chat", "screen_view", "screen_control"};
  // In order: signed in, phone enabled, paused, sharing on, the phone's scopes (nullopt when it
  // has no trust entry), accessibility granted.
  const ScreenPolicyInput ok{true, true, false, true, both, true};
  EXPECT_EQ(m.policy(ok), ScreenPolicyAction::keep());  // no session
  begin(true);

  // One call per row rather than an array of rows: GCC 12 at -O3 reports the optional
  // members of a partly built array as maybe-uninitialized on its unwinding path.
  const auto check = [&](const char* name, const ScreenPolicyInput& in, const ScreenPolicyAction& action) {
    EXPECT_EQ(m.policy(in), action) << name;
  };
  using A = ScreenPolicyAction;
  const std::vector<std::string> viewOnly{"screen_view"};
  check("all well", ok, A::keep());
  // The first two rows break several conditions at once to fix precedence: signed out beats
  // everything, and a missing trust entry beats disabled, paused and sharing off. The rows after
  // them break one condition each.
  check("signed out wins", {false, false, true, false, std::nullopt, false}, A::end("signed_out"));
  check("no trust entry", {true, false, true, false, std::nullopt, true}, A::end("revoked"));
  check("disabled", {true, false, false, true, both, true}, A::end("paused"));
  check("paused", {true, true, true, true, both, true}, A::end("paused"));
  check("sharing off", {true, true, false, false, both, true}, A::end("sharing_off"));
  // Holding the control scope does not make up for a missing view scope: the session ends instead
  // of being downgraded.
  check("no view scope", {true, true, false, true, std::vector<std::string>{"screen_control"}, true}, A::end("scope"));
  check("no control scope", {true, true, false, true, viewOnly, true}, A::downgrade());
  check("no accessibility", {true, true, false, true, both, false}, A::downgrade());

  // Beginning again without an end replaces the held session.
  begin(false);  // a viewing session is never downgraded
  EXPECT_EQ(m.policy({true, true, false, true, viewOnly, false}), A::keep());
}

}  // namespace
}  // namespace qv
