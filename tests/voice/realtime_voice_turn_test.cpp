/*
 * Checks which responses a voice turn lets through as they are requested, begun, finished and
 * interrupted. requested notes a response asked for, begin makes it the running one, accepts tells
 * whether output under an id still counts, and finish or interrupt ends it. An interruption shuts
 * the turn until a later begin succeeds, and the ids it remembers stay refused after that.
 */
#include "native/voice/realtime_voice_turn.h"

#include <gtest/gtest.h>

namespace qv {

// The turn's test peer: the interruptions it remembers.
struct RealtimeVoiceTurnTestAccess {
  static const std::unordered_set<std::string>& interrupted(const RealtimeVoiceTurn& t) { return t.interrupted_; }
};

namespace {

using Id = std::optional<std::string>;

TEST(RealtimeVoiceTurn, FreshTurnAcceptsAnyResponse) {
  RealtimeVoiceTurn turn;
  EXPECT_TRUE(turn.accepts("r1"));
  EXPECT_TRUE(turn.accepts(std::nullopt));
  EXPECT_FALSE(turn.inProgress());
}

TEST(RealtimeVoiceTurn, RunningTurnGatesOtherResponses) {
  RealtimeVoiceTurn turn;
  turn.begin("r1");
  EXPECT_TRUE(turn.accepts("r1"));
  EXPECT_TRUE(turn.accepts(std::nullopt));
  EXPECT_FALSE(turn.accepts("r2"));

  EXPECT_FALSE(turn.finish("r2"));
  EXPECT_TRUE(turn.inProgress());
  // A finish without an id ends the running response, here r1, while the one above with another id
  // is refused and leaves it running.
  EXPECT_TRUE(turn.finish(std::nullopt));
  EXPECT_FALSE(turn.inProgress());
}

// A response asked for before an interruption but announced after it answers the old question.
TEST(RealtimeVoiceTurn, AResponseAskedForBeforeAnInterruptionIsRefusedWhenItArrives) {
  RealtimeVoiceTurn turn;
  turn.requested();
  EXPECT_TRUE(turn.awaitingCreation());
  EXPECT_EQ(turn.interrupt(), std::nullopt) << "nothing was announced yet, so nothing is running";
  EXPECT_TRUE(turn.awaitingCreation());
  // This begin uses up the outstanding request but starts nothing, because the interruption came
  // between the two. The request made afterwards can start.
  EXPECT_FALSE(turn.begin("old"));
  EXPECT_FALSE(turn.awaitingCreation());
  EXPECT_FALSE(turn.inProgress());
  EXPECT_FALSE(turn.accepts("old"));
  EXPECT_FALSE(turn.finish("old"));

  turn.requested();
  EXPECT_TRUE(turn.begin("new"));
  EXPECT_TRUE(turn.accepts("new"));
  EXPECT_TRUE(turn.finish("new"));
}

TEST(RealtimeVoiceTurn, TurnWithoutIdAcceptsAllButFinishesOnlyWithoutId) {
  RealtimeVoiceTurn turn;
  turn.begin(std::nullopt);
  EXPECT_TRUE(turn.accepts("r1"));
  EXPECT_FALSE(turn.finish("r1"));
  EXPECT_TRUE(turn.inProgress());
  EXPECT_TRUE(turn.finish(std::nullopt));
}

TEST(RealtimeVoiceTurn, InterruptRefusesEverythingUntilNextBegin) {
  RealtimeVoiceTurn turn;
  turn.begin("r1");
  EXPECT_EQ(turn.interrupt(), Id("r1"));
  EXPECT_EQ(turn.interrupt(), std::nullopt);  // nothing left running
  for (const Id& id : {Id("r1"), Id("r2"), Id()}) {
    EXPECT_FALSE(turn.accepts(id));
    EXPECT_FALSE(turn.finish(id));
  }
  // Opens the turn again without an id, so from here only the remembered interruption of r1
  // refuses anything.
  turn.begin(std::nullopt);
  EXPECT_FALSE(turn.accepts("r1"));
  EXPECT_TRUE(turn.accepts("r2"));
  EXPECT_TRUE(turn.accepts(std::nullopt));
}

TEST(RealtimeVoiceTurn, FinishedResponseInterruptedLaterStaysRefused) {
  RealtimeVoiceTurn turn;
  turn.begin("r1");
  ASSERT_TRUE(turn.finish("r1"));
  // Nothing is running, so no id is returned, yet this still marks the finished r1 as interrupted.
  EXPECT_EQ(turn.interrupt(), std::nullopt);
  turn.begin(std::nullopt);
  EXPECT_FALSE(turn.accepts("r1"));
  EXPECT_TRUE(turn.accepts("r2"));
}

TEST(RealtimeVoiceTurn, InterruptedSetIsCutBackToNewestPastCap) {
  RealtimeVoiceTurn turn;
  for (int i = 0; i < 128; ++i) {
    turn.begin(std::to_string(i).insert(0, 1, 'r'));
    turn.interrupt();
  }
  EXPECT_EQ(RealtimeVoiceTurnTestAccess::interrupted(turn).size(), 128u);
  // The 129th id passes the cap of 128, and the set drops all the older ones at once, not just the
  // oldest.
  turn.begin("newest");
  turn.interrupt();
  EXPECT_EQ(RealtimeVoiceTurnTestAccess::interrupted(turn).size(), 1u);

  turn.begin(std::nullopt);
  EXPECT_TRUE(turn.accepts("r0"));
  EXPECT_TRUE(turn.accepts("r127"));
  EXPECT_FALSE(turn.accepts("newest"));
}

}  // namespace
}  // namespace qv
