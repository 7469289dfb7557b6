/*
 * Drives the dictation coordinator from shortcut event to typed text, with headless services,
 * scripted speech and a manual clock. A shortcut passes through the gate, which picks hold or
 * hands-free, then permissions and focus are checked, recognition starts and the pill shows the
 * state. When dictation ends, the cleaned final text goes into the field that was focused at the
 * start, or is pasted if that fails. Work is queued on the manual executor, so a test has to drain
 * it or advance the clock before looking at the result.
 */
#include "native/dictation/dictation_coordinator.h"

#include <gtest/gtest.h>

#include "native/platform/headless/headless_accessibility.h"
#include "native/platform/headless/headless_audio_engine.h"
#include "native/platform/headless/headless_key_events.h"
#include "native/platform/headless/headless_keyboard_state.h"
#include "native/platform/headless/headless_pasteboard.h"
#include "native/platform/headless/headless_permissions.h"
#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_synthetic_input.h"
#include "native/platform/headless/headless_system_events.h"
#include "native/platform/headless/headless_windows.h"
#include "native/platform/headless/scripted_speech_recognition.h"
#include "tests/support/dictation_test_access.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

using E = ShortcutEvent;
using S = ShortcutSlot;
constexpr int32_t kOwnPID = 77;

// The services are declared before the objects that use them, since members are initialised in
// that order. The handlers capture this, so a rig has to stay where it was built.
struct CoordinatorRig {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessPermissionSources permissions;
  HeadlessAudio audio;
  ScriptedSpeechRecognition speech;
  HeadlessAccessibility ax;
  HeadlessPasteboard board;
  RecordingSyntheticInput input;
  ScriptedKeyboardState keyboard{clock};
  HeadlessKeyEventMonitors keyEvents;
  HeadlessSystemEvents systemEvents;
  HeadlessWindowSystem windows;
  HeadlessScreens screens;
  OnDeviceDictation dictation{{main, clock, permissions, audio, speech}};
  DictationIndicator pill{{windows, screens, main}};
  DictationAX dictationAX{{ax, board, input, main}};
  bool voiceCapturing = false;
  int composerToggles = 0;
  bool awake = true;
  AppOperations operations;
  std::unique_ptr<DictationCoordinator> coordinator;
  AXElement field;

  CoordinatorRig() {
    permissions.speech = AuthorizationStatus::authorized;
    permissions.microphone = AuthorizationStatus::authorized;
    ax.setTrusted(true);
    // The handlers read the rig's members at each call, so a test can put the app to sleep or mark
    // the microphone as taken halfway through.
    operations.offer<op::RuntimeAwake>([this](const op::RuntimeAwake&) { return awake; });
    operations.offer<op::VoiceCapturing>([this](const op::VoiceCapturing&) { return voiceCapturing; });
    operations.offer<op::ToggleComposer>([this](const op::ToggleComposer&) { ++composerToggles; });
    // Built in the body and not as a plain member, so that the three operations are on offer
    // before the coordinator asks for its needs.
    coordinator = std::make_unique<DictationCoordinator>(
        DictationCoordinator::Services{main, ax, keyboard, keyEvents, systemEvents, kOwnPID, dictation, pill,
                                       dictationAX},
        operations.need<DictationCoordinator::Needs>("dictation"));
    field = textField(321, "Note: ");
    // Acts as the other application: text set as the selection is appended to the value. A test
    // that needs a field which ignores the text replaces this handler.
    ax.onSet([this](const AXElement& e, std::string_view name, const AXValue& v) {
      if (name == AXAttribute::selectedText)
        ax.put(e, AXAttribute::value,
               AXValue(*ax.copyAttributeAs<std::string>(e, AXAttribute::value) + std::get<std::string>(v)));
      return AXError::success;
    });
    focus(field);
  }
  AXElement textField(int pid, const std::string& value) {
    AXElement e = ax.makeElement(pid, "AXTextField");
    ax.put(e, AXAttribute::value, AXValue(value));
    ax.setSettable(e, AXAttribute::selectedText, true);
    return e;
  }
  void focus(const AXElement& e) { ax.put(ax.systemWideElement(), AXAttribute::focusedUIElement, e); }
  void shortcut(E event) {
    coordinator->handleShortcut(event);
    // Part of a start or stop is queued, so draining here lets a test check the outcome at once.
    // Tests that need something to happen before a permission answer call handleShortcut directly.
    main.runUntilIdle();
  }
  // The question mark stands for a missing value and keeps it apart from an empty field.
  std::string fieldText() { return ax.copyAttributeAs<std::string>(field, AXAttribute::value).value_or("?"); }
  bool pillVisible() {
    // There is no panel until the pill is first shown, hence the null check here and in the two
    // helpers below.
    return DictationIndicatorTestAccess::panel(pill) && DictationIndicatorTestAccess::panel(pill)->isVisible();
  }
  std::string pillText() {
    return DictationIndicatorTestAccess::view(pill) ? DictationIndicatorTestAccess::view(pill)->label : "";
  }
  bool showsNotice() {
    return DictationIndicatorTestAccess::view(pill) && DictationIndicatorTestAccess::view(pill)->notice;
  }
};

