// Toasts: queue order, one at a time, held while something else owns the top of the screen,
// and what each button does; the integration updates of a poll that queue them.

#include <gtest/gtest.h>

#include "native/links/integration_suggestion_policy.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

using P = NativeWorkspacePresentation;
using test::WorkspaceRig;

// The kind matters as well as the id: the workspace decides by it whether a dropped toast asks for
// an account refresh and which open button works. The default is an integration kind.
Json toast(const std::string& id, const std::string& kind = "integration-connected") {
  return Json{{"id", id}, {"kind", kind}};
}

// Gives "" when nothing is on screen, so the tests compare one string for both questions: whether
// a toast is up, and which one.
std::string shown(const WorkspaceController& ws) {
  const auto& toast = WorkspaceControllerTestAccess::activeToast(ws);
  return toast ? jsonString(*toast, "id").value_or("") : "";
}

// Available, awake, resting in the notch, with a ready page.
void restingWorkspace(WorkspaceRig& rig) {
  // Has to return void because ASSERT_EQ leaves a function by a plain return. A failure here ends
  // only this helper, not the test that called it.
  rig.makeWorkspaceAvailable();
  rig.launch();
  rig.advance(0.1);
  ASSERT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::idle);
  rig.workspacePageReady();
  rig.main.runUntilIdle();
}

TEST(WorkspaceToasts, OneAtATimeInQueueOrder) {
  WorkspaceRig rig;
  rig.makeWorkspaceAvailable();
  rig.launch();
  // Six queued while the bar is expanded: the first is lost, the others wait.
  rig.delegate->position(true);
  // The braces build a two-character string, so the ids run from "t1" to "t6". With room for five
  // waiting toasts, the sixth pushes out the oldest, "t1".
  for (char i = '1'; i <= '6'; ++i) rig.ws->enqueueToast(toast(std::string{'t', i}), 3);
  rig.advance(1);
  EXPECT_EQ(shown(*rig.ws), "");
  ASSERT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 5u);
  // The same id again moves to the back; a toast without an id is ignored.
  rig.ws->enqueueToast(toast("t2"), 3);
  // Nothing checks this toast directly; had it been queued, the order collected below would not
  // match.
  rig.ws->enqueueToast(Json{{"kind", "x"}}, 3);
  rig.delegate->position(false);
  std::vector<std::string> order;
  // Advances a single tick at a time so that no toast comes and goes between two looks. Ticks that
  // show the same id as the last one are not recorded again. The bound only stops a run that never
  // reaches five; normally the loop ends as soon as "t2" appears, which leaves it on screen for
  // the check that follows.
  for (int i = 0; i < 40 * 60 && order.size() < 5; ++i) {
    rig.clock.advance(WorkspaceController::tickInterval);
    if (!shown(*rig.ws).empty() && (order.empty() || order.back() != shown(*rig.ws))) order.push_back(shown(*rig.ws));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t3", "t4", "t5", "t6", "t2"}));
  // Re-queuing the toast on screen does nothing.
  rig.ws->enqueueToast(toast("t2"), 3);
  EXPECT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 0u);
}

