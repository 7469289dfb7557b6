// Agent polling, runtime reports, deep links and integration callbacks against a loopback
// backend over real HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "tests/support/app_delegate_test_access.h"
#include "tests/workspace/workspace_rig.h"

namespace qv {
namespace {

using test::HttpReply;
using test::WorkspaceRig;

Json agentsReply(const std::string& selected = "a1") {
  return Json{{"agents", {{{"id", "a1"}, {"unread_count", 2}}, {{"id", "a2"}, {"unread_count", 3}}, {{"id", "a3"}}}},
              {"selected_agent_id", selected},
              {"extra", "kept"}};
}

// A ready workspace page, so messages reach it.
void readyPage(WorkspaceRig& rig) {
  rig.ws->showWorkspace();
  rig.workspacePageReady();
  rig.main.runUntilIdle();
}

TEST(WorkspaceAgents, PollRepliesFailuresAndMalformedBodies) {
  WorkspaceRig rig;
  rig.server.setReply("/api/agents", WorkspaceRig::json(agentsReply()));
  rig.launch();
  ASSERT_TRUE(rig.waitForRequests("/api/agents", 1));
  EXPECT_EQ(WorkspaceControllerTestAccess::unread(*rig.ws), 5);
  EXPECT_EQ(WorkspaceControllerTestAccess::agents(*rig.ws).size(), 3u);
  EXPECT_EQ(rig.ws->workspaceSelectedAgentID(), "a1");
  EXPECT_FALSE(WorkspaceControllerTestAccess::agentPollInFlight(*rig.ws));
  // The launch's other requests may come first: they run side by side.
  const auto requests = rig.server.requests();
  auto request =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.target.starts_with("/api/agents"); });
  ASSERT_NE(request, requests.end());
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->header("X-QV-Token"), AppDelegateTestAccess::token(*rig.delegate));

  readyPage(rig);
  rig.workspaceWeb()->clearEvaluatedScripts();
  rig.advance(5);
  ASSERT_TRUE(rig.waitForRequests("/api/agents", 2));
  auto agents = rig.pageMessages("agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["extra"], "kept");
  EXPECT_EQ(agents[0]["selected_agent_id"], "a1");
  EXPECT_EQ(rig.pageMessages("state").back()["unread"], 5);

  // 5xx and bodies that are not JSON objects leave everything as it was and send nothing.
  for (HttpReply bad : {WorkspaceRig::json(Json{{"error", "down"}}, 503), HttpReply{200, {}, "not json"},
                        HttpReply{200, {}, "[1,2]"}}) {
    rig.server.setReply("/api/agents", bad);
    rig.workspaceWeb()->clearEvaluatedScripts();
    size_t before = rig.requestCount("/api/agents");
    rig.advance(5);
    ASSERT_TRUE(rig.waitForRequests("/api/agents", before + 1));
    EXPECT_TRUE(rig.pageMessages("agents").empty()) << bad.body;
    EXPECT_EQ(WorkspaceControllerTestAccess::unread(*rig.ws), 5);
    EXPECT_FALSE(WorkspaceControllerTestAccess::agentPollInFlight(*rig.ws));
  }

  // A reply whose agents are malformed empties the list and is still pushed.
  rig.server.setReply("/api/agents", WorkspaceRig::json(Json{{"agents", "none"}}));
  size_t before = rig.requestCount("/api/agents");
  rig.advance(5);
  ASSERT_TRUE(rig.waitForRequests("/api/agents", before + 1));
  EXPECT_EQ(WorkspaceControllerTestAccess::unread(*rig.ws), 0);
  EXPECT_TRUE(WorkspaceControllerTestAccess::agents(*rig.ws).empty());
  EXPECT_EQ(rig.pageMessages("agents").size(), 1u);
}

