/*
 * Launches the application on the headless platform with a companion attached, and checks what the
 * workspace and the companion do to each other. The subsystem hands the companion it makes to a
 * callback, which passes it to the workspace through setCompanion. From then on the tests act
 * through the delegate's operations, through the controllers directly, or by advancing the rig's
 * clock. Results are read from the controllers, the loopback backend's request counts and the
 * scripts the companion's page was given. Whatever a launch should pick up, such as stored
 * shortcuts or recording operations, has to be in place before launch is called.
 */
#include <gtest/gtest.h>

#include "native/companion/shortcut_storage.h"
#include "native/companion/tovik_companion_subsystem.h"
#include "native/notch/notch_surface.h"
#include "native/platform/headless/headless_web_view.h"
#include "tests/support/companion_test_access.h"
#include "tests/support/recorded_operations.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

using test::HttpReply;
using test::WorkspaceRig;

TEST(WorkspaceCompanion, LaunchMakesTheCompanionLoadsItsPageAndOffersItsOperations) {
  WorkspaceRig rig;
  HttpReply page;
  page.body = "<html>companion</html>";
  rig.server.setReply("/tovik.html", page);
  TovikController* made = nullptr;
  rig.delegate->attach(std::make_unique<TovikCompanionSubsystem>([&](TovikController& companion, TovikComposer&) {
    // Keeps a plain pointer only: the test reads the companion through it and never deletes it.
    made = &companion;
    rig.ws->setCompanion(&companion);
  }));
  rig.launch();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->port, rig.server.port());
  // Nothing was stored under the talk slot, so this is the default wording.
  EXPECT_EQ(rig.ws->talkKeys(), "Control + Option");

  // Onboarding from the workspace shows the companion with its page from the backend.
  AppOperations& ops = rig.delegate->operations();
  EXPECT_TRUE(test::perform(ops, op::ShowCompanionOnboarding{}));
  EXPECT_TRUE(made->visible());
  EXPECT_TRUE(made->onboarding());
  // The request is counted before the page has finished loading, so the wait needs both
  // conditions; the URL is read only after them.
  ASSERT_TRUE(rig.pump(
      [&] { return rig.requestCount("/tovik.html") == 1 && !TovikControllerTestAccess::web(*made)->isLoading(); }));
  EXPECT_EQ(TovikControllerTestAccess::web(*made)->url(), rig.server.url("/tovik.html"));
  EXPECT_EQ(TovikControllerTestAccess::surface(*made)->silhouette()->width, 460);

  // The workspace's tick drives the companion's hover without touching its open panel.
  rig.advance(0.5);
  EXPECT_TRUE(made->visible());

  EXPECT_TRUE(test::perform(ops, op::HideCompanion{.animated = false}));
  EXPECT_FALSE(made->visible());
  EXPECT_FALSE(made->notchPanel()->isVisible());
  EXPECT_TRUE(test::perform(ops, op::CloseComposer{}));

  // Termination shuts the companion down: its tick stops with the rest.
  rig.delegate->applicationWillTerminate();
  EXPECT_FALSE(TovikControllerTestAccess::web(*made)->userContentController().hasHandler("quorvel"));
}

// A rig with the companion attached and the voice engine's talk-keys operation recorded.
struct CompanionRig {
  WorkspaceRig rig;
  TovikController* companion = nullptr;
  std::vector<std::string> voiceTalkKeys;

  // The callbacks below capture this, so a CompanionRig has to stay where it was constructed.
  explicit CompanionRig(std::optional<ShortcutTrigger> storedTalk = std::nullopt) {
    if (storedTalk) {
      // The storage wants a shared_ptr, but the platform keeps owning the defaults, so the deleter
      // does nothing.
      std::shared_ptr<UserDefaults> defaults(rig.platform->defaults.get(), [](UserDefaults*) {});
      // A successful save returns an empty result, hence EXPECT_FALSE.
      EXPECT_FALSE(ShortcutPreference(std::make_shared<UserDefaultsShortcutStorage>(defaults))
                       .save(*storedTalk, ShortcutSlot::talk));
    }
    // Offered before the launch, so that a call made while the companion is being set up is
    // recorded too.
    rig.delegate->operations().offer<op::SetVoiceTalkKeys>(
        [this](const op::SetVoiceTalkKeys& a) { voiceTalkKeys.push_back(a.keys); });
    rig.delegate->attach(std::make_unique<TovikCompanionSubsystem>([this](TovikController& made, TovikComposer&) {
      companion = &made;
      rig.ws->setCompanion(&made);
    }));
    rig.launch();
  }
};

TEST(WorkspaceCompanion, TheVoiceEngineHearsTheStoredTalkKeysOnceTheCompanionIsMade) {
  using M = ShortcutModifiers;
  const ShortcutTrigger stored = ShortcutTrigger::hold({M::control, M::command});
  for (auto talk : {std::optional<ShortcutTrigger>(), std::optional<ShortcutTrigger>(stored)}) {
    CompanionRig c(talk);
    ASSERT_TRUE(c.companion);
    // Comparing the whole list also proves there was exactly one call: a repeated announcement
    // would fail just as a missing one would.
    EXPECT_EQ(c.voiceTalkKeys, std::vector<std::string>{talk ? stored.spoken() : "Control + Option"});
  }
}

