/*
 * Feeds speech, commit and transcript events to the voice input and checks the completions each
 * call returns. In automatic mode a transcript is passed on once and the other events yield
 * nothing. In manual mode utterances stay pending until the latest one has ended and been
 * transcribed; that one is answered and the earlier ones are reported for deletion. Waiting for
 * the wake phrase changes this: transcripts are then judged strictly in speech order. Finished ids
 * are remembered, so late or repeated events for them yield nothing more.
 */
#include "native/voice/realtime_voice_input.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qv {

// The input's test peer: the speech it is following.
struct RealtimeVoiceInputTestAccess {
  static const std::optional<std::string>& latestID(const RealtimeVoiceInput& i) { return i.latestID_; }
  static bool speechInProgress(const RealtimeVoiceInput& i) { return i.speechInProgress_; }
};

using C = RealtimeVoiceInput::Completion;
using D = RealtimeVoiceInput::Decision;
using Cs = std::vector<C>;

// GoogleTest finds this through the namespace of the class that C names, so it must stay in qv
// itself; inside the unnamed namespace below it would not be found.
void PrintTo(const C& c, std::ostream* os) {
  // Indexed by the numeric value of the decision, so the order must match the enumerators, and a
  // new one needs a name here or the lookup runs past the end.
  static const char* names[] = {"automatic", "ignore", "wake", "respond"};
  *os << "(" << c.id << ", \"" << c.text << "\", " << names[static_cast<int>(c.decision)] << ", "
      << (c.finishesInput ? "true" : "false") << ")";
}

