// The workspace's 60 Hz tick and sleep handler reaching system dictation through its
// operations.

#include <gtest/gtest.h>

#include "native/dictation/dictation_subsystem.h"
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
    ops.perform(AppOperation::dictationShortcut, Json{{"kind", "began"}, {"slot", slot}});
    rig.main.runUntilIdle();
  };

  press("handsFree");
  ASSERT_TRUE(dictation.dictation()->active());
  rig.advance(1);
  EXPECT_TRUE(dictation.dictation()->active());
  p.keyboard.keyDown(53);
  rig.advance(WorkspaceController::tickInterval);
  p.keyboard.keyUp(53);
  EXPECT_FALSE(dictation.dictation()->active());
  EXPECT_EQ(dictation.dictationIndicator()->view()->label, "Dictation cancelled. Nothing was typed.");

  press("dictate");
  ASSERT_TRUE(dictation.dictation()->active());
  p.systemEvents.post(SystemEvent::willSleep);
  rig.main.runUntilIdle();
  EXPECT_FALSE(dictation.dictation()->active());
  EXPECT_FALSE(dictation.dictationIndicator()->panel()->isVisible());
  EXPECT_FALSE(ops.askBool(AppOperation::dictationRunning, true));
}

}  // namespace
}  // namespace qv

// The pill measures its notices' text, which loads fontconfig, whose process-wide cache lives
// until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