// Activation puts the onboarding notch away collapsed, so it comes back collapsed when the
// companion hides, unless the companion shows its own onboarding; the page's state is reset
// to idle with an empty detail.
TEST(WorkspaceCompanion, ActivationCollapsesTheOnboardingNotchUnlessTheCompanionOnboards) {
  for (bool companionOnboarding : {false, true}) {
    CompanionRig c;
    ASSERT_TRUE(c.companion);
    c.rig.ws->showOnboarding();
    ASSERT_TRUE(c.rig.ws->onboardingPanel() && c.rig.ws->onboardingPanel()->isVisible());
    ASSERT_FALSE(WorkspaceControllerTestAccess::onboardingCollapsed(*c.rig.ws));
    // Puts a status other than idle in place first; without it the idle check below could pass
    // with no reset at all.
    c.companion->forward(Json{{"type", "state"}, {"status", "thinking"}, {"detail", "Taking a closer look…"}}, false);
    c.companion->setOnboarding(companionOnboarding);
    c.companion->show(TovikActivationSource::manual);
    c.rig.main.runUntilIdle();
    EXPECT_FALSE(c.rig.ws->onboardingPanel()->isVisible()) << companionOnboarding;
    // With companionOnboarding false the notch must end up collapsed; with true it must stay
    // expanded, though hidden in both rounds.
    EXPECT_EQ(WorkspaceControllerTestAccess::onboardingCollapsed(*c.rig.ws), !companionOnboarding);
    EXPECT_EQ(TovikControllerTestAccess::latestState(*c.companion)["status"], "idle");
    EXPECT_EQ(TovikControllerTestAccess::latestState(*c.companion)["detail"], "");
  }
}

// The companion's agent message names the agent of the running session, else the agent
// selected in the workspace.
TEST(WorkspaceCompanion, TheAgentMessageNamesTheRunningSessionsAgentElseTheSelectedOne) {
  CompanionRig c;
  ASSERT_TRUE(c.companion);
  std::string sessionAgent;
  // Reads sessionAgent by reference, so each round of the loop changes the answer without offering
  // the operation again.
  c.rig.delegate->operations().offer<op::TovikAgent>([&](const op::TovikAgent&) { return sessionAgent; });
  c.rig.server.setReply("/api/agents", WorkspaceRig::json(Json{{"agents", {{{"id", "a1"}}, {{"id", "a2"}}}},
                                                               {"selected_agent_id", "a1"}}));
  c.companion->show(TovikActivationSource::manual);
  c.rig.main.runUntilIdle();
  auto* web = dynamic_cast<HeadlessWebView*>(TovikControllerTestAccess::web(*c.companion));
  ASSERT_NE(web, nullptr);
  const std::string url = c.rig.server.url("/tovik.html");
  // Plays the page's own ready message, with the origin and URL it was loaded from.
  web->postMessage("quorvel", Json{{"action", "tovikReady"}}, FrameInfo{true, originOf(url), url});
  c.rig.main.runUntilIdle();
  // The empty string stands for no running session and must give the selected a1. The second round
  // uses a2 because it differs from the selection, so falling back to a1 would fail.
  for (const std::string& agent : {std::string(), std::string("a2")}) {
    sessionAgent = agent;
    // Drops the previous round's scripts, which name the other agent and would fail the check
    // below.
    web->clearEvaluatedScripts();
    const size_t polls = c.rig.requestCount("/api/agents");
    c.rig.advance(5);
    ASSERT_TRUE(c.rig.waitForRequests("/api/agents", polls + 1));
    std::vector<std::string> told;
    // The message sits inside a quoted string in the script, so its quotes are preceded by
    // backslashes, and the raw literals search for them in that form.
    for (const auto& script : web->evaluatedScripts())
      if (script.find(R"(\"type\":\"agent\")") != std::string::npos) told.push_back(script);
    // Without this, an empty list would let the loop below pass having checked nothing.
    ASSERT_FALSE(told.empty()) << agent;
    const std::string named = agent.empty() ? "a1" : agent;
    for (const auto& script : told)
      EXPECT_NE(script.find(R"(\"agent_id\":\")" + named + R"(\")"), std::string::npos) << script;
  }
}

// Quitting takes the workspace off the screen, though it is available and the Mac awake.
TEST(WorkspaceCompanion, TerminationHidesTheWorkspaceRatherThanLeavingItIdle) {
  WorkspaceRig rig;
  rig.launch();
  rig.makeWorkspaceAvailable();
  rig.ws->showWorkspace();
  rig.main.runUntilIdle();
  // Shown first, so the checks after termination see a change and not a panel that never appeared.
  ASSERT_TRUE(rig.ws->workspacePanel() && rig.ws->workspacePanel()->isVisible());
  rig.delegate->applicationWillTerminate();
  EXPECT_FALSE(rig.ws->workspacePanel()->isVisible());
  EXPECT_FALSE(WorkspaceControllerTestAccess::visible(*rig.ws));
}

}  // namespace
}  // namespace qv
