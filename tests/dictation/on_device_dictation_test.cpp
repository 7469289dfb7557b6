/*
 * Drives dictation sessions on a manual clock with a scripted recogniser and a headless
 * microphone. A session goes from start, through audio and partial texts, to finish, which waits
 * for a final text, or to cancel, which drops it. Results and levels reach the callbacks through
 * the main executor, so the tests run that executor, or advance the clock, before they look at
 * what arrived. Much of the checking concerns events that come late, after a finish, a cancel or a
 * new start.
 */
#include "native/dictation/on_device_dictation.h"

#include <gtest/gtest.h>

#include <vector>

#include "native/platform/headless/headless_audio_engine.h"
#include "native/platform/headless/headless_permissions.h"
#include "native/platform/headless/scripted_speech_recognition.h"
#include "tests/support/dictation_test_access.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

// The members are built in the order they are declared, and dictation takes references to most of
// those above it. It has to stay below them, which also means it is destroyed before they are.
struct SessionRig {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessPermissionSources permissions;
  HeadlessAudio audio;
  ScriptedSpeechRecognition speech;
  OnDeviceDictation dictation{{main, clock, permissions, audio, speech}};
  std::vector<std::string> delivered;
  std::vector<float> levels;

  // Both permissions begin as granted; the authorization test overwrites them. The level callback
  // captures this, so a rig must stay where it was built.
  SessionRig() {
    permissions.speech = AuthorizationStatus::authorized;
    permissions.microphone = AuthorizationStatus::authorized;
    dictation.onLevel = [this](float level) { levels.push_back(level); };
  }
  // Names the latest task, so after another start it no longer refers to the earlier one. It needs
  // at least one start that got as far as making a task.
  ScriptedSpeechTask& task() { return *speech.lastTask(); }
  // Texts are appended and not overwritten, so a callback that ran twice would show up as an extra
  // entry.
  void finish() {
    dictation.finish([this](std::string text) { delivered.push_back(std::move(text)); });
  }
  // The number of samples equals the number of frames only with a one-channel microphone; the
  // stereo test builds its own interleaved buffer.
  void speak(float amplitude, size_t frames = 1024) {
    std::vector<float> samples(frames, amplitude);
    audio.feedMicrophone(samples);
  }
};

TEST(OnDeviceDictation, StartsOfflineOnlyAndRefusesWhatCannot) {
  SessionRig rig;
  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  EXPECT_TRUE(rig.dictation.active());
  EXPECT_TRUE(rig.task().options().requiresOnDeviceRecognition);
  EXPECT_TRUE(rig.task().options().shouldReportPartialResults);
  EXPECT_TRUE(rig.task().options().addsPunctuation);
  // The second start is refused before it makes a recogniser task, so the running session keeps
  // the only one.
  EXPECT_EQ(rig.dictation.start(), "Already dictating.");
  EXPECT_EQ(rig.speech.tasks().size(), 1u);
  rig.dictation.cancel();
  EXPECT_TRUE(rig.task().cancelled());

  struct Case {
    const char* name;
    std::function<void(SessionRig&)> setup;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"offline unavailable",
       [](SessionRig& r) {
         // The two flags are availability and on-device support, in that order. The recogniser is
         // usable here but not offline, and start refuses instead of dropping the on-device
         // requirement.
         r.speech.setLanguage("en-US", ScriptedSpeechRecognition::Language{true, false});
       },
       "On-device dictation isn\u2019t available for this language. Nothing was sent anywhere."},
      {"recogniser unavailable",
       [](SessionRig& r) {
         r.speech.setLanguage("en-US", ScriptedSpeechRecognition::Language{false, true});
       },
       "Dictation isn\u2019t available right now."},
      {"no recogniser at all",
       [](SessionRig& r) {
         r.speech.setCurrentLocale("xx-XX");
         // The default has to go as well: with only the current locale unknown, start falls back
         // to the default and succeeds, as the end of this test shows.
         r.speech.setDefaultLocale(std::nullopt);
       },
       "Dictation isn\u2019t available right now."},
      {"no microphone",
       [](SessionRig& r) {
         // The pair is sample rate and channel count; a rate of 0 is what the session takes as
         // having no microphone.
         r.audio.setMicrophone({0, 1});
       },
       "No microphone is available."},
      {"engine fails", [](SessionRig& r) { r.audio.setStartError("device busy"); },
       "The microphone could not start: device busy"},
  };
  for (const auto& c : cases) {
    SessionRig r;
    c.setup(r);
    EXPECT_EQ(r.dictation.start(), c.refusal) << c.name;
    EXPECT_FALSE(r.dictation.active()) << c.name;
    // A refused start leaves no tap running, even in the last row, where the engine itself reports
    // the error.
    EXPECT_EQ(r.audio.runningTaps(), 0u) << c.name;
  }

  // A language without a recogniser of its own falls back to the default one.
  SessionRig fallback;
  fallback.speech.setCurrentLocale("xx-XX");
  EXPECT_EQ(fallback.dictation.start(), std::nullopt);
}

