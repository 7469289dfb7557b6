// Messages to the workspace page, the page's own actions, and the onboarding panel.

#include <gtest/gtest.h>

#include "native/base/file.h"
#include "tests/support/recorded_operations.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

using P = NativeWorkspacePresentation;
using test::WorkspaceRig;

// Messages sent before the page reports ready are held back in different ways:
// sendWorkspaceOrQueue keeps them in a bounded queue, while integrations and the active toast are
// kept by the controller and sent on ready, ahead of the queue.
TEST(WorkspacePage, NothingReachesThePageBeforeItIsReady) {
  WorkspaceRig rig;
  rig.launch();
  rig.ws->showWorkspace();
  rig.ws->sendWorkspaceState();
  // Seven notices are one more than the queue keeps, so the oldest has to give way.
  for (int i = 1; i <= 7; ++i) rig.ws->sendWorkspaceOrQueue(Json{{"type", "notice"}, {"detail", std::to_string(i)}});
  EXPECT_TRUE(rig.pageMessages().empty());
  rig.ws->receiveIntegrationUpdates(Json{{"integrations", {{"revision", 1}}}});
  WorkspaceControllerTestAccess::setActiveToast(*rig.ws, Json{{"id", "t"}});
  rig.workspacePageReady();
  // Ready: geometry and integrations, the toast, then the six newest queued messages in order.
  auto types = rig.pageTypes();
  // The ASSERT stops the test before front() is called on an empty vector.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "geometry");
  auto notices = rig.pageMessages("notice");
  ASSERT_EQ(notices.size(), 6u);
  // Notice 1 was dropped, so index 0 holds "2" and index 5 holds "7".
  for (int i = 0; i < 6; ++i) EXPECT_EQ(notices[i]["detail"], std::to_string(i + 2));
  auto toast = std::find(types.begin(), types.end(), "toast");
  auto firstNotice = std::find(types.begin(), types.end(), "notice");
  // These two comparisons also catch a missing message. Without integrations, find gives end(),
  // which is not before the toast; without a toast, end() is not before the first notice.
  EXPECT_LT(std::find(types.begin(), types.end(), "integrations"), toast);
  EXPECT_LT(toast, firstNotice);
  EXPECT_TRUE(WorkspaceControllerTestAccess::queuedEvents(*rig.ws).empty());

  // Quotes and backslashes arrive intact; the state has its nineteen members.
  rig.ws->sendWorkspace(Json{{"type", "notice"}, {"detail", "a \"b\" 'c' \\d"}});
  // The message is JSON inside a double-quoted script literal, so its quotes and backslashes are
  // escaped twice. pageMessages removes the outer layer and parseJson the inner one; an escape
  // lost in either would change this text.
  EXPECT_EQ(rig.pageMessages("notice").back()["detail"], "a \"b\" 'c' \\d");
  rig.ws->sendWorkspaceState();
  Json state = rig.pageMessages("state").back();
  EXPECT_EQ(state.size(), 19u);
  EXPECT_EQ(state["colorID"], "purple");
  // The extra parentheses are needed because the preprocessor does not group by braces and would
  // split the macro's arguments at the commas.
  EXPECT_EQ(state["runtime"], (Json{{"awake", true}, {"app_open", true}, {"network_available", true}}));
  EXPECT_EQ(state["presentation"], "compact");
  Json geometry = rig.pageMessages("geometry").back();
  // The inset is 0 even though the rig's display has a notch; the page learns of the notch from
  // hasNotch.
  EXPECT_EQ(geometry["topInset"], 0);
  EXPECT_EQ(geometry["hasNotch"], true);
  EXPECT_EQ(geometry["shape"], "flush");
}