TEST(WorkspaceAgents, UnreadTotalHoldsWithinWhatThePageCarries) {
  constexpr int64_t kLargest = (int64_t{1} << 53) - 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  auto agents = [](std::vector<Json> counts) {
    std::vector<Json> out;
    for (auto& c : counts) out.push_back(c.is_null() ? Json::object() : Json{{"unread_count", c}});
    return out;
  };
  struct Case {
    std::vector<Json> counts;
    int64_t total;
  } cases[] = {
      {{2, 3, nullptr, "4", 1.5}, 5},        {{kMax, kMax}, kLargest}, {{kMin, kMin}, -kLargest},
      {{kLargest - 1, 1, -1}, kLargest - 1}, {{kMax, kMin}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkspaceController::unreadTotal(agents(c.counts)), c.total) << Json(c.counts);
}

TEST(WorkspaceAgents, ASilentBackendNeverLetsPollsOverlapOrSticks) {
  WorkspaceRig rig;
  rig.server.setReply("/api/agents", HttpReply::silence());
  rig.launch();
  ASSERT_TRUE(rig.pump([&] { return rig.requestCount("/api/agents") == 1; }));
  EXPECT_TRUE(WorkspaceControllerTestAccess::agentPollInFlight(*rig.ws));
  rig.ws->refreshAgentState();
  rig.advance(10);  // two timer ticks while the first poll hangs
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/agents"), 1u);
  // The request's 15 s deadline frees the poll, and the tick due at that moment polls again.
  rig.server.setReply("/api/agents", WorkspaceRig::json(agentsReply()));
  rig.advance(5);
  ASSERT_TRUE(rig.waitForRequests("/api/agents", 2));
  EXPECT_FALSE(WorkspaceControllerTestAccess::agentPollInFlight(*rig.ws));
  EXPECT_EQ(WorkspaceControllerTestAccess::unread(*rig.ws), 5);
}

TEST(WorkspaceAgents, UserChoiceDuringAPollIsKept) {
  WorkspaceRig rig;
  // The backend stores the choice; a poll reports what was stored when it arrived. The
  // second poll is answered when the test says so.
  std::mutex mutex;
  std::string selected = "a1";
  int polls = 0;
  rig.server.setHandler("/api/agents", [&](const test::RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (request.method == "POST") {
      selected = parseJson(request.body).value_or(Json::object()).value("agent_id", selected);
      return WorkspaceRig::json(Json{{"ok", true}});
    }
    HttpReply r = WorkspaceRig::json(agentsReply(selected));
    return ++polls == 2 ? HttpReply::heldBack(r) : r;
  });
  rig.launch();
  ASSERT_TRUE(rig.pump([&] { return WorkspaceControllerTestAccess::agents(*rig.ws).size() == 3; }));
  readyPage(rig);
  // The page picks a2 while the next poll, still unanswered, reports a1.
  rig.advance(5);
  ASSERT_TRUE(rig.pump([&] { return rig.requestCount("/api/agents") == 2; }));
  rig.postWorkspace({{"action", "workspaceAgentSelected"}, {"agent_id", "a2"}});
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, NativeWorkspacePresentation::expanded);
  // The selection is sent; the poll's "a1" arrives after the choice and is not applied.
  ASSERT_TRUE(rig.pump([&] { return rig.bodies("/api/agents").back().is_object(); }));
  EXPECT_EQ(rig.bodies("/api/agents").back(), (Json{{"action", "select"}, {"agent_id", "a2"}}));
  ASSERT_EQ(rig.server.heldReplies(), 1u);
  rig.server.release();
  ASSERT_TRUE(rig.pump([&] { return !WorkspaceControllerTestAccess::agentPollInFlight(*rig.ws); }, 30));
  EXPECT_EQ(rig.ws->workspaceSelectedAgentID(), "a2");
  EXPECT_EQ(WorkspaceControllerTestAccess::unread(*rig.ws), 5);
  // Names no listed agent, or too long: nothing.
  size_t before = rig.requestCount("/api/agents");
  rig.postWorkspace({{"action", "workspaceAgentSelected"}, {"agent_id", "nobody"}});
  rig.postWorkspace({{"action", "workspaceAgentSelected"}, {"agent_id", std::string(129, 'a')}});
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/agents"), before);
}