TEST(WorkspaceToasts, HeldWhileAnotherPanelIsBusyAndDroppedAfterTwoMinutes) {
  // Each case pairs a name for the failure trace with a function that raises the obstacle on true
  // and clears it on false, so the same steps run against all three.
  struct Case {
    const char* name;
    std::function<void(WorkspaceRig&, bool)> busy;
  } cases[] = {
      {"bar expanded", [](WorkspaceRig& r, bool on) { r.delegate->position(on); }},
      {"onboarding", [](WorkspaceRig& r, bool on) { on ? r.ws->showOnboarding() : r.ws->hideOnboarding(); }},
      {"asleep", [](WorkspaceRig& r,
                    bool on) { r.platform->systemEvents.post(on ? SystemEvent::willSleep : SystemEvent::didWake); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceRig rig;
    restingWorkspace(rig);
    c.busy(rig, true);
    rig.ws->enqueueToast(toast("late"), 3);
    rig.advance(1);
    EXPECT_EQ(shown(*rig.ws), "");
    c.busy(rig, false);
    rig.advance(0.1);
    // The second spent waiting did not use up the toast: it appears once the obstacle is gone, and
    // the page is sent it too.
    EXPECT_EQ(shown(*rig.ws), "late");
    EXPECT_EQ(rig.pageMessages("toast").back()["toast"]["id"], "late");

    // Past 120 s in the queue it is gone unshown.
    rig.advance(4);
    // The four seconds before this outlast the 3 given to "late", so an empty screen at the end
    // can only be about "stale".
    c.busy(rig, true);
    rig.ws->enqueueToast(toast("stale"), 3);
    // The wall clock jumps one second past the limit while the obstacle is still up, so the toast
    // is already too old at the first moment it could show.
    rig.clock.setWall(rig.clock.now() + 121);
    c.busy(rig, false);
    rig.advance(0.5);
    EXPECT_EQ(shown(*rig.ws), "");
    // An empty screen alone could mean the toast is still being held; the empty queue shows it was
    // discarded.
    EXPECT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 0u);
  }
}

TEST(WorkspaceToasts, DroppedWhileTheUserIsInTheWorkspace) {
  WorkspaceRig rig;
  restingWorkspace(rig);
  rig.ws->showWorkspace(true);
  rig.ws->enqueueToast(toast("a", "integration-connected"), 12);
  rig.ws->enqueueToast(toast("b", "integration-failed"), 12);
  rig.ws->enqueueToast(toast("c", "remote-command"), 12);
  EXPECT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 0u);
  auto refresh = rig.pageMessages("refresh-account");
  // Each pump drops what is queued; a phone-command toast asks for no refresh.
  ASSERT_EQ(refresh.size(), 2u);
  // "a" and "b" were dropped in separate pumps, so there are two messages with one kind each
  // rather than one message with both.
  EXPECT_EQ(refresh[0]["kinds"], (Json{"integration-connected"}));
  EXPECT_EQ(refresh[1]["kinds"], (Json{"integration-failed"}));
  // Clears the two earlier messages so that the check below is about "d" alone.
  rig.workspaceWeb()->clearEvaluatedScripts();
  rig.ws->enqueueToast(toast("d", "remote-command"), 12);
  EXPECT_TRUE(rig.pageMessages("refresh-account").empty());
}