TEST(WorkspacePage, TheBarsAccountActionsReachItThroughTheOperations) {
  WorkspaceRig rig;
  rig.launch();
  AppOperations& ops = rig.delegate->operations();
  // Shown before workspacePageReady, which posts through the workspace's web view and so needs one
  // to exist.
  EXPECT_TRUE(test::perform(ops, op::ShowWorkspace{.expanded = false}));
  rig.workspacePageReady();
  EXPECT_TRUE(test::perform(ops, op::SetWorkspaceAvailable{.available = true}));
  EXPECT_TRUE(WorkspaceControllerTestAccess::available(*rig.ws));
  EXPECT_TRUE(test::perform(ops, op::SetWorkspaceAvatar{.avatar = "https://a.example/p.png"}));
  // State is requested again after each profile change, so back() reads a message built after that
  // change.
  EXPECT_TRUE(test::perform(ops, op::SendWorkspaceState{}));
  EXPECT_EQ(rig.pageMessages("state").back()["avatar"], "https://a.example/p.png");
  EXPECT_TRUE(test::perform(ops, op::ClearWorkspaceProfile{}));
  EXPECT_TRUE(test::perform(ops, op::SendWorkspaceState{}));
  // A cleared profile still sends the avatar member, as an empty string.
  EXPECT_EQ(rig.pageMessages("state").back()["avatar"], "");
  // The phone alert's Review.
  EXPECT_TRUE(test::perform(ops, op::OpenWorkspace{.view = "settings", .section = "phone"}));
  EXPECT_EQ(rig.pageMessages("navigate").back(),
            (Json{{"type", "navigate"}, {"view", "settings"}, {"section", "phone"}}));
}

// An open request made before the workspace is available is kept as pending. A profile answer with
// onboarding complete makes the workspace available and carries out the request.
TEST(WorkspacePage, ProfileRefreshMakesTheWorkspaceAvailableAndReplaysANavigation) {
  WorkspaceRig rig;
  rig.launch();
  rig.ws->openWorkspace("settings", "phone");
  ASSERT_TRUE(WorkspaceControllerTestAccess::pendingOpenView(*rig.ws));
  // Unusable answers change nothing.
  rig.barWeb().scriptResults(
      {ScriptResult(std::make_shared<const Json>(42)), ScriptResult(std::make_shared<const Json>("[1]"))});
  // One call for each scripted answer: 42 is not a string, and "[1]" parses to an array instead of
  // an object.
  rig.ws->refreshWorkspaceState();
  rig.ws->refreshWorkspaceState();
  rig.main.runUntilIdle();
  EXPECT_TRUE(WorkspaceControllerTestAccess::profile(*rig.ws).empty());
  rig.barWeb().scriptResults({ScriptResult(std::make_shared<const Json>("{}"))});
  rig.ws->refreshWorkspaceState();
  rig.main.runUntilIdle();
  // An empty object is a usable answer: it fills in all three keys with empty strings, unlike the
  // empty map left by the refused answers. Without onboarding_complete the workspace stays
  // unavailable.
  EXPECT_EQ(WorkspaceControllerTestAccess::profile(*rig.ws),
            (std::map<std::string, std::string>{{"full_name", ""}, {"username", ""}, {"avatar", ""}}));
  EXPECT_FALSE(WorkspaceControllerTestAccess::available(*rig.ws));
  rig.barWeb().scriptResults({ScriptResult(
      std::make_shared<const Json>(R"({"full_name":"Ada","username":"ada","avatar":7,"onboarding_complete":true})"))});
  rig.ws->refreshWorkspaceState();
  rig.main.runUntilIdle();
  EXPECT_TRUE(WorkspaceControllerTestAccess::available(*rig.ws));
  EXPECT_EQ(WorkspaceControllerTestAccess::profile(*rig.ws).at("full_name"), "Ada");
  // A member of the wrong type, here the number 7, becomes an empty string and does not spoil the
  // rest of the answer.
  EXPECT_EQ(WorkspaceControllerTestAccess::profile(*rig.ws).at("avatar"), "");
  EXPECT_FALSE(WorkspaceControllerTestAccess::pendingOpenView(*rig.ws));
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::expanded);
  // The page has not reported ready in this test, so the replayed navigation waits in the queue
  // and is read from there.
  EXPECT_EQ(WorkspaceControllerTestAccess::queuedEvents(*rig.ws).front(),
            (Json{{"type", "navigate"}, {"view", "settings"}, {"section", "phone"}}));
}