TEST(WorkspaceRuntime, HeartbeatNetworkSleepWakeAndQuit) {
  WorkspaceRig rig;
  rig.launch();
  // Launch: the first poll, "wake", and the path monitor's first report.
  ASSERT_TRUE(rig.waitForRequests("/api/agent-runtime", 2));
  auto bodies = rig.bodies("/api/agent-runtime");
  Json wake{{"action", "wake"}, {"awake", true}, {"app_open", true}, {"network_available", true}};
  Json heartbeat{{"action", "heartbeat"}, {"awake", true}, {"app_open", true}, {"network_available", true}};
  // Two requests on their own connections: either may reach the backend first.
  EXPECT_THAT(std::vector<Json>(bodies.begin(), bodies.begin() + 2), ::testing::UnorderedElementsAre(wake, heartbeat));

  // A network loss reports at once; the 30 s heartbeat repeats it.
  rig.platform->networkPath.deliver(false);
  ASSERT_TRUE(rig.waitForRequests("/api/agent-runtime", 3));
  Json offline = heartbeat;
  offline["network_available"] = false;
  EXPECT_EQ(rig.bodies("/api/agent-runtime")[2], offline);
  rig.advance(30);
  ASSERT_TRUE(rig.waitForRequests("/api/agent-runtime", 4));
  EXPECT_EQ(rig.bodies("/api/agent-runtime")[3], offline);

  // Asleep: "sleep" with awake false, no polls; wake reports and polls at once.
  rig.platform->systemEvents.post(SystemEvent::willSleep);
  ASSERT_TRUE(rig.waitForRequests("/api/agent-runtime", 5));
  EXPECT_EQ(rig.bodies("/api/agent-runtime")[4],
            (Json{{"action", "sleep"}, {"awake", false}, {"app_open", true}, {"network_available", false}}));
  size_t polls = rig.requestCount("/api/agents");
  rig.ws->refreshAgentState();
  rig.advance(10);
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/agents"), polls);
  rig.platform->systemEvents.post(SystemEvent::didWake);
  ASSERT_TRUE(rig.waitForRequests("/api/agents", polls + 1));
  EXPECT_EQ(rig.bodies("/api/agent-runtime")[5]["action"], "wake");

  // Quitting reports "sleep" with the application closed.
  size_t reports = rig.requestCount("/api/agent-runtime");
  rig.delegate->applicationWillTerminate();
  ASSERT_TRUE(rig.waitForRequests("/api/agent-runtime", reports + 1));
  EXPECT_EQ(rig.bodies("/api/agent-runtime").back(),
            (Json{{"action", "sleep"}, {"awake", true}, {"app_open", false}, {"network_available", false}}));
  auto steps = AppDelegateTestAccess::terminationSteps(*rig.delegate);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "stopWorkspaceTimers"), steps.end());
}

TEST(WorkspaceDeepLinks, HeldUntilTheBackendAnswersThenActedOn) {
  WorkspaceRig rig(false);
  rig.server.setReply("/api/referral", WorkspaceRig::json(Json{{"ok", true}}));
  rig.launch();
  std::vector<std::string> links{"quorvel://referral/@friend_1?via=email", "quorvel://nonsense", "https://x.test/"};
  links.resize(links.size() + 10, "quorvel://open/integrations");
  rig.ws->openURLs(links);
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/referral"), 0u);
  EXPECT_EQ(WorkspaceControllerTestAccess::heldDeepLinks(*rig.ws), 8u);  // ten looked at, two of them invalid

  rig.setBackendAnswers(true);
  ASSERT_TRUE(rig.waitUntilReady());
  ASSERT_TRUE(rig.waitForRequests("/api/referral", 1));
  EXPECT_EQ(rig.bodies("/api/referral")[0],
            (Json{{"action", "pending"}, {"code", "friend_1"}, {"source", "email_download"}}));
  // The workspace is not available yet: the navigation is kept, newest wins.
  EXPECT_EQ(WorkspaceControllerTestAccess::pendingOpenView(*rig.ws), "referral");
  // Available within 120 s: replayed, and the page gets it once ready.
  rig.makeWorkspaceAvailable();
  rig.ws->flushPendingWorkspaceOpen();
  EXPECT_EQ(WorkspaceControllerTestAccess::coordinator(*rig.ws).presentation, NativeWorkspacePresentation::expanded);
  EXPECT_EQ(WorkspaceControllerTestAccess::queuedEvents(*rig.ws).size(), 1u);
  rig.workspacePageReady();
  auto navigate = rig.pageMessages("navigate");
  ASSERT_EQ(navigate.size(), 1u);
  EXPECT_EQ(navigate[0], (Json{{"type", "navigate"}, {"view", "referral"}}));
  // Later links act at once.
  rig.ws->openURLs({"quorvel://open/integrations"});
  EXPECT_EQ(rig.pageMessages("navigate").back(),
            (Json{{"type", "navigate"}, {"view", "settings"}, {"section", "integrations"}}));
}

TEST(WorkspaceDeepLinks, KeptNavigationExpiresAfterTwoMinutes) {
  WorkspaceRig rig;
  rig.launch();
  rig.ws->openWorkspace("settings", "integrations");
  rig.clock.setWall(rig.clock.now() + 120);
  rig.makeWorkspaceAvailable();
  rig.ws->flushPendingWorkspaceOpen();
  EXPECT_FALSE(WorkspaceControllerTestAccess::pendingOpenView(*rig.ws));
  EXPECT_FALSE(WorkspaceControllerTestAccess::workspaceSurface(*rig.ws));
}

