/*
 * Follows a push-to-talk hold through begin, release, commit and response request, and checks how
 * the service's later replies are matched to it. Replies carry an id but no hint of which request
 * they answer, so the hold pairs them with its queued requests in order. A reply to a request from
 * an earlier hold is discarded or cancelled, and an id already seen is ignored. The test peer
 * exposes the epoch, the recorded byte count and the commit bookkeeping, so the tests can check
 * state that the decisions alone would not show.
 */
#include "native/voice/realtime_voice_hold.h"

#include <gtest/gtest.h>

namespace qv {

// The hold's test peer: the bookkeeping behind its decisions.
struct RealtimeVoiceHoldTestAccess {
  static const Uuid& epoch(const RealtimeVoiceHold& h) { return h.epoch_; }
  static int64_t releasedAudioBytes(const RealtimeVoiceHold& h) { return h.releasedAudioBytes_; }
  static size_t pendingCommitCount(const RealtimeVoiceHold& h) { return h.pendingCommitCount_; }
  static bool needsCommit(const RealtimeVoiceHold& h) { return h.needsCommit_; }
};

namespace {

using CD = RealtimeVoiceHold::CommitDecision;
using RD = RealtimeVoiceHold::ResponseDecision;

// A hold released with enough audio and committed.
void holdAndCommit(RealtimeVoiceHold& hold, int64_t bytes = 48'000) {
  // A failed ASSERT here leaves just this helper, and the calling test runs on. The hold must not
  // be held on entry, because begin() then returns nullopt.
  ASSERT_TRUE(hold.begin());
  ASSERT_TRUE(hold.release(bytes));
  ASSERT_TRUE(hold.enqueueCommit());
}

TEST(RealtimeVoiceHold, BeginWhileHeldKeepsEpoch) {
  RealtimeVoiceHold hold;
  // Copied by value on purpose: the peer returns a reference to the live member, which would
  // change along with begin().
  const Uuid initial = RealtimeVoiceHoldTestAccess::epoch(hold);
  auto first = hold.begin();
  ASSERT_TRUE(first);
  EXPECT_NE(*first, initial);
  EXPECT_EQ(hold.begin(), std::nullopt);
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::epoch(hold), *first);
  EXPECT_TRUE(hold.held());
}

TEST(RealtimeVoiceHold, ReleaseMeasuresAudio) {
  // The threshold is 4,800 bytes, which is 100 ms of 16-bit mono audio at 24 kHz. One byte less is
  // still recorded but owes no commit, and a negative count is recorded as 0.
  struct Case {
    int64_t bytes;
    bool needsCommit;
    int64_t recorded;
  } cases[] = {
      {4'799, false, 4'799}, {4'800, true, 4'800}, {-5, false, 0}, {0, false, 0}, {1'000'000, true, 1'000'000}};
  for (const auto& c : cases) {
    RealtimeVoiceHold hold;
    hold.begin();
    EXPECT_EQ(hold.release(c.bytes), c.needsCommit) << c.bytes;
    EXPECT_EQ(hold.canCommit(), c.needsCommit) << c.bytes;
    EXPECT_EQ(RealtimeVoiceHoldTestAccess::releasedAudioBytes(hold), c.recorded) << c.bytes;
    EXPECT_FALSE(hold.held());
  }
}

TEST(RealtimeVoiceHold, ReleaseWithoutHoldChangesNothing) {
  RealtimeVoiceHold hold;
  EXPECT_FALSE(hold.release(10'000));
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::releasedAudioBytes(hold), 0);
  hold.begin();
  hold.release(9'000);
  // The hold has already ended, so the larger count neither replaces 9,000 nor cancels the commit
  // still owed.
  EXPECT_FALSE(hold.release(20'000));
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::releasedAudioBytes(hold), 9'000);
  EXPECT_TRUE(hold.canCommit());
}

TEST(RealtimeVoiceHold, CanCommitUntilEnqueuedAndNotWhileHeld) {
  RealtimeVoiceHold hold;
  EXPECT_FALSE(hold.enqueueCommit());
  hold.begin();
  hold.release(4'800);
  EXPECT_TRUE(hold.canCommit());
  EXPECT_TRUE(hold.enqueueCommit());
  EXPECT_FALSE(hold.canCommit());
  EXPECT_FALSE(hold.enqueueCommit());
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::pendingCommitCount(hold), 1u);
  hold.begin();
  EXPECT_FALSE(hold.canCommit());
}

TEST(RealtimeVoiceHold, CommitQueueIsCapped) {
  RealtimeVoiceHold hold;
  // Nothing is acknowledged between rounds, so each one leaves its commit in the queue until the
  // cap of 32 is reached.
  for (int i = 0; i < 32; ++i) holdAndCommit(hold);
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::pendingCommitCount(hold), 32u);
  hold.begin();
  hold.release(4'800);
  // A refused commit stays owed: needsCommit remains set, so the same release can be committed
  // once there is room.
  EXPECT_FALSE(hold.enqueueCommit());
  EXPECT_TRUE(RealtimeVoiceHoldTestAccess::needsCommit(hold));
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::pendingCommitCount(hold), 32u);
  // One acknowledgement frees a place.
  EXPECT_EQ(hold.committed("item-0"), CD::discard);
  EXPECT_TRUE(hold.enqueueCommit());
}

TEST(RealtimeVoiceHold, AcknowledgementOfAbandonedHoldIsDiscarded) {
  RealtimeVoiceHold hold;
  holdAndCommit(hold);  // hold A
  hold.begin();         // hold B before A's acknowledgement
  // The oldest queued commit is A's, so "a" is matched to it although B is now the current hold.
  EXPECT_EQ(hold.committed("a"), CD::discard);
  EXPECT_FALSE(hold.ownsCurrentItem("a"));
  hold.release(4'800);
  hold.enqueueCommit();
  EXPECT_EQ(hold.committed("b"), CD::respond);
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::pendingCommitCount(hold), 0u);
  EXPECT_TRUE(hold.ownsCurrentItem("b"));
  EXPECT_FALSE(hold.acceptsTranscript("a"));
  EXPECT_TRUE(hold.acceptsTranscript("b"));
  // A transcript is accepted once per item; asking again for the same id is refused.
  EXPECT_FALSE(hold.acceptsTranscript("b"));
}

TEST(RealtimeVoiceHold, UnsolicitedAndRepeatedAcknowledgements) {
  RealtimeVoiceHold hold;
  hold.begin();
  hold.release(4'800);
  EXPECT_EQ(hold.committed("stray"), CD::discard);  // nothing was queued
  EXPECT_FALSE(hold.ownsCurrentItem("stray"));
  EXPECT_FALSE(hold.acceptsTranscript("stray"));
  // The discarded id was remembered, so its repeat is ignored, not decided again.
  EXPECT_EQ(hold.committed("stray"), CD::ignore);
  EXPECT_EQ(hold.committed(""), CD::ignore);
  EXPECT_FALSE(hold.ownsCurrentItem("unknown"));

  // The stray acknowledgement did not use up the commit owed by the release.
  ASSERT_TRUE(hold.enqueueCommit());
  EXPECT_EQ(hold.committed("mine"), CD::respond);
  EXPECT_EQ(hold.committed("mine"), CD::ignore);
}

TEST(RealtimeVoiceHold, ItemOfCurrentHoldIsNotOwnedWhileANewHoldIsHeld) {
  RealtimeVoiceHold hold;
  holdAndCommit(hold);
  ASSERT_EQ(hold.committed("x"), CD::respond);
  EXPECT_TRUE(hold.ownsCurrentItem("x"));
  hold.begin();
  EXPECT_FALSE(hold.ownsCurrentItem("x"));
}

TEST(RealtimeVoiceHold, ResponseRequestsArePairedInOrder) {
  RealtimeVoiceHold hold;
  hold.begin();
  EXPECT_FALSE(hold.enqueueResponse()) << "never while the keys are held";
  hold.release(4'800);
  EXPECT_TRUE(hold.enqueueResponse());
  EXPECT_EQ(hold.pendingResponseCount(), 1u);
  // An announcement without an id is cancelled but leaves the request queued, so "r1" can still be
  // paired with it.
  EXPECT_EQ(hold.responseCreated(""), RD::cancel);
  EXPECT_EQ(hold.pendingResponseCount(), 1u);
  EXPECT_EQ(hold.responseCreated("r1"), RD::accept);
  EXPECT_EQ(hold.responseCreated("r1"), RD::ignore);
  EXPECT_EQ(hold.responseCreated("r2"), RD::cancel) << "no request outstanding";
  EXPECT_EQ(hold.responseCreated("r2"), RD::ignore) << "still counts as seen";
  EXPECT_EQ(hold.pendingResponseCount(), 0u);
}

TEST(RealtimeVoiceHold, ResponseQueueIsCapped) {
  RealtimeVoiceHold hold;
  // No hold was ever begun: response requests need only that the keys are not held, since typed
  // questions ask for answers too.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(hold.enqueueResponse());
  EXPECT_FALSE(hold.enqueueResponse());
  EXPECT_EQ(hold.pendingResponseCount(), 64u);
}

TEST(RealtimeVoiceHold, TypedQuestionMakesEarlierRequestsForeign) {
  RealtimeVoiceHold hold;
  holdAndCommit(hold);
  ASSERT_TRUE(hold.enqueueResponse());  // for the hold
  // The hold's queued commit and response request stay in their queues, because the service will
  // still reply to them. They now belong to an earlier epoch, so those replies are turned away
  // while the request made afterwards is accepted.
  hold.acceptTypedQuestion();
  EXPECT_FALSE(hold.held());
  EXPECT_FALSE(hold.canCommit());
  EXPECT_EQ(RealtimeVoiceHoldTestAccess::releasedAudioBytes(hold), 0);
  ASSERT_TRUE(hold.enqueueResponse());  // the typed question's own
  EXPECT_EQ(hold.committed("held-item"), CD::discard);
  EXPECT_EQ(hold.responseCreated("old"), RD::cancel);
  EXPECT_EQ(hold.responseCreated("typed"), RD::accept);
}

TEST(RealtimeVoiceHold, AcceptTypedQuestionEndsAHeldHold) {
  RealtimeVoiceHold hold;
  hold.begin();
  hold.acceptTypedQuestion();
  EXPECT_FALSE(hold.held());
  EXPECT_FALSE(hold.release(10'000));
  EXPECT_TRUE(hold.begin());
}

TEST(RealtimeVoiceHold, EvictedIdsAreDecidedAnew) {
  RealtimeVoiceHold hold;
  EXPECT_EQ(hold.committed("first"), CD::discard);
  EXPECT_EQ(hold.responseCreated("first"), RD::cancel);
  // With "first", these 255 ids make 256 remembered ones, so "first" is still known just after the
  // loop.
  for (int i = 0; i < 255; ++i) {
    hold.committed(std::to_string(i).insert(0, 1, 'i'));
    hold.responseCreated(std::to_string(i).insert(0, 1, 'r'));
  }
  EXPECT_EQ(hold.committed("first"), CD::ignore);
  EXPECT_EQ(hold.responseCreated("first"), RD::ignore);
  // The 257th id evicts "first". The ignored repeats above did not renew its age; otherwise "i0"
  // and "r0" would have gone instead.
  hold.committed("one-more");
  hold.responseCreated("one-more");
  holdAndCommit(hold);
  ASSERT_TRUE(hold.enqueueResponse());
  EXPECT_EQ(hold.committed("first"), CD::respond);
  EXPECT_EQ(hold.responseCreated("first"), RD::accept);
}

TEST(RealtimeVoiceHold, TranscriptMarksAreForgottenWithTheirItems) {
  RealtimeVoiceHold hold;
  holdAndCommit(hold);
  ASSERT_EQ(hold.committed("x"), CD::respond);
  ASSERT_TRUE(hold.acceptsTranscript("x"));
  // These 256 new ids push "x" out of memory, and its ownership goes with it. A transcript mark
  // left behind would make the last expectation fail when "x" comes back.
  for (int i = 0; i < 256; ++i) hold.committed(std::to_string(i).insert(0, 1, 'i'));
  EXPECT_FALSE(hold.ownsCurrentItem("x"));
  holdAndCommit(hold);
  ASSERT_EQ(hold.committed("x"), CD::respond);
  EXPECT_TRUE(hold.acceptsTranscript("x")) << "a new item under an old id reports its transcript";
}

}  // namespace
}  // namespace qv
