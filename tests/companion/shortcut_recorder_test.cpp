/*
 * Walks the recorder through the ways a user can enter a new shortcut. Modifier changes arrive as
 * timed samples through consume(), which answers whether anything to show has changed; key presses
 * arrive through key(), which answers with an outcome: none, changed, save or cancel. Both build
 * one candidate and the problem that speaks against it, and Return saves only a candidate that is
 * ready. The recorder itself stores nothing, so a refusal by the store is handed back with
 * reject().
 */
#include "native/companion/shortcut_recorder.h"

#include <gtest/gtest.h>

#include "native/base/json.h"
#include "tests/companion/shortcut_test_keys.h"

namespace qv {
namespace {

using namespace shortcut_test_keys;
using M = ShortcutModifiers;
using Slot = ShortcutSlot;
using Outcome = ShortcutRecorder::Outcome;

const ShortcutConfiguration& defaults() { return ShortcutConfiguration::defaults(); }

// Keeps a reference, so it goes on driving the original recorder even after a test has copied it.
// Samples carry no keys, because this recorder takes those through key().
struct Feed {
  ShortcutRecorder& recorder;
  bool operator()(double t, M mods) { return recorder.consume(ShortcutSample{mods, {}, t}, defaults()); }
};

std::string candidateText(const ShortcutRecorder& r) { return r.candidate ? r.candidate->text() : ""; }
std::string problemText(const ShortcutRecorder& r) { return r.problem ? r.problem->message() : ""; }

TEST(ShortcutRecorderTest, HeldCombinationBecomesAHoldCandidateAndReturnSavesIt) {
  ShortcutRecorder r(Slot::talk);
  Feed feed{r};
  EXPECT_TRUE(feed(0.0, C | O));  // the held keys show as they go down
  EXPECT_FALSE(feed(0.2, C | O));
  EXPECT_FALSE(r.candidate);
  EXPECT_TRUE(feed(0.4, C | O));
  EXPECT_EQ(candidateText(r), "Hold ⌃ control ⌥ option");
  EXPECT_TRUE(r.ready());          // talk's own trigger is no conflict
  EXPECT_FALSE(feed(0.5, C | O));  // not proposed again

  // A copy lets one state be tried two ways. With the modifiers still down, Return is just another
  // key and joins the candidate; after the release below, a bare Return confirms the hold instead.
  ShortcutRecorder stillHeld = r;
  EXPECT_EQ(stillHeld.key(kReturn, C | O, defaults()), Outcome::changed());
  EXPECT_EQ(stillHeld.candidate, ShortcutTrigger::hold(C | O, kReturn));

  EXPECT_TRUE(feed(0.6, None));
  EXPECT_FALSE(r.awaitingTap);
  EXPECT_EQ(r.key(kReturn, None, defaults()), Outcome::save(ShortcutTrigger::hold(C | O)));
}

TEST(ShortcutRecorderTest, TwoQuickTapsBecomeADoubleTapCandidate) {
  // The same taps are recorded for a slot that accepts double taps and for one that does not. The
  // candidate appears in both cases, so the user sees what was entered next to the reason it is
  // refused.
  for (auto [slot, problem] :
       {std::pair<Slot, const char*>{Slot::text, ""}, {Slot::talk, "Talk needs keys you hold."}}) {
    ShortcutRecorder r(slot);
    Feed feed{r};
    feed(0.0, C);
    feed(0.1, None);
    EXPECT_TRUE(r.awaitingTap);
    EXPECT_FALSE(r.candidate);
    feed(0.3, C);
    feed(0.4, None);
    EXPECT_EQ(candidateText(r), "Double-tap ⌃ control") << slot;
    EXPECT_EQ(problemText(r), problem) << slot;
    EXPECT_FALSE(r.awaitingTap);
  }
}

TEST(ShortcutRecorderTest, LoneQuickTapEndsAsARefusedHold) {
  ShortcutRecorder r(Slot::text);
  Feed feed{r};
  feed(0.0, C);
  EXPECT_TRUE(feed(0.1, None));
  EXPECT_TRUE(r.awaitingTap);
  // The wait runs from the release at 0.1, so it is over at 0.45: the sample at 0.4 is too early
  // and the one at 0.46 ends it. Time moves only with samples, so an idle one is needed to get
  // there.
  EXPECT_FALSE(feed(0.4, None));  // 0.35 s have not passed yet
  EXPECT_TRUE(feed(0.46, None));
  EXPECT_FALSE(r.awaitingTap);
  EXPECT_EQ(r.candidate, ShortcutTrigger::hold(C));
  EXPECT_EQ(problemText(r), "Double-tap it, or hold it with another modifier or a key.");
  EXPECT_FALSE(r.ready());
  // Return has no effect while the candidate has a problem, so a refused shortcut cannot be saved
  // from the keyboard.
  EXPECT_EQ(r.key(kReturn, None, defaults()), Outcome::none());
}

TEST(ShortcutRecorderTest, QuickTapOfTwoModifiersProposesTheHoldThenTheDoubleTap) {
  ShortcutRecorder r(Slot::text);
  Feed feed{r};
  feed(0.0, C);
  feed(0.05, C | O);
  feed(0.1, None);
  // Two modifiers already make a valid hold, so it is offered at once while a second tap may still
  // turn it into a double tap. A single modifier, as in the test above, has to wait. The order in
  // which keys go down does not matter, only the full set of the press.
  EXPECT_EQ(candidateText(r), "Hold ⌃ control ⌥ option");
  EXPECT_TRUE(r.awaitingTap);
  feed(0.3, O);
  feed(0.32, C | O);
  feed(0.4, None);
  EXPECT_EQ(candidateText(r), "Double-tap ⌃ control ⌥ option");
  EXPECT_TRUE(r.ready());
  // A third quick tap of a different set starts over.
  feed(0.5, C);
  feed(0.55, None);
  EXPECT_FALSE(r.candidate);
}

// Outcome and problem are separate: a refused key press still answers changed, since there is
// something new to show. Arrow keys report fn by themselves, so it is dropped for them but kept
// for K, where the user pressed it. Esc cancels with or without modifiers and can therefore not be
// recorded.
TEST(ShortcutRecorderTest, KeyPresses) {
  struct Case {
    const char* name;
    uint16_t key;
    M mods;
    Outcome outcome;
    std::optional<ShortcutTrigger> candidate;
    const char* problem;
  } cases[] = {
      {"control + K", kK, C, Outcome::changed(), ShortcutTrigger::hold(C, kK), ""},
      {"arrow drops its own fn", kRight, C | F, Outcome::changed(), ShortcutTrigger::hold(C, kRight),
       "Reserved by Mission Control."},
      {"fn kept on other keys", kK, C | F, Outcome::changed(), ShortcutTrigger::hold(C | F, kK), ""},
      {"key without modifier", kK, None, Outcome::changed(), ShortcutTrigger::hold(None, kK),
       "Add a modifier like ⌃ control."},
      {"command + K", kK, Cmd, Outcome::changed(), ShortcutTrigger::hold(Cmd, kK), "Reserved by app menu shortcuts."},
      {"control + Return is a key", kReturn, C, Outcome::changed(), ShortcutTrigger::hold(C, kReturn), ""},
      {"plain Return without candidate", kReturn, None, Outcome::none(), std::nullopt, ""},
      {"Esc", kEsc, None, Outcome::cancel(), std::nullopt, ""},
      {"Esc with modifiers", kEsc, Cmd | O, Outcome::cancel(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ShortcutRecorder r(Slot::talk);
    EXPECT_EQ(r.key(c.key, c.mods, defaults()), c.outcome) << c.name;
    EXPECT_EQ(r.candidate, c.candidate) << c.name;
    EXPECT_EQ(problemText(r), c.problem) << c.name;
  }
}

TEST(ShortcutRecorderTest, KeyDuringAPressIsKeptOverTheHeldModifiers) {
  ShortcutRecorder r(Slot::talk);
  Feed feed{r};
  feed(0.0, C);
  // From here on the press belongs to the key. Holding on must not replace the candidate with a
  // plain hold, and the release at 0.7 must not count as a tap.
  EXPECT_EQ(r.key(kK, C, defaults()), Outcome::changed());
  EXPECT_FALSE(feed(0.6, C));  // holding control longer proposes nothing
  feed(0.7, None);
  EXPECT_EQ(r.candidate, ShortcutTrigger::hold(C, kK));
  EXPECT_FALSE(r.awaitingTap);
  EXPECT_EQ(r.key(kReturn, None, defaults()), Outcome::save(ShortcutTrigger::hold(C, kK)));
}

TEST(ShortcutRecorderTest, ModifiersHeldAtStartRecordNothingUntilReleased) {
  // The second argument names the modifiers that are down when recording starts. That press was
  // not meant for the recorder, so until release it is shown but yields no candidate, and even Esc
  // is ignored.
  ShortcutRecorder r(Slot::talk, C);
  EXPECT_FALSE(r.armed);
  Feed feed{r};
  EXPECT_TRUE(feed(0.0, C));  // held shows
  EXPECT_TRUE(feed(0.5, C | O));
  EXPECT_FALSE(r.candidate);
  EXPECT_EQ(r.key(kEsc, None, defaults()), Outcome::none());
  EXPECT_EQ(r.key(kK, C, defaults()), Outcome::none());
  EXPECT_TRUE(feed(0.6, None));
  EXPECT_TRUE(r.armed);
  EXPECT_FALSE(r.candidate);

  ShortcutRecorder quiet(Slot::talk, C);
  // Nothing was shown as held before, so going from unarmed to armed leaves the display as it was.
  // The release at 0.6 above did report a change, because held keys disappeared.
  EXPECT_FALSE(quiet.consume(ShortcutSample{None, {}, 0.0}, defaults()));  // arming alone is no change
  EXPECT_TRUE(quiet.armed);
}

TEST(ShortcutRecorderTest, StoreRefusalAndPayload) {
  ShortcutRecorder r(Slot::handsFree);
  Json empty = r.payload();
  EXPECT_EQ(empty, Json::parse(R"({"slot":"handsFree","label":"Hands-free","held":[],"ready":false,
                                   "awaitingTap":false,"problem":""})"));

  Feed feed{r};
  feed(0.0, O);
  feed(0.1, None);
  feed(0.2, O);
  feed(0.3, None);
  ASSERT_TRUE(r.ready());
  // The recorder checks only against the configuration it is given, so the store can still say no
  // to a ready candidate. The candidate stays in the payload with the new problem, and ready turns
  // false.
  r.reject(ShortcutProblem::conflict(Slot::text));
  EXPECT_FALSE(r.ready());
  Json p = r.payload();
  EXPECT_EQ(p["problem"], "Already used by Text.");
  EXPECT_EQ(p["candidate"], ShortcutTrigger::doubleTap(O).payload());
  EXPECT_EQ(p["ready"], false);

  feed(0.4, C | Cmd);
  EXPECT_EQ(r.payload()["held"], (C | Cmd).chips());
}

}  // namespace
}  // namespace qv