TEST(WorkspaceDeepLinks, SignInCallbackRetriesOnThePlanAndStopsWhenAcknowledged) {
  WorkspaceRig rig;
  std::atomic<int> calls{0};
  rig.server.setHandler("/api/integrations", [&](const test::RecordedRequest&) {
    if (++calls <= 2)
      return WorkspaceRig::json(Json{{"error", "Not signed in."}, {"error_code", "needs_sign_in"}}, 401);
    return WorkspaceRig::json(Json{{"ok", true}});
  });
  ASSERT_TRUE(rig.launchReady());
  readyPage(rig);
  rig.barWeb().clearEvaluatedScripts();
  std::string attempt = "0f8fad5b-d9cb-469f-a165-70867728950e";
  rig.ws->openURLs({"quorvel://integrations-auth-callback?attempt=" + attempt +
                    "&status=success&connected_account_id=ca_1&error_description=x&integration=notes"});
  ASSERT_TRUE(rig.waitForRequests("/api/integrations", 1));
  // The body carries only the members the completion names, each as read from the link.
  EXPECT_EQ(
      rig.bodies("/api/integrations")[0],
      (Json{{"action", "complete"}, {"attempt_id", attempt}, {"status", "success"}, {"connected_account_id", "ca_1"}}));
  EXPECT_EQ(rig.barScriptCount("window.qvRefreshAccountToken?.()"), 1u);
  rig.advance(0.99);
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/integrations"), 1u);
  rig.advance(0.02);
  ASSERT_TRUE(rig.waitForRequests("/api/integrations", 2));
  rig.advance(2);
  ASSERT_TRUE(rig.waitForRequests("/api/integrations", 3));
  // Acknowledged: no more sends, a poll, and the page refreshes its integrations.
  size_t polls = rig.requestCount("/api/agents");
  ASSERT_TRUE(rig.waitForRequests("/api/agents", polls));
  rig.advance(20);
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/integrations"), 3u);
  EXPECT_EQ(rig.pageMessages("refresh-integrations").size(), 1u);
  EXPECT_TRUE(rig.pageMessages("notice").empty());
}

// A callback that arrives while the backend is still starting is held, sent once it answers,
// and its failed first send is retried until acknowledged.
TEST(WorkspaceDeepLinks, SignInCallbackBeforeTheBackendAnswersIsHeldThenRetried) {
  WorkspaceRig rig(false);
  std::atomic<int> calls{0};
  rig.server.setHandler("/api/integrations", [&](const test::RecordedRequest&) {
    if (++calls == 1)
      return WorkspaceRig::json(Json{{"error", "Not signed in."}, {"error_code", "needs_sign_in"}}, 401);
    return WorkspaceRig::json(Json{{"ok", true}});
  });
  rig.launch();
  rig.ws->openURLs({"quorvel://integrations-auth-callback?attempt=0f8fad5b-d9cb-469f-a165-70867728950e"});
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/integrations"), 0u);
  rig.setBackendAnswers(true);
  ASSERT_TRUE(rig.waitUntilReady());
  readyPage(rig);
  ASSERT_TRUE(rig.waitForRequests("/api/integrations", 1));
  rig.advance(1.01);
  ASSERT_TRUE(rig.waitForRequests("/api/integrations", 2));
  rig.advance(20);
  rig.pump([] { return false; }, 0.2);
  EXPECT_EQ(rig.requestCount("/api/integrations"), 2u);
  EXPECT_EQ(rig.bodies("/api/integrations")[1]["attempt_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(rig.pageMessages("refresh-integrations").size(), 1u);
  EXPECT_TRUE(rig.pageMessages("notice").empty());
}

TEST(WorkspaceDeepLinks, CallbackThatKeepsFailingEndsWithANotice) {
  struct Case {
    const char* code;
    int sends;
    const char* notice;
  } cases[] = {{"needs_sign_in", 6, WorkspaceController::signInNotice}, {"bad_attempt", 1, "Nope."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    WorkspaceRig rig;
    rig.server.setReply("/api/integrations", WorkspaceRig::json(Json{{"error", "Nope."}, {"error_code", c.code}}, 400));
    ASSERT_TRUE(rig.launchReady());
    readyPage(rig);
    rig.ws->openURLs({"quorvel://integrations-auth-callback?session_uri=https://a.example/s"});
    for (int i = 1; i <= c.sends; ++i) {
      ASSERT_TRUE(rig.waitForRequests("/api/integrations", i));
      rig.advance(16);
    }
    rig.pump([] { return false; }, 0.2);
    EXPECT_EQ(rig.requestCount("/api/integrations"), static_cast<size_t>(c.sends));
    auto types = rig.pageTypes();
    auto refresh = std::find(types.begin(), types.end(), "refresh-integrations");
    ASSERT_NE(refresh, types.end());
    EXPECT_EQ(*std::next(refresh), "notice");
    EXPECT_EQ(rig.pageMessages("notice").back()["detail"], c.notice);
  }
}

}  // namespace
}  // namespace qv
