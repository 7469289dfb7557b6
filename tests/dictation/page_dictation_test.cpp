// Page dictation through the bar page's "dictate" action, in the application.

#include <gtest/gtest.h>

#include "native/companion/shortcut_operations.h"
#include "native/dictation/dictation_subsystem.h"
#include "tests/bridge/page_rig.h"
#include "tests/support/dictation_test_access.h"
#include "tests/support/recorded_operations.h"

namespace qv {
namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;
// This notice reaches the page through the same "nativeError" call as real errors, so the tests
// tell them apart by the text.
const std::string kListening = "Listening\u2026 Click the microphone again to finish. Stops after 20 seconds.";

// The page rig owns the subsystem through the list it is given, and the plain pointer is valid
// only as long as that rig lives.
struct PageDictationRig {
  std::unique_ptr<test::PageRig> rig;
  DictationSubsystem* dictation = nullptr;

  PageDictationRig() {
    auto subsystem = std::make_unique<DictationSubsystem>();
    // Taken before the move below, after which the local pointer is empty.
    dictation = subsystem.get();
    std::vector<std::unique_ptr<AppSubsystem>> list;
    list.push_back(std::move(subsystem));
    rig = std::make_unique<test::PageRig>(4174, true, std::move(list));
  }
  ScriptedSpeechRecognition& speech() { return rig->platform->speechRecognition; }
  // The same action starts and finishes, depending on whether dictation is running, so two calls
  // in a row are a start and a stop. The run carries out the posted action and the work that
  // follows from it.
  void dictate() {
    rig->post({{"action", "dictate"}});
    rig->run();
  }
  bool running() { return DictationSubsystemTestAccess::pageDictation(*dictation)->running(); }
};

TEST(PageDictation, DictateStartsAndASecondDictateDeliversTheTranscript) {
  PageDictationRig r;
  r.dictate();
  ASSERT_TRUE(r.running());
  // Unlike the system-wide dictation, this one does not insist on recognition on the device.
  EXPECT_FALSE(r.speech().lastTask()->options().requiresOnDeviceRecognition);
  std::vector<float> samples(2048, 0.2f);
  r.rig->platform->audio.feedMicrophone(samples);
  EXPECT_EQ(r.speech().lastTask()->framesHeard(), 2048u);
  r.speech().lastTask()->partial("buy");
  // A partial replaces the one before it: "buy milk" is delivered, not "buy buy milk". Until the
  // end, the page has been sent the listening notice and no text.
  r.speech().lastTask()->partial("buy milk");
  r.rig->run();
  EXPECT_EQ(r.rig->barCalls(), (Calls{{"nativeError", kListening}}));
  r.rig->clear();
  r.dictate();
  EXPECT_FALSE(r.running());
  EXPECT_TRUE(r.speech().lastTask()->cancelled());
  EXPECT_EQ(r.rig->barCalls(), (Calls{{"nativeDictation", "buy milk"}}));

  // A final result ends it by itself; nothing heard sends nothing.
  r.rig->clear();
  r.dictate();
  r.speech().lastTask()->final("done.");
  r.rig->run();
  EXPECT_FALSE(r.running());
  EXPECT_EQ(r.rig->barCalls(), (Calls{{"nativeError", kListening}, {"nativeDictation", "done."}}));
  r.rig->clear();
  r.dictate();
  // Stops with an empty transcript. The notice from the start remains the one call, so the page is
  // not handed an empty text.
  r.dictate();
  EXPECT_EQ(r.rig->barCalls(), (Calls{{"nativeError", kListening}}));
}

TEST(PageDictation, StopsAfterTwentySecondsWithWhatWasHeard) {
  PageDictationRig r;
  r.dictate();
  r.speech().lastTask()->partial("twenty seconds of talk");
  // Removes the listening notice, so that what is compared at the end is the delivery alone.
  r.rig->clear();
  // Stops just short of the limit; the next 0.1 seconds reaches it, and the text heard so far is
  // delivered as if the user had clicked again.
  r.rig->main.advance(19.9);
  EXPECT_TRUE(r.running());
  r.rig->main.advance(0.1);
  EXPECT_FALSE(r.running());
  EXPECT_EQ(r.rig->barCalls(), (Calls{{"nativeDictation", "twenty seconds of talk"}}));
}

TEST(PageDictation, ALateFinalResultOfAnEarlierDictationNeitherStopsNorFillsALaterOne) {
  PageDictationRig r;
  r.dictate();
  auto first = r.speech().lastTask();
  first->partial("first");
  // This call finishes the first dictation and the next one starts the second, with its own task.
  r.dictate();
  r.dictate();
  auto second = r.speech().lastTask();
  // If both dictations shared a task, the late results below would belong to the running one and
  // the test would prove nothing.
  ASSERT_NE(first, second);
  r.rig->clear();
  first->final("first, late");
  // A late error is tried as well as a late text, since either would normally end the dictation it
  // belongs to.
  first->fail("cancelled");
  r.rig->run();
  EXPECT_TRUE(r.running());
  EXPECT_TRUE(r.rig->barCalls().empty());
  EXPECT_EQ(PageDictationTestAccess::currentTranscript(*DictationSubsystemTestAccess::pageDictation(*r.dictation)), "");
  // The first dictation's 20 s timer is gone with it.
  second->partial("second");
  r.rig->main.advance(15);
  EXPECT_TRUE(r.running());
  r.dictate();
  EXPECT_EQ(r.rig->barCalls(), (Calls{{"nativeDictation", "second"}}));
}

// The table covers a start that fails at each stage: the two permissions, the recogniser and the
// audio engine. The rest covers overlapping starts and the two ways of stopping that throw the
// transcript away.
TEST(PageDictation, RefusalsAndStoppingWithoutDelivery) {
  struct Case {
    const char* name;
    std::function<void(test::PageRig&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"speech refused", [](test::PageRig& r) { r.platform->permissions.speechAnswer = AuthorizationStatus::denied; },
       "Allow Speech Recognition in System Settings to use dictation."},
      {"microphone refused",
       [](test::PageRig& r) { r.platform->permissions.microphoneAnswer = AuthorizationStatus::denied; },
       "Allow microphone access in System Settings to use dictation."},
      {"no recogniser", [](test::PageRig& r) { r.platform->speechRecognition.setLanguage("en-US", std::nullopt); },
       "Speech recognition is unavailable."},
      {"engine fails", [](test::PageRig& r) { r.platform->audio.setStartError("busy"); },
       "Could not start microphone: busy"},
  };
  for (const auto& c : cases) {
    PageDictationRig r;
    c.setup(*r.rig);
    r.dictate();
    EXPECT_FALSE(r.running()) << c.name;
    // The refusal is the single call, so the listening notice must not be sent until the start has
    // really succeeded.
    EXPECT_EQ(r.rig->barCalls(), (Calls{{"nativeError", c.error}})) << c.name;
  }

  // Two starts before the first is listening: the second finds it running.
  PageDictationRig twice;
  twice.rig->post({{"action", "dictate"}});
  twice.rig->post({{"action", "dictate"}});
  // Both actions are handled in this one run. The second start reports its error to the page but
  // leaves the first dictation going.
  twice.rig->run();
  EXPECT_TRUE(twice.running());
  EXPECT_EQ(twice.rig->barCalls(),
            (Calls{{"nativeError", kListening}, {"nativeError", "Speech recognition is unavailable."}}));

  // "stopAll" and termination stop without delivering.
  PageDictationRig stop;
  stop.dictate();
  stop.speech().lastTask()->partial("private");
  stop.rig->clear();
  stop.rig->post({{"action", "stopAll"}});
  stop.rig->run();
  EXPECT_FALSE(stop.running());
  // Starting again also shows that "stopAll" ends the current dictation without blocking later
  // ones.
  stop.dictate();
  stop.speech().lastTask()->partial("also private");
  // Lets the partial text arrive before the calls are cleared, so that termination has a
  // transcript to withhold and an empty list means it sent nothing.
  stop.rig->run();
  stop.rig->clear();
  stop.rig->delegate->applicationWillTerminate();
  EXPECT_FALSE(stop.running());
  EXPECT_TRUE(stop.rig->barCalls().empty());
}

// Goes through the operations the subsystem offers to the rest of the application, checking its
// answers against the state of the session and the pill.
TEST(DictationSubsystem, OffersItsOperations) {
  PageDictationRig r;
  AppOperations& ops = r.rig->delegate->operations();
  EXPECT_EQ(test::ask(ops, op::DictationRunning{}), false);
  // Two layers of optional: the outer one says that the operation was answered, the inner one
  // holds the window's number. The in-place form is needed, because a bare nullopt would make the
  // outer one empty and mean that nobody answered.
  EXPECT_EQ(test::ask(ops, op::DictationWindowID{}),
            std::optional<std::optional<int64_t>>(std::in_place, std::nullopt));
  // With trust and both permissions already in place, the shortcut can start recording without
  // having to ask for them.
  r.rig->platform->accessibility.setTrusted(true);
  r.rig->platform->permissions.speech = AuthorizationStatus::authorized;
  r.rig->platform->permissions.microphone = AuthorizationStatus::authorized;
  test::perform(ops, op::DictationShortcut{.event = ShortcutEvent::began(ShortcutSlot::handsFree)});
  r.rig->run();
  EXPECT_EQ(test::ask(ops, op::DictationRunning{}), true);
  EXPECT_TRUE(DictationSubsystemTestAccess::dictation(*r.dictation)->active());
  // The pill is left out of the assistant's screen captures.
  ASSERT_TRUE(DictationSubsystemTestAccess::dictationIndicator(*r.dictation)->windowID());
  EXPECT_EQ(test::ask(ops, op::DictationWindowID{}),
            std::optional<std::optional<int64_t>>(
                *DictationSubsystemTestAccess::dictationIndicator(*r.dictation)->windowID()));
  // Escape stops the recording and leaves a notice on the pill, whereas the cancel operation
  // further down hides the pill.
  test::perform(ops, op::EscapeDictation{});
  r.rig->run();
  EXPECT_EQ(test::ask(ops, op::DictationRunning{}), false);
  EXPECT_FALSE(DictationSubsystemTestAccess::dictation(*r.dictation)->active());
  EXPECT_EQ(DictationIndicatorTestAccess::view(*DictationSubsystemTestAccess::dictationIndicator(*r.dictation))->label,
            "Dictation cancelled. Nothing was typed.");

  test::perform(ops, op::DictationShortcut{.event = ShortcutEvent::began(ShortcutSlot::dictate)});
  r.rig->run();
  EXPECT_TRUE(DictationSubsystemTestAccess::dictation(*r.dictation)->active());
  test::perform(ops, op::CancelDictation{});
  // Checked without running the executor first, so the cancel has to take effect before the
  // operation returns.
  EXPECT_FALSE(DictationSubsystemTestAccess::dictation(*r.dictation)->active());
  EXPECT_FALSE(DictationIndicatorTestAccess::panel(*DictationSubsystemTestAccess::dictationIndicator(*r.dictation))
                   ->isVisible());

  // Page dictation holds the microphone: system dictation refuses.
  r.dictate();
  // The page's dictation was started first and is still running. The refusal is shown on the pill
  // and not sent to the page.
  test::perform(ops, op::DictationShortcut{.event = ShortcutEvent::began(ShortcutSlot::dictate)});
  r.rig->run();
  EXPECT_EQ(DictationIndicatorTestAccess::view(*DictationSubsystemTestAccess::dictationIndicator(*r.dictation))->label,
            "Something else is using the microphone.");
}

}  // namespace
}  // namespace qv