TEST(DictationCoordinator, HoldTypesTheCleanedFinalTextIntoTheFieldFocusedAtStart) {
  CoordinatorRig rig;
  rig.shortcut(E::began(S::dictate));
  EXPECT_EQ(rig.coordinator->dictationGate.mode, DictationGate::Mode::hold);
  EXPECT_TRUE(rig.dictation.active());
  EXPECT_TRUE(rig.pillVisible());
  EXPECT_FALSE(rig.showsNotice());
  EXPECT_EQ(rig.pillText(), "Dictating \u00b7 release to type");
  EXPECT_EQ(DictationIndicatorTestAccess::view(rig.pill)->tint, DictationCoordinator::defaultTint);
  EXPECT_TRUE(DictationCoordinatorTestAccess::escapeMonitorInstalled(*rig.coordinator));
  EXPECT_TRUE(DictationCoordinatorTestAccess::limitArmed(*rig.coordinator));
  EXPECT_EQ(rig.ax.trustRequests(), 1);

  // Microphone levels reach the pill's newest bar; reduce motion moves all bars together.
  std::vector<float> speech(1024, 0.1f);
  rig.audio.feedMicrophone(speech);
  rig.main.runUntilIdle();
  // One buffer moves only the newest bar; the oldest is still at zero until reduce motion makes
  // the bars share a level.
  EXPECT_NEAR(DictationIndicatorTestAccess::view(rig.pill)->levels.back(), 0.6, 1e-5);
  EXPECT_EQ(DictationIndicatorTestAccess::view(rig.pill)->levels.front(), 0.0);
  rig.systemEvents.setReduceMotion(true);
  rig.clock.advance(0.1);
  rig.audio.feedMicrophone(speech);
  rig.main.runUntilIdle();
  EXPECT_NEAR(DictationIndicatorTestAccess::view(rig.pill)->levels.front(), 0.6, 1e-5);

  rig.shortcut(E::ended(S::dictate));
  EXPECT_EQ(rig.coordinator->dictationGate.mode, std::nullopt);
  // The Escape monitor and the time limit end with the release, not with the final text, so
  // neither can act on a dictation that is already finishing.
  EXPECT_FALSE(DictationCoordinatorTestAccess::escapeMonitorInstalled(*rig.coordinator));
  EXPECT_FALSE(DictationCoordinatorTestAccess::limitArmed(*rig.coordinator));
  EXPECT_TRUE(rig.pillVisible());  // the label stays while the final text is awaited
  // Cleaning trims the ends, joins runs of spaces and capitalises the first letter, so "  call
  // mom\n" becomes "Call mom" after the existing "Note: ".
  rig.speech.lastTask()->final("  call   mom\n");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.fieldText(), "Note: Call mom");
  EXPECT_FALSE(rig.pillVisible());
  // Accessibility did the typing, so no paste keys may be sent as well.
  EXPECT_TRUE(rig.input.posted().empty());

  // The next start asks about trust without the prompt.
  rig.shortcut(E::began(S::dictate));
  EXPECT_EQ(rig.ax.trustRequests(), 1);
}

TEST(DictationCoordinator, EscapeCancelsWhileDictatingButNotWhileFinishing) {
  CoordinatorRig rig;
  rig.shortcut(E::began(S::handsFree));
  EXPECT_EQ(rig.pillText(), "Dictating \u00b7 press fn + Control to stop");
  rig.speech.lastTask()->partial("secret plans");
  rig.keyEvents.globalKeyDown({12, 0, false});  // not Escape
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.dictation.active());
  // Key code 53 is Escape. It goes through the global monitor because another application has the
  // keyboard while the user dictates.
  rig.keyEvents.globalKeyDown({53, 0, false});
  rig.main.runUntilIdle();
  EXPECT_FALSE(rig.dictation.active());
  EXPECT_EQ(rig.coordinator->dictationGate.mode, std::nullopt);
  EXPECT_TRUE(rig.showsNotice());
  EXPECT_EQ(rig.pillText(), "Dictation cancelled. Nothing was typed.");
  // The monitor must be gone after the cancellation, so later presses of Escape are not watched.
  EXPECT_EQ(rig.keyEvents.globalMonitorCount(), 0u);
  rig.clock.advance(2);
  EXPECT_FALSE(rig.pillVisible());
  // Longer than the two-second wait for a final result, to show that the partial text does not
  // turn up late.
  rig.clock.advance(5);
  EXPECT_EQ(rig.fieldText(), "Note: ");

  // Escape after the shortcut was released: the gate is idle, the text still comes.
  rig.shortcut(E::began(S::dictate));
  rig.speech.lastTask()->partial("keep this");
  rig.shortcut(E::ended(S::dictate));
  // After the release the gate has no mode, so escape gives no action and runDictation is not
  // called. The text that is on its way is kept.
  if (auto action = rig.coordinator->dictationGate.escape()) rig.coordinator->runDictation(*action);
  // No final result is scripted, so after two seconds the latest partial is cleaned and typed.
  rig.clock.advance(2.0);
  EXPECT_EQ(rig.fieldText(), "Note: Keep this");
}