TEST(OnDeviceDictation, DeliversTheFinalResultOnceAndDropsLateResults) {
  SessionRig rig;
  std::vector<std::string> shown;
  rig.dictation.onText = [&](const std::string& text) { shown.push_back(text); };
  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  rig.speak(0.1f, 2048);
  rig.task().partial("hello");
  rig.task().partial("hello there");
  rig.main.runUntilIdle();
  EXPECT_EQ(shown, (std::vector<std::string>{"hello", "hello there"}));
  EXPECT_EQ(rig.task().framesHeard(), 2048u);

  rig.finish();
  EXPECT_FALSE(rig.dictation.active());
  EXPECT_TRUE(rig.task().audioEnded());
  // One second into the two-second wait, so the final text comes first. The later advance brings
  // the total to three seconds and passes the deadline, which must not deliver again.
  rig.clock.advance(1.0);
  rig.task().final("Hello there.");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{"Hello there."}));
  EXPECT_TRUE(rig.task().cancelled());
  rig.clock.advance(2.0);  // the fallback timer finds a newer generation
  rig.task().final("late");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.delivered.size(), 1u);
}

// The wait is counted from finish, not from the last partial or from the recogniser's error.
TEST(OnDeviceDictation, WithoutAFinalResultTheLatestPartialComesAfterTwoSeconds) {
  SessionRig rig;
  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  auto task = rig.speech.lastTask();
  task->partial("almost");
  task->fail("recogniser hiccup");  // during capture: keeps capturing
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.dictation.active());
  rig.finish();
  rig.clock.advance(1.9);
  EXPECT_TRUE(rig.delivered.empty());
  // Brings the wait to exactly 2.0 seconds. Advancing the clock also runs the work that falls due,
  // so the text is there without a separate run of the executor.
  rig.clock.advance(0.1);
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{"almost"}));
  task->final("too late");  // after the fallback delivered: dropped
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.delivered.size(), 1u);

  // Silence gives the empty text, once.
  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  rig.finish();
  rig.clock.advance(5);
  // The empty entry also shows that a new session does not inherit "almost" from the one before
  // it.
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{"almost", ""}));
}

// A finish with nothing to wait for answers at once with the empty text, so its caller is not left
// hanging. A cancel, in contrast, leaves the waiting callback uncalled.
TEST(OnDeviceDictation, FinishAndCancelEdges) {
  SessionRig rig;
  rig.finish();  // nothing captures: at once, with the empty text
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{""}));

  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  rig.task().partial("first");
  rig.main.runUntilIdle();
  rig.finish();
  std::vector<std::string> second;
  // This call neither replaces the waiting callback nor takes its result: it gets the empty text
  // at once, and "first done" still goes to the first caller.
  rig.dictation.finish([&](std::string t) { second.push_back(t); });  // while finishing
  EXPECT_EQ(second, (std::vector<std::string>{""}));
  rig.task().final("first done");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{"", "first done"}));

  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  rig.finish();
  rig.dictation.cancel();
  rig.task().final("never");
  // Three seconds pass the two-second fallback, so this rules out delivery by the timer as well as
  // by the late final text.
  rig.clock.advance(3);
  EXPECT_EQ(rig.delivered.size(), 2u);
}

// A start while the earlier session still waits for its final text begins afresh: the new
// session's recogniser error while recording keeps the microphone on, and its text goes to its
// own finish.
TEST(OnDeviceDictation, ANewStartDropsTheEarlierSessionsPendingFinish) {
  SessionRig rig;
  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  rig.task().partial("first");
  rig.main.runUntilIdle();
  rig.finish();
  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  auto second = rig.speech.lastTask();
  second->partial("second");
  // The error arrives while the first session's finish has had no answer. If that waiting state
  // carried over, the error would be treated as the end of a finishing session and would stop the
  // new recording.
  second->fail("recogniser hiccup");
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.dictation.active());
  EXPECT_FALSE(second->cancelled());
  EXPECT_TRUE(rig.delivered.empty());
  rig.finish();
  second->final("Second.");
  rig.main.runUntilIdle();
  // Long enough for the fallback timers of both sessions to fall due; a stale one would add a
  // second entry.
  rig.clock.advance(3);
  EXPECT_EQ(rig.delivered, (std::vector<std::string>{"Second."}));
}