TEST(WorkspaceToasts, Buttons) {
  WorkspaceRig rig;
  rig.server.setReply("/api/integrations",
                      WorkspaceRig::json(Json{{"redirect_url", "https://auth.example.com/connect/notes"}}));
  restingWorkspace(rig);
  rig.ws->suggestions().setEnabled(true);
  // Expects the toast on screen straight after queuing, with no tick in between, so each step must
  // have closed the toast before it. The 30 keeps it up until a button is pressed.
  auto show = [&](Json t) {
    rig.ws->enqueueToast(t, 30);
    EXPECT_EQ(shown(*rig.ws), t["id"]);
  };
  // Posts what the page would send for a button. Without the last argument the body has no
  // integration_id at all, and the press is still accepted if the toast id matches.
  auto press = [&](const std::string& action, const std::string& id, std::optional<std::string> integration = {}) {
    Json body{{"action", "workspaceToastAction"}, {"id", id}, {"toast_action", action}};
    if (integration) body["integration_id"] = *integration;
    rig.postWorkspace(body);
  };
  Json suggestion{{"id", "s1"}, {"kind", "suggestion"}, {"integration_id", "notes"}};
  // Read once and used for both snooze checks; the tolerance of 1 covers the 0.1 s advance between
  // them.
  double now = rig.clock.now();

  // Buttons of another toast, or naming another integration, do nothing.
  show(suggestion);
  press("not-now", "other");
  press("not-now", "s1", "mail");
  EXPECT_EQ(shown(*rig.ws), "s1");
  press("not-now", "s1", "notes");
  EXPECT_EQ(shown(*rig.ws), "");
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::idle);
  EXPECT_NEAR(rig.ws->suggestions().policy.state.snoozedUntilByToolkit.at("notes"),
              now + IntegrationSuggestionPolicy::notNowSnooze, 1);

  rig.advance(0.1);
  show(Json{{"id", "s2"}, {"kind", "suggestion"}, {"integration_id", "notes"}});
  press("connect", "s2");
  EXPECT_EQ(shown(*rig.ws), "");
  // Connecting replaces the snooze that "not-now" stored for the same integration earlier in this
  // test.
  EXPECT_NEAR(rig.ws->suggestions().policy.state.snoozedUntilByToolkit.at("notes"),
              now + IntegrationSuggestionPolicy::connectSnooze, 1);
  // The toast closes at once, but the address comes from the server's reply, so the test has to
  // pump until it is opened.
  ASSERT_TRUE(rig.pump([&] { return !rig.platform->workspace.openedURLs().empty(); }));
  // The press named no integration; the id in the request comes from the toast itself.
  EXPECT_EQ(rig.bodies("/api/integrations").back(), (Json{{"action", "connect"}, {"integration_id", "notes"}}));
  EXPECT_EQ(rig.platform->workspace.openedURLs(), std::vector<std::string>{"https://auth.example.com/connect/notes"});

  rig.advance(0.1);
  show(Json{{"id", "s3"}, {"kind", "suggestion"}, {"integration_id", "mail"}});
  press("never", "s3");
  EXPECT_EQ(rig.ws->suggestions().policy.state.neverAskToolkitSlugs, std::vector<std::string>{"mail"});

  // "connect" without an integration does nothing; "turn-off" still works and says so.
  rig.advance(0.1);
  show(Json{{"id", "s4"}, {"kind", "suggestion"}});
  press("connect", "s4");
  EXPECT_EQ(shown(*rig.ws), "s4");
  press("turn-off", "s4");
  EXPECT_EQ(shown(*rig.ws), "");
  EXPECT_FALSE(rig.ws->suggestions().enabled());
  EXPECT_EQ(rig.pageMessages("state").back()["suggestions"]["enabled"], false);

  // "open-phone" only for phone-command toasts; the open buttons show the workspace there.
  rig.advance(0.1);
  show(toast("e1"));
  press("open-phone", "e1");
  EXPECT_EQ(shown(*rig.ws), "e1");
  press("open-integrations", "e1");
  EXPECT_EQ(shown(*rig.ws), "");
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::expanded);
  EXPECT_EQ(rig.pageMessages("navigate").back(),
            (Json{{"type", "navigate"}, {"view", "settings"}, {"section", "integrations"}}));
  // An expanded workspace drops toasts instead of showing them, so it must be hidden before the
  // next one is queued.
  rig.ws->hideWorkspace();
  rig.advance(0.1);
  show(toast("r1", "remote-command"));
  press("open-phone", "r1");
  EXPECT_EQ(rig.pageMessages("navigate").back(),
            (Json{{"type", "navigate"}, {"view", "settings"}, {"section", "phone"}}));

  // Dismiss ends the toast on screen only.
  rig.ws->hideWorkspace();
  rig.advance(0.1);
  show(toast("d1"));
  rig.postWorkspace({{"action", "workspaceToastDismiss"}, {"id", "zzz"}});
  EXPECT_EQ(shown(*rig.ws), "d1");
  rig.postWorkspace({{"action", "workspaceToastDismiss"}, {"id", "d1"}});
  EXPECT_EQ(shown(*rig.ws), "");
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::idle);
}

