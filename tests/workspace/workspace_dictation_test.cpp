// The workspace's 60 Hz tick and sleep handler reaching system dictation through its
// operations.

#include <gtest/gtest.h>

#include "native/companion/shortcut_operations.h"
#include "native/companion/shortcut_storage.h"
#include "native/companion/tovik_companion_subsystem.h"
#include "native/companion/tovik_palette.h"
#include "native/dictation/dictation_subsystem.h"
#include "native/shell/quorvel_main.h"
#include "tests/support/dictation_test_access.h"
#include "tests/support/recorded_operations.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

TEST(WorkspaceDictation, EscapeHeldAtATickCancelsAndSleepEndsDictationSilently) {
  test::WorkspaceRig rig;
  auto subsystem = std::make_unique<DictationSubsystem>();
  DictationSubsystem& dictation = *subsystem;
  rig.delegate->attach(std::move(subsystem));
  HeadlessPlatform& p = *rig.platform;
  p.accessibility.setTrusted(true);
  p.permissions.speech = AuthorizationStatus::authorized;
  p.permissions.microphone = AuthorizationStatus::authorized;
  ASSERT_TRUE(rig.launchReady());
  AppOperations& ops = rig.delegate->operations();
  auto press = [&](const char* slot) {
    test::perform(ops, op::DictationShortcut{.event = ShortcutEvent::began(*ShortcutSlot::fromRawValue(slot))});
    rig.main.runUntilIdle();
  };

  press("handsFree");
  ASSERT_TRUE(DictationSubsystemTestAccess::dictation(dictation)->active());
  rig.advance(1);
  EXPECT_TRUE(DictationSubsystemTestAccess::dictation(dictation)->active());
  p.keyboard.keyDown(53);
  rig.advance(WorkspaceController::tickInterval);
  p.keyboard.keyUp(53);
  EXPECT_FALSE(DictationSubsystemTestAccess::dictation(dictation)->active());
  EXPECT_EQ(DictationIndicatorTestAccess::view(*DictationSubsystemTestAccess::dictationIndicator(dictation))->label,
            "Dictation cancelled. Nothing was typed.");

  press("dictate");
  ASSERT_TRUE(DictationSubsystemTestAccess::dictation(dictation)->active());
  p.systemEvents.post(SystemEvent::willSleep);
  rig.main.runUntilIdle();
  EXPECT_FALSE(DictationSubsystemTestAccess::dictation(dictation)->active());
  EXPECT_FALSE(
      DictationIndicatorTestAccess::panel(*DictationSubsystemTestAccess::dictationIndicator(dictation))->isVisible());
  EXPECT_EQ(test::ask(ops, op::DictationRunning{}), false);
}

// The program as assembled: dictation reads the sleep state from the workspace and the
// companion's colour and shortcuts, and a start makes the companion forget the taps it saw.
TEST(WorkspaceDictation, TheAssembledProgramGivesDictationSleepColourShortcutsAndTapReset) {
  using M = ShortcutModifiers;
  QuorvelAssembly assembly;  // outlives the rig's delegate
  test::WorkspaceRig rig(true, false);
  HeadlessPlatform& p = *rig.platform;
  const ShortcutTrigger handsFree = ShortcutTrigger::doubleTap({M::function, M::option});
  std::shared_ptr<UserDefaults> defaults(p.defaults.get(), [](UserDefaults*) {});
  ASSERT_FALSE(ShortcutPreference(std::make_shared<UserDefaultsShortcutStorage>(defaults))
                   .save(handsFree, ShortcutSlot::handsFree));
  defaults->set(TovikColorPreference::key, Json("mint"));
  assembly.attach(*rig.delegate);
  rig.ws = assembly.workspace();
  p.accessibility.setTrusted(true);
  p.permissions.speech = AuthorizationStatus::authorized;
  p.permissions.microphone = AuthorizationStatus::authorized;
  ASSERT_TRUE(rig.launchReady());
  AppOperations& ops = rig.delegate->operations();
  OnDeviceDictation& dictation = *DictationSubsystemTestAccess::dictation(*assembly.dictation());
  DictationIndicator& pill = *DictationSubsystemTestAccess::dictationIndicator(*assembly.dictation());
  auto press = [&](const char* slot) {
    test::perform(ops, op::DictationShortcut{.event = ShortcutEvent::began(*ShortcutSlot::fromRawValue(slot))});
    rig.main.runUntilIdle();
  };
  auto stop = [&] {
    test::perform(ops, op::CancelDictation{});
    rig.main.runUntilIdle();
  };

  press("handsFree");
  ASSERT_TRUE(dictation.active());
  EXPECT_EQ(DictationIndicatorTestAccess::view(pill)->label,
            "Dictating \u00b7 press " + handsFree.spoken() + " to stop");
  EXPECT_EQ(DictationIndicatorTestAccess::view(pill)->tint, TovikPalette::color("mint"));
  stop();

  // Asleep, a shortcut starts nothing.
  p.systemEvents.post(SystemEvent::willSleep);
  rig.main.runUntilIdle();
  press("dictate");
  EXPECT_FALSE(dictation.active());
  p.systemEvents.post(SystemEvent::didWake);
  rig.main.runUntilIdle();

  // Two quick taps of the stored keys start hands-free dictation through the companion; a
  // dictation started between them makes the first tap forgotten.
  const uint64_t keys = 0x800000 | 0x80000;  // fn and option
  auto tap = [&] {
    p.keyboard.setModifierFlags(keys);
    rig.advance(0.1);
    p.keyboard.setModifierFlags(0);
    rig.advance(0.05);
  };
  tap();
  tap();
  ASSERT_TRUE(dictation.active()) << "the companion's double tap did not reach dictation";
  stop();
  rig.advance(1);
  tap();
  press("dictate");
  ASSERT_TRUE(dictation.active());
  stop();
  tap();
  EXPECT_FALSE(dictation.active());
}

}  // namespace
}  // namespace qv

// The pill measures its notices' text, which loads fontconfig, whose process-wide cache lives
// until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