TEST(DictationCoordinator, RefusalsAtStartLeaveTheGateIdle) {
  // Each case changes one condition of a working rig and names the notice it must lead to.
  struct Case {
    const char* name;
    std::function<void(CoordinatorRig&)> setup;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"voice engine captures", [](CoordinatorRig& r) { r.voiceCapturing = true; },
       "Something else is using the microphone."},
      {"not trusted",
       [](CoordinatorRig& r) {
         r.ax.setTrusted(false);
         // Without this the request for trust could succeed and the dictation would start.
         r.ax.setGrantsTrustWhenAsked(false);
       },
       "Allow Accessibility so dictation can type into your apps."},
      {"password field",
       [](CoordinatorRig& r) {
         r.ax.put(r.field, AXAttribute::subrole, AXValue(std::string(AXSubroleValue::secureTextField)));
         // Speech permission is left undecided so that the check on speechRequests below means
         // something: a password field must be refused before the user is asked for anything.
         r.permissions.speech = AuthorizationStatus::notDetermined;
       },
       DictationPolicy::passwordField},
      {"secure input", [](CoordinatorRig& r) { r.keyboard.setSecureEventInput(true); }, DictationPolicy::passwordField},
      {"speech denied", [](CoordinatorRig& r) { r.permissions.speech = AuthorizationStatus::denied; },
       "Allow Speech Recognition for Quorvel in System Settings to dictate."},
      {"offline unavailable",
       [](CoordinatorRig& r) {
         r.speech.setLanguage("en-US", ScriptedSpeechRecognition::Language{true, false});
       },
       "On-device dictation isn\u2019t available for this language. Nothing was sent anywhere."},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so a changed permission or field cannot leak into the next one.
    CoordinatorRig rig;
    c.setup(rig);
    rig.shortcut(E::began(S::dictate));
    EXPECT_EQ(rig.pillText(), c.notice) << c.name;
    EXPECT_TRUE(rig.showsNotice()) << c.name;
    EXPECT_EQ(rig.coordinator->dictationGate.mode, std::nullopt) << c.name;
    EXPECT_FALSE(rig.coordinator->dictationTarget.has_value()) << c.name;
    EXPECT_FALSE(rig.dictation.active()) << c.name;
    // None of these refusals may bring up a permission request.
    EXPECT_EQ(rig.permissions.speechRequests, 0) << c.name;
    // The gate went back to idle with the refusal, so the release finds nothing to stop and must
    // not replace the notice.
    rig.shortcut(E::ended(S::dictate));  // releasing does nothing
    EXPECT_EQ(rig.pillText(), c.notice) << c.name;
    rig.clock.advance(4);
    EXPECT_FALSE(rig.pillVisible()) << c.name;
  }
}

TEST(DictationCoordinator, ReleasedBeforeThePermissionPromptsWereAnswered) {
  CoordinatorRig rig;
  rig.permissions.speech = AuthorizationStatus::notDetermined;
  rig.coordinator->handleShortcut(E::began(S::dictate));
  // Both events are handled before the queue runs, so the release comes while the permission
  // request is still open.
  rig.coordinator->handleShortcut(E::ended(S::dictate));  // before the answer arrives
  rig.main.runUntilIdle();
  EXPECT_FALSE(rig.dictation.active());
  EXPECT_EQ(rig.pillText(), "Dictation is ready. Hold fn \u2303 control to dictate.");
  // The key is already up when permission arrives, so no recognition task may be created; the user
  // is told to hold the keys again.
  EXPECT_TRUE(rig.speech.tasks().empty());

  // Escape while the prompts are up: nothing starts and no ready notice comes.
  CoordinatorRig other;
  other.permissions.speech = AuthorizationStatus::notDetermined;
  other.coordinator->handleShortcut(E::began(S::handsFree));
  // Here the gate is still in hands-free mode, so escape does give an action, and running it
  // cancels the start.
  if (auto action = other.coordinator->dictationGate.escape()) other.coordinator->runDictation(*action);
  // The permission answer arrives only now. It must neither start recognition nor replace the
  // cancelled notice.
  other.main.runUntilIdle();
  EXPECT_FALSE(other.dictation.active());
  EXPECT_EQ(other.pillText(), "Dictation cancelled. Nothing was typed.");
}