TEST(WorkspacePage, ActionsCheckTheirMembers) {
  WorkspaceRig rig;
  rig.launch();
  rig.ws->showWorkspace();
  rig.workspacePageReady();

  for (Json count : {Json(0), Json(100000), Json(-1), Json(100001), Json(2.5), Json("3")})
    rig.postWorkspace({{"action", "workspaceUnread"}, {"count", count}});
  // The four values after 100000 are refused. Had one been stored, the count would no longer read
  // 100000.
  EXPECT_EQ(WorkspaceControllerTestAccess::unread(*rig.ws), 100000);

  auto& board = rig.platform->pasteboard;
  rig.postWorkspace({{"action", "workspaceCopy"}, {"text", std::string(2000, 'x')}});
  EXPECT_EQ(board.string(), std::string(2000, 'x'));
  rig.postWorkspace({{"action", "workspaceCopy"}, {"text", std::string(2001, 'x')}});
  EXPECT_EQ(board.string(), std::string(2000, 'x'));
  // Empty text is a valid copy and replaces what the board held.
  rig.postWorkspace({{"action", "workspaceCopy"}, {"text", ""}});
  EXPECT_EQ(board.string(), "");

  // The backend's own port matters: a loopback address on it is opened for the /oauth/ path but
  // not for /other.
  std::string port = std::to_string(rig.server.port());
  for (const std::string& url :
       std::vector<std::string>{"https://example.com/a", "http://127.0.0.1:" + port + "/oauth/cb",
                                "http://127.0.0.1:" + port + "/other", "https://user@example.com/"})
    rig.postWorkspace({{"action", "workspaceOpenURL"}, {"url", url}});
  rig.postWorkspace({{"action", "workspaceMail"}, {"subject", "Hi"}});
  rig.postWorkspace({{"action", "workspaceMail"}, {"to", "ada@example.com"}, {"subject", "Hi"}});
  auto opened = rig.platform->workspace.openedURLs();
  // Three of the six requests open something. The loopback /other address, the address with a user
  // name and the mail without a recipient are dropped.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], "https://example.com/a");
  EXPECT_EQ(opened[1], "http://127.0.0.1:" + port + "/oauth/cb");
  EXPECT_EQ(opened[2].rfind("mailto:ada@example.com", 0), 0u);

  // Resizing only while expanded; the page's height includes the band.
  double band = WorkspaceControllerTestAccess::workspaceSurface(*rig.ws)->metrics()->band;
  rig.postWorkspace({{"action", "workspaceResize"}, {"width", 2000}, {"height", 300 + band}});
  // Still compact, so the request is ignored and the default size of 875 by 559 remains.
  EXPECT_EQ(WorkspaceControllerTestAccess::desiredSize(*rig.ws), (Size{875, 559}));
  rig.postWorkspace({{"action", "workspaceExpand"}, {"expanded", true}});
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::expanded);
  rig.postWorkspace({{"action", "workspaceResize"}, {"width", 2000}, {"height", 300 + band}});
  // Width 2000 is cut to 1400. Height 300 + band leaves 300 without the band, which is raised to
  // the minimum of 430.
  EXPECT_EQ(WorkspaceControllerTestAccess::desiredSize(*rig.ws), (Size{1400, 430}));
  // The bounded size is what gets saved, not the requested one. A missing file reads as empty text
  // and fails the comparison.
  EXPECT_EQ(parseJson(readFile(rig.dir / "data" / "workspace-size.json").value_or("")),
            (Json{{"width", 1400.0}, {"height", 430.0}}));
  // A missing expanded member counts as false, so the panel returns to compact.
  rig.postWorkspace({{"action", "workspaceExpand"}});
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::compact);

  // Shortcut recording needs the companion; without one nothing happens.
  rig.postWorkspace({{"action", "workspaceShortcutRecord"}, {"slot", "talk"}});
  EXPECT_FALSE(WorkspaceControllerTestAccess::recordingShortcut(*rig.ws));
  EXPECT_EQ(rig.ws->talkKeys(), "Control + Option");

  // A view of the bar page: the workspace goes, the bar opens expanded at that view.
  rig.barWeb().clearEvaluatedScripts();
  for (auto view : {"Files", "nothing", "tasks", "settings"})
    rig.postWorkspace({{"action", "workspaceOpen"}, {"view", view}});
  EXPECT_EQ(rig.barScriptCount("window.setView?.(\"tasks\")"), 1u);
  // Settings has its own function on the bar page instead of going through setView.
  EXPECT_EQ(rig.barScriptCount("window.settings?.()"), 1u);
  EXPECT_TRUE(rig.delegate->barExpanded());
  EXPECT_FALSE(rig.ws->workspacePanel()->isVisible());

  // The workspace's own close leaves the resting notch with hover suppressed.
  rig.makeWorkspaceAvailable();
  // The bar was left expanded by the step above, and an expanded bar keeps the resting notch
  // hidden, so it is collapsed first. Availability matters too: without it, closing would hide the
  // panel instead of resting it.
  rig.delegate->position(false);
  rig.ws->showWorkspace();
  rig.postWorkspace({{"action", "workspaceClose"}});
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, P::idle);
  EXPECT_TRUE(WorkspaceControllerTestAccess::coordinator(*rig.ws).suppressed);
}