TEST(OnDeviceDictation, ReportsLevelsFromTheMicrophoneAtMostTwentyTimesASecond) {
  SessionRig rig;
  rig.audio.setMicrophone({48'000, 2});
  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  // Stereo: the level is the first channel's (0.1 → 0.6), not the loud second one.
  std::vector<float> stereo;
  for (int i = 0; i < 1024; ++i) stereo.insert(stereo.end(), {0.1f, 1.0f});
  rig.audio.feedMicrophone(stereo);
  rig.audio.feedMicrophone(stereo);  // same instant: no second report
  rig.main.runUntilIdle();
  ASSERT_EQ(rig.levels.size(), 1u);
  EXPECT_NEAR(rig.levels[0], 0.6f, 1e-5);
  // Twenty reports a second means 0.05 seconds between them, so 0.06 is just enough for the next
  // one.
  rig.clock.advance(0.06);
  rig.audio.feedMicrophone(stereo);
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.levels.size(), 2u);

  // A report queued before finish still arrives; one queued before cancel does not.
  rig.clock.advance(0.06);
  rig.audio.feedMicrophone(stereo);
  rig.finish();
  rig.audio.feedMicrophone(stereo);  // the tap is gone
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.levels.size(), 3u);
  rig.dictation.cancel();

  ASSERT_EQ(rig.dictation.start(), std::nullopt);
  rig.clock.advance(0.06);
  rig.audio.feedMicrophone(stereo);
  // The report is already queued on the executor at this point. It has to be dropped when it runs,
  // so the count stays at 3.
  rig.dictation.cancel();
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.levels.size(), 3u);
}

// A permission not yet decided is asked for, and a refusal gives the short sentence. One already
// denied or restricted gives the sentence that points to System Settings. In the last row both are
// asked for and granted, which gives no sentence.
TEST(OnDeviceDictation, AuthorizationSentences) {
  using S = AuthorizationStatus;
  struct Case {
    S speech, speechAnswer, microphone, microphoneAnswer;
    std::optional<std::string> result;
    // False as soon as either permission is undecided, whatever the answer will be. A denied
    // permission still counts as known.
    bool known;
  };
  const std::vector<Case> cases = {
      {S::authorized, S::authorized, S::authorized, S::authorized, std::nullopt, true},
      {S::notDetermined, S::denied, S::authorized, S::authorized, "Allow Speech Recognition for Quorvel to dictate.",
       false},
      {S::denied, S::denied, S::authorized, S::authorized,
       "Allow Speech Recognition for Quorvel in System Settings to dictate.", true},
      {S::restricted, S::denied, S::authorized, S::authorized,
       "Allow Speech Recognition for Quorvel in System Settings to dictate.", true},
      {S::authorized, S::authorized, S::notDetermined, S::denied, "Allow the microphone for Quorvel to dictate.",
       false},
      {S::authorized, S::authorized, S::denied, S::denied,
       "Allow the microphone for Quorvel in System Settings to dictate.", true},
      {S::notDetermined, S::authorized, S::notDetermined, S::authorized, std::nullopt, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SessionRig rig;
    rig.permissions.speech = cases[i].speech;
    rig.permissions.speechAnswer = cases[i].speechAnswer;
    rig.permissions.microphone = cases[i].microphone;
    rig.permissions.microphoneAnswer = cases[i].microphoneAnswer;
    // Read before authorize, because the answers given there settle the undecided permissions.
    EXPECT_EQ(OnDeviceDictationTestAccess::permissionsKnown(rig.dictation), cases[i].known) << i;
    // The outer optional tells whether the callback ran, and the inner one is empty when dictation
    // is allowed. With a single optional, a callback that never came would look like success.
    std::optional<std::optional<std::string>> answer;
    rig.dictation.authorize([&](std::optional<std::string> s) { answer = s; });
    rig.main.runUntilIdle();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(*answer, cases[i].result) << i;
  }
}

}  // namespace
}  // namespace qv