TEST(DictationCoordinator, TheLimitTypesWhatWasHeard) {
  CoordinatorRig rig;
  rig.shortcut(E::began(S::handsFree));
  rig.speech.lastTask()->partial("so far so good");
  // The limit is 120 seconds: at 119.9 dictation still runs, and the next 0.1 ends it as a normal
  // stop, so the words heard are kept.
  rig.clock.advance(119.9);
  EXPECT_TRUE(rig.dictation.active());
  rig.clock.advance(0.1);
  EXPECT_EQ(rig.coordinator->dictationGate.mode, std::nullopt);
  EXPECT_FALSE(rig.dictation.active());
  rig.clock.advance(2.0);  // no final result: the latest partial
  EXPECT_EQ(rig.fieldText(), "Note: So far so good");
  // The limit has to reset the gate as well; otherwise this event would not count as a new start.
  rig.shortcut(E::began(S::handsFree));  // a new dictation starts
  EXPECT_TRUE(rig.dictation.active());
}

TEST(DictationCoordinator, InsertionRefusesAMovedFocusAndPastesWhenAccessibilityFails) {
  CoordinatorRig rig;
  rig.shortcut(E::began(S::dictate));
  // The second field has the same process id as the first, so the move has to be noticed by
  // comparing elements, not applications.
  AXElement other = rig.textField(321, "");
  rig.focus(other);
  rig.shortcut(E::ended(S::dictate));
  rig.speech.lastTask()->final("hello");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.pillText(), "Not typed: the text field changed while you were dictating.");
  EXPECT_EQ(rig.fieldText(), "Note: ");
  // Refusing means that neither field gets the text, neither the one from the start nor the one
  // now focused.
  EXPECT_EQ(rig.ax.copyAttributeAs<std::string>(other, AXAttribute::value), "");

  // The field accepts the set but does not change: the text is pasted instead.
  rig.focus(rig.field);
  // The set reports success but the value stays the same, which insert treats as not typed, and
  // that leads to the paste.
  rig.ax.onSet([](const AXElement&, std::string_view, const AXValue&) { return AXError::success; });
  rig.board.setString("user's clipboard");
  rig.shortcut(E::began(S::dictate));
  rig.shortcut(E::ended(S::dictate));
  rig.speech.lastTask()->final("pasted words");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.board.string(), "Pasted words");
  // The press and the release of the paste shortcut.
  EXPECT_EQ(rig.input.posted().size(), 2u);
  EXPECT_FALSE(rig.pillVisible());
  // The paste gives the user's clipboard back after 0.6 seconds.
  rig.clock.advance(0.6);
  EXPECT_EQ(rig.board.string(), "user's clipboard");

  // Nothing focused at start still dictates, and then explains.
  rig.ax.put(rig.ax.systemWideElement(), AXAttribute::focusedUIElement, std::nullopt);
  rig.shortcut(E::began(S::dictate));
  EXPECT_TRUE(rig.dictation.active());
  rig.shortcut(E::ended(S::dictate));
  rig.speech.lastTask()->final("hi");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.pillText(), "Click into a text field, then dictate.");
}

TEST(DictationCoordinator, SleepAndTheTextShortcut) {
  CoordinatorRig rig;
  rig.shortcut(E::began(S::text));
  rig.shortcut(E::doubleTapped(S::text));
  rig.shortcut(E::tapped(S::text));
  // Three events of the text shortcut give two toggles, and the dictation gate stays out of it.
  EXPECT_EQ(rig.composerToggles, 2);
  EXPECT_EQ(rig.coordinator->dictationGate.mode, std::nullopt);

  rig.shortcut(E::began(S::handsFree));
  rig.speech.lastTask()->partial("never typed");
  rig.main.runUntilIdle();
  rig.awake = false;
  // Cancelling without a notice hides the pill at once, unlike Escape, which leaves a message up
  // for two seconds.
  rig.coordinator->cancelDictation(std::nullopt);  // going to sleep
  EXPECT_FALSE(rig.pillVisible());
  EXPECT_FALSE(rig.dictation.active());
  rig.shortcut(E::began(S::handsFree));  // asleep: ignored, even the composer
  rig.shortcut(E::began(S::text));
  EXPECT_EQ(rig.coordinator->dictationGate.mode, std::nullopt);
  EXPECT_EQ(rig.composerToggles, 2);
  // Past both the 120-second limit and the two-second wait for a final result, so neither timer
  // can still type the abandoned partial.
  rig.clock.advance(130);
  EXPECT_EQ(rig.fieldText(), "Note: ");
}

}  // namespace
}  // namespace qv