TEST(WorkspaceOnboarding, OpensCollapsesHidesAndTellsThePageItsGeometry) {
  WorkspaceRig rig;
  rig.launch();
  rig.ws->showOnboarding();
  NotchSurface* surface = WorkspaceControllerTestAccess::onboardingSurface(*rig.ws);
  ASSERT_TRUE(surface);
  // The cast holds because the rig runs on the headless platform.
  auto* web = static_cast<HeadlessWebView*>(WorkspaceControllerTestAccess::onboardingWeb(*rig.ws));
  EXPECT_EQ(web->url(), rig.server.url("/onboarding-shell.html"));
  // A new panel opens as the flush tab, 460 by band + 550, and takes the keyboard.
  EXPECT_TRUE(surface->isVisible());
  EXPECT_TRUE(surface->isKey());
  EXPECT_FALSE(WorkspaceControllerTestAccess::onboardingCollapsed(*rig.ws));
  EXPECT_EQ(surface->silhouette()->kind, NotchSilhouette::Kind::flush);
  EXPECT_EQ(surface->silhouette()->width, 460);
  // The geometry is JSON inside a quoted script literal, so the searches below look for a
  // backslash before each quote.
  const std::string prefix = "window.nativeOnboardingGeometry?.(\"";
  ASSERT_FALSE(web->evaluatedScripts().empty());
  const std::string& last = web->evaluatedScripts().back();
  ASSERT_EQ(last.rfind(prefix, 0), 0u);
  EXPECT_NE(last.find("\\\"collapsed\\\":false"), std::string::npos);
  EXPECT_NE(last.find("\\\"topInset\\\":0"), std::string::npos);

  rig.ws->collapseOnboarding();
  rig.advance(0.5);  // the page is laid out once the shrinking outline has settled
  EXPECT_TRUE(WorkspaceControllerTestAccess::onboardingCollapsed(*rig.ws));
  EXPECT_FALSE(surface->isKey());
  EXPECT_EQ(surface->silhouette()->kind, NotchSilhouette::Kind::closed);
  EXPECT_NE(web->evaluatedScripts().back().find("\\\"collapsed\\\":true"), std::string::npos);

  // Later: hidden, and nothing shows it until it is resumed.
  test::perform(rig.delegate->operations(), op::SetOnboardingDismissed{.dismissed = true});
  rig.ws->hideOnboarding();
  // While the dismissed flag is set, a request to show the panel is refused.
  rig.ws->showOnboarding(true);
  EXPECT_FALSE(surface->isVisible());
  test::perform(rig.delegate->operations(), op::SetOnboardingDismissed{.dismissed = false});
  rig.ws->showOnboarding(true);
  EXPECT_TRUE(surface->isVisible());
  // The panel was collapsed before it was hidden, yet it comes back open.
  EXPECT_FALSE(WorkspaceControllerTestAccess::onboardingCollapsed(*rig.ws));

  // The assistant session sends the page to a step and leaves the panel out of snapshots.
  web->clearEvaluatedScripts();
  test::perform(rig.delegate->operations(), op::NavigateOnboarding{.step = "ready"});
  // The scripts were cleared just before, so the last one must come from this navigation and not
  // from an earlier geometry message.
  ASSERT_FALSE(web->evaluatedScripts().empty());
  EXPECT_EQ(web->evaluatedScripts().back(), "window.nativeOnboardingNavigate?.(\"ready\")");
  auto windows = test::ask(rig.delegate->operations(), op::SessionWindowIDs{});
  ASSERT_TRUE(windows);
  EXPECT_NE(std::find(windows->begin(), windows->end(), int64_t{rig.ws->onboardingPanel()->windowNumber()}),
            windows->end());

  // The workspace opening takes the onboarding panel away.
  rig.ws->showWorkspace();
  EXPECT_FALSE(surface->isVisible());
}

}  // namespace
}  // namespace qv