namespace {

TEST(RealtimeVoiceInput, ModeFollowsAssistant) {
  // The assistant's name picks the mode: "tovik" asks for responses itself, while the default does
  // not. The second argument asks to wait for the wake phrase.
  EXPECT_FALSE(RealtimeVoiceInput().manualResponses());
  EXPECT_FALSE(RealtimeVoiceInput("quorvel", true).awaitingWake());  // automatic never waits
  EXPECT_TRUE(RealtimeVoiceInput("tovik").manualResponses());
  EXPECT_TRUE(RealtimeVoiceInput("tovik", true).awaitingWake());
}

TEST(RealtimeVoiceInput, WakePhraseMatching) {
  // The two words must stand in order with no letters between them or attached to them; digits,
  // punctuation and spaces may separate them, or nothing at all. So "hey2lorrin" matches and "hey
  // lorrins" does not. When adding cases, note that a \x escape swallows following hex digits, so
  // a letter from a to f right after one needs a split literal.
  struct Case {
    const char* text;
    bool matches;
  } cases[] = {
      {"Hey, Lorrin!", true},
      {"HEY LORRIN", true},
      {"heylorrin", true},
      {"hey-lorrin", true},
      {"hey2lorrin", true},
      {"Hey Lorrin's timer", true},
      {"\xC2\xA1Hey\xC2\xA0Lorrin\xE2\x80\x94what's up?", true},  // inverted !, no-break space, em dash
      {"hey \xF0\x9F\x99\x82 lorrin", true},                      // an emoji separates words
      {"hey \xCC\x81lorrin", true},                               // a mark on a space is no letter
      {"HEYLORRIN", true},
      {"they lorrin", false},
      {"hey there lorrin", false},
      {"lorrin hey", false},
      {"hey lorrins", false},
      {"hey lorr", false},
      {"", false},
      {"Hey L\xC3\xB3rrin", false},   // accented o is another letter
      {"hey\xCC\x81 lorrin", false},  // y with a combining acute
      {"HEY LORR\xC4\xB0N", false},   // dotted capital I lowers to i + dot
  };
  for (const auto& c : cases) EXPECT_EQ(RealtimeVoiceInput::matchesWake(c.text), c.matches) << c.text;
}

TEST(RealtimeVoiceInput, AutomaticModeReportsEachTranscriptOnce) {
  RealtimeVoiceInput input;
  EXPECT_EQ(input.speechStarted("a"), Cs{});
  EXPECT_EQ(input.speechStopped("a"), Cs{});
  EXPECT_EQ(input.committed("a"), Cs{});
  EXPECT_FALSE(input.hasPendingAudio("a"));

  // The text is passed on as received, with its outer spaces; trimming matters only for deciding
  // whether it is blank.
  EXPECT_EQ(input.transcribed("a", " Hi "), (Cs{C("a", " Hi ", D::automatic, false)}));
  EXPECT_EQ(input.transcribed("a", "again"), Cs{});
  // The last three bytes are U+2003, an em space, so blank covers Unicode spaces as well as ASCII
  // ones.
  EXPECT_EQ(input.transcribed("b", " \n\xE2\x80\x83"), Cs{});  // blank, but still remembered
  EXPECT_EQ(input.transcribed("b", "late"), Cs{});
  EXPECT_EQ(input.transcribed("", "no id"), Cs{});
}

TEST(RealtimeVoiceInput, RememberedIdsEvictOldest) {
  RealtimeVoiceInput input;
  input.transcribed("first", "x");
  for (int i = 0; i < 255; ++i) input.transcribed("id" + std::to_string(i), "x");
  EXPECT_EQ(input.transcribed("first", "x"), Cs{});  // still among the newest 256
  // "first" and the 255 ids fill the memory of 256, so this one evicts "first". The repeat above
  // did not renew its age, which is why it is reported as new below.
  input.transcribed("one-more", "x");
  input.transcribed("and-another", "x");
  EXPECT_EQ(input.transcribed("first", "x"), (Cs{C("first", "x", D::automatic)}));
}

TEST(RealtimeVoiceInput, ManualSingleUtteranceIsAnswered) {
  struct Case {
    const char* transcript;
    D decision;
  } cases[] = {{"What time is it?", D::respond}, {"   ", D::ignore}};
  // A blank transcript is ignored but still finishes the input, so the end of the turn is reported
  // either way.
  for (const auto& c : cases) {
    RealtimeVoiceInput input("tovik");
    EXPECT_EQ(input.speechStarted("a"), Cs{});
    EXPECT_EQ(input.speechStopped("a"), Cs{});
    EXPECT_EQ(input.committed("a"), Cs{});
    EXPECT_EQ(input.transcribed("a", c.transcript), (Cs{C("a", c.transcript, c.decision, true)}));
    EXPECT_FALSE(input.hasPendingAudio("a"));
    EXPECT_EQ(input.transcribed("a", c.transcript), Cs{});
  }
}

TEST(RealtimeVoiceInput, ManualAnswersOnlyTheLatestUtterance) {
  RealtimeVoiceInput input("tovik");
  input.speechStarted("A");
  input.speechStopped("A");
  input.committed("A");
  input.speechStarted("B");
  EXPECT_EQ(input.transcribed("A", "first"), Cs{});  // B is still being spoken
  EXPECT_EQ(input.speechStopped("B"), Cs{});         // B has no transcript yet
  // The transcript of B settles both items: A is dropped with its text left out, then B is
  // answered. The finishing flag is set on the last completion alone.
  EXPECT_EQ(input.transcribed("B", "second"), (Cs{C("A", "", D::ignore), C("B", "second", D::respond, true)}));
}

TEST(RealtimeVoiceInput, TranscriptsInEitherOrderWaitForTheLatest) {
  RealtimeVoiceInput input("tovik");
  input.speechStarted("A");
  input.speechStopped("A");
  input.speechStarted("B");
  input.speechStopped("B");
  EXPECT_EQ(input.transcribed("B", "later one"), (Cs{C("B", "later one", D::respond, true)}))
      << "A was not committed yet, so its deletion waits";
  EXPECT_EQ(input.committed("A"), (Cs{C("A", "", D::ignore)}));
  EXPECT_EQ(input.transcribed("A", "earlier"), Cs{});
}

TEST(RealtimeVoiceInput, ItemDroppedBeforeCommitIsDeletedOnce) {
  // Dropped by the pending cap while uncommitted; its commit or transcript, whichever comes
  // first, yields the one deletion.
  for (bool commitFirst : {true, false}) {
    RealtimeVoiceInput input("tovik");
    input.speechStarted("old");
    // "old" and these 31 make 32 pending items, the cap, so the next utterance pushes "old" out.
    // It is not committed yet, so that call reports no deletion.
    for (int i = 0; i < 31; ++i) input.speechStarted(std::to_string(i).insert(0, 1, 'i'));
    EXPECT_EQ(input.speechStarted("33rd"), Cs{});
    EXPECT_FALSE(input.hasPendingAudio("old"));
    const Cs deletion{C("old", "", D::ignore)};
    if (commitFirst) {
      EXPECT_EQ(input.committed("old"), deletion);
      EXPECT_EQ(input.transcribed("old", "x"), Cs{});
    } else {
      EXPECT_EQ(input.transcribed("old", "x"), deletion);
      EXPECT_EQ(input.committed("old"), Cs{});
    }
    // The dropped id stays remembered, so new speech under it does not become pending.
    EXPECT_EQ(input.speechStarted("old"), Cs{});
    EXPECT_FALSE(input.hasPendingAudio("old"));
  }
}

TEST(RealtimeVoiceInput, CommittedOldestIsDeletedByPendingCap) {
  RealtimeVoiceInput input("tovik");
  input.speechStarted("old");
  input.committed("old");
  for (int i = 0; i < 31; ++i) input.speechStarted(std::to_string(i).insert(0, 1, 'i'));
  // Here the oldest item was committed before it was pushed out, so the call that overflows the
  // cap reports its deletion at once, and the later commit adds nothing.
  EXPECT_EQ(input.speechStarted("33rd"), (Cs{C("old", "", D::ignore)}));
  EXPECT_EQ(input.committed("old"), Cs{});
}

TEST(RealtimeVoiceInput, UnknownItems) {
  RealtimeVoiceInput input("tovik");
  // A commit for an item that was not pending asks for its deletion and remembers the id. A
  // transcript for an unknown item, as below, yields nothing.
  EXPECT_EQ(input.committed("ghost"), (Cs{C("ghost", "", D::ignore)}));
  EXPECT_EQ(input.committed("ghost"), Cs{});
  EXPECT_EQ(input.transcribed("stranger", "hello"), Cs{});
  EXPECT_EQ(input.transcribed("stranger", "hello"), Cs{}) << "nothing was remembered";
  EXPECT_EQ(input.speechStarted(""), Cs{});
  EXPECT_EQ(input.committed(""), Cs{});
  EXPECT_EQ(input.speechStarted("ghost"), Cs{}) << "remembered ids never become pending again";
  EXPECT_FALSE(input.hasPendingAudio("ghost"));
}

TEST(RealtimeVoiceInput, WakeWaitIgnoresUntilThePhrase) {
  RealtimeVoiceInput input("tovik", true);
  input.speechStarted("a");
  input.speechStopped("a");
  input.speechStarted("b");
  input.speechStopped("b");
  EXPECT_EQ(input.transcribed("b", "talking"), Cs{}) << "strictly in speech order";
  // The transcript of "a" releases "b" as well, whose own was waiting behind it. Unlike deletions
  // of superseded items, these keep their text, and the finishing flag falls on "b" as the latest.
  EXPECT_EQ(input.transcribed("a", "chatter"),
            (Cs{C("a", "chatter", D::ignore, false), C("b", "talking", D::ignore, true)}));
  EXPECT_TRUE(input.awaitingWake());
}

TEST(RealtimeVoiceInput, WakeThenLatestItemIsAnswered) {
  RealtimeVoiceInput input("tovik", true);
  input.speechStarted("w");
  input.speechStopped("w");
  input.speechStarted("q");
  // The phrase came in an earlier item than the latest, so it ends the wait without an answer. The
  // question in "q" is then answered though it lacks the phrase.
  EXPECT_EQ(input.transcribed("w", "hey lorrin"), (Cs{C("w", "hey lorrin", D::wake, false)}));
  EXPECT_FALSE(input.awaitingWake());
  input.speechStopped("q");
  EXPECT_EQ(input.transcribed("q", "what's next"), (Cs{C("q", "what's next", D::respond, true)}));
}

TEST(RealtimeVoiceInput, WakePhraseInLatestItemIsAnsweredAtOnce) {
  RealtimeVoiceInput input("tovik", true);
  input.speechStarted("q");
  input.speechStopped("q");
  // When the item with the phrase is also the latest, the decision is respond instead of wake, and
  // the text keeps the phrase.
  EXPECT_EQ(input.transcribed("q", "hey lorrin, what's next"),
            (Cs{C("q", "hey lorrin, what's next", D::respond, true)}));
}

TEST(RealtimeVoiceInput, TypedQuestionDropsPendingAndEndsWakeWait) {
  RealtimeVoiceInput input("tovik", true);
  EXPECT_EQ(input.acceptTypedQuestion(), Cs{});
  EXPECT_FALSE(input.awaitingWake());

  input.speechStarted("c");
  input.committed("c");
  input.speechStarted("u");
  // Both items are dropped, but "u" is not committed yet, so its deletion is held back until its
  // commit arrives below.
  EXPECT_EQ(input.acceptTypedQuestion(), (Cs{C("c", "", D::ignore)}));
  // The followed speech is cleared too; otherwise the input would go on treating "u" as the latest
  // utterance, still being spoken.
  EXPECT_EQ(RealtimeVoiceInputTestAccess::latestID(input), std::nullopt);
  EXPECT_FALSE(RealtimeVoiceInputTestAccess::speechInProgress(input));
  EXPECT_EQ(input.committed("u"), (Cs{C("u", "", D::ignore)}));
  EXPECT_EQ(input.transcribed("u", "x"), Cs{});
}

}  // namespace
}  // namespace qv