TEST(WorkspaceToasts, ConnectRefusesAddressesThatAreNotHttpsAndRunsOneAtATime) {
  WorkspaceRig rig;
  // The reply points at the test server's own address, which is not https, so the connect has to
  // fail after the request is made.
  rig.server.setReply("/api/integrations", WorkspaceRig::json(Json{{"redirect_url", rig.server.url("/oauth/x")}}));
  restingWorkspace(rig);
  rig.ws->connectSuggestedIntegration("notes");
  rig.ws->connectSuggestedIntegration("notes");
  // The second call came while the first was still in flight. During that time the suggestion
  // context reports itself as already active.
  EXPECT_TRUE(rig.ws->suggestionContext().alreadyActive);
  ASSERT_TRUE(rig.pump([&] { return !WorkspaceControllerTestAccess::suggestionConnectInFlight(*rig.ws); }));
  size_t connects = 0;
  // Counts only bodies whose action is "connect", and checks for an object first because other
  // requests may reach this path.
  for (const auto& body : rig.bodies("/api/integrations")) connects += body.is_object() && body["action"] == "connect";
  EXPECT_EQ(connects, 1u);
  EXPECT_TRUE(rig.platform->workspace.openedURLs().empty());
  EXPECT_EQ(rig.pageMessages("notice").back()["detail"], WorkspaceController::connectFailedNotice);
  EXPECT_FALSE(WorkspaceControllerTestAccess::suggestionConnectInFlight(*rig.ws));
}

TEST(WorkspaceToasts, PollRepliesBringEventsIntegrationsAndTokenRefreshes) {
  WorkspaceRig rig;
  restingWorkspace(rig);
  int voiceRefreshes = 0;
  rig.delegate->operations().offer<op::RefreshVoiceInstructions>(
      [&](const op::RefreshVoiceInstructions&) { ++voiceRefreshes; });
  rig.barWeb().clearEvaluatedScripts();
  double now = rig.clock.now();
  // The events are out of order on purpose (2, 1, 3), and the last has a kind the workspace does
  // not know.
  Json reply{{"integrations", {{"revision", 4}, {"signed_in", true}}},
             {"notch_events",
              {{{"seq", 2}, {"kind", "integration-failed"}, {"at", now}},
               {{"seq", 1}, {"kind", "integration-connected"}, {"at", now}},
               {{"seq", 3}, {"kind", "unknown-kind"}, {"at", now}}}},
             {"cloud_session", "stale"}};
  rig.ws->receiveIntegrationUpdates(reply);
  // The unknown kind makes no toast but still moves the sequence on to 3. The other two are taken
  // in sequence order, so "event-1" shows first and the toast for 2 waits.
  EXPECT_EQ(WorkspaceControllerTestAccess::notchEventSeq(*rig.ws), 3);
  EXPECT_EQ(shown(*rig.ws), "event-1");
  ASSERT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 1u);
  EXPECT_EQ(rig.pageMessages("integrations").back()["summary"]["revision"], 4);
  // The first summary goes to the page but asks for no voice refresh; only a later change of
  // revision does.
  EXPECT_EQ(voiceRefreshes, 0);
  // Same revision: nothing; another: sent with a voice refresh. Seen events come back never.
  size_t sent = rig.pageMessages("integrations").size();
  rig.ws->receiveIntegrationUpdates(reply);
  EXPECT_EQ(rig.pageMessages("integrations").size(), sent);
  EXPECT_EQ(WorkspaceControllerTestAccess::pendingToasts(*rig.ws), 1u);
  // Going down from 4 to 3 still counts as a change: revisions are compared for being different,
  // not for being newer.
  reply["integrations"]["revision"] = 3;
  rig.ws->receiveIntegrationUpdates(reply);
  EXPECT_EQ(rig.pageMessages("integrations").size(), sent + 1);
  EXPECT_EQ(voiceRefreshes, 1);
  // "stale" twice within 60 s: one token refresh.
  EXPECT_EQ(rig.barScriptCount("window.qvRefreshAccountToken?.()"), 1u);
  EXPECT_TRUE(rig.ws->suggestionContext().signedIn);
}

}  // namespace
}  // namespace qv
