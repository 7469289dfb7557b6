// A spoken question about a circled control, end to end on the headless platform: the voice
// engine against the loopback realtime service, the page services' highlight overlay, the
// screen-action executor on a scripted application and the loopback backend. Also the screen
// tools' refusals, re-checks and proposal outcomes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "native/automation/desktop_automation_subsystem.h"
#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/bridge/page_actions.h"
#include "native/bridge/services/page_services.h"
#include "native/bridge/services/screen_guidance_view.h"
#include "native/platform/headless/headless_platform.h"
#include "native/platform/jpeg.h"
#include "tests/session/session_rig.h"
#include "tests/support/app_delegate_test_access.h"
#include "tests/support/page_message.h"
#include "tests/support/page_services_test_access.h"
#include "tests/support/recorded_operations.h"

namespace qv {

// The session's test peer: whether the guide's re-check is scheduled.
struct TovikSessionTestAccess {
  static bool guidanceRechecking(const TovikSession& s) { return s.guidanceTimer_.active(); }
};

}  // namespace qv

namespace qv::conversation_test {
namespace {

using test::HttpReply;
using test::RealtimeTestService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kAppPid = 4242;

struct Companion final : TovikCompanionView {
  bool shown = true;
  bool holding = false;
  std::vector<Point> stroke;
  std::vector<Json> forwarded;
  std::function<void(const Json&)> heard;

  bool visible() const override { return shown; }
  bool isHolding() const override { return holding; }
  int32_t targetPID() const override { return kAppPid; }
  std::optional<uint32_t> displayID() const override { return 1; }
  std::vector<int64_t> excludedWindowIDs() const override { return {901}; }
  std::string colorID() const override { return "purple"; }
  Color color() const override { return Color{0.6, 0.3, 1, 1}; }
  std::vector<Point> mark() const override { return stroke; }
  void forward(const Json& payload) override {
    forwarded.push_back(payload);
    if (heard) heard(payload);
  }
  void cancelHold() override {}
  void hide(bool) override { shown = false; }
  bool onboarding() const override { return false; }
  bool collapsed() const override { return false; }
  void show(TovikActivationSource) override { shown = true; }
  void expand(bool) override {}
  void setOnboarding(bool) override {}
};

HttpReply json(int status, const Json& body) { return test::jsonReply(status, body); }

// The JSON text inside window.nativeWorkspace?.("…").
Json workspacePayload(const std::string& script) {
  const std::string head = "window.nativeWorkspace?.(\"", tail = "\")";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  std::string text;
  for (size_t i = head.size(); i + tail.size() < script.size(); ++i) {
    if (script[i] == '\\' && i + 1 < script.size()) ++i;
    text += script[i];
  }
  return parseJson(text).value_or(nullptr);
}

struct ConversationRig : test::SessionAppRig {
  PageServices* pages = nullptr;
  DesktopAutomationSubsystem* desktop = nullptr;
  Companion companion;
  std::vector<Json> workspace;
  // Owner events and page payloads in the order they happened; voice status pushes left out.
  std::vector<std::string> timeline;
  AXElement window, save, field;
  Rect windowFrame{100, 50, 1000, 800};
  Rect saveFrame{150, 80, 60, 24};

  ConversationRig() {
    auto services = std::make_unique<PageServices>();
    pages = services.get();
    delegate->attach(std::move(services));
    attachSession(companion);
    auto automation = std::make_unique<DesktopAutomationSubsystem>();
    desktop = automation.get();
    delegate->attach(std::move(automation));
    companion.heard = [this](const Json& p) {
      std::string type = p.value("type", "");
      if (type != "state" && type != "transcript") timeline.push_back("page:" + type);
    };
    voice->event = [this](const Json& e) {
      events.push_back(e);
      std::string status = e.value("status", "");
      if (status == "screen-guide" || status == "screen-action") timeline.push_back("voice:" + status);
      session->handleTovikVoice(e);
    };
    AppOperations& ops = delegate->operations();
    ops.offer<op::EvaluateWorkspaceScript>([this](const op::EvaluateWorkspaceScript& a) {
      Json payload = workspacePayload(a.script);
      workspace.push_back(payload);
      timeline.push_back("workspace:" + payload.value("type", ""));
    });
    ops.offer<op::WorkspaceAgents>([](const op::WorkspaceAgents&) {
      return Json{{"agents", Json::array({{{"id", "agent-7"}, {"name", "Nora"}}})}, {"selectedAgentID", "agent-7"}};
    });
    ops.offer<op::WorkspaceTargetPID>([](const op::WorkspaceTargetPID&) { return int64_t{kAppPid}; });
    backend.setReply("/api/agent-screen-receipt", json(200, Json::object()));
    backend.setReply("/api/tovik/status", json(200, {{"ai", true}, {"voice_model", "rt"}}));

    // One display, and a notes application in front with a Save button and a text field.
    platform->screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, 1512, 982))});
    RgbaImage grey{1512, 982, {}};
    grey.pixels.assign(size_t{1512} * 982 * 4, 0x20);
    for (size_t i = 3; i < grey.pixels.size(); i += 4) grey.pixels[i] = 255;
    platform->screenCapture.setImage(1, grey);
    platform->screenCapture.setWindows({{11, windowFrame, 0, kAppPid}, {901, Rect(0, 0, 80, 48), 0, 1}});
    platform->permissions.screenGranted = true;
    HeadlessAccessibility& ax = platform->accessibility;
    ax.setTrusted(true);
    platform->workspace.addRunningApplication(RunningApplication{kAppPid, "com.example.notes", "Notes"});
    platform->workspace.setFrontmost(kAppPid);
    platform->windowList.setWindows({{11, kAppPid, "Notes", 0, windowFrame, 1.0}});
    AXElement app = ax.applicationElement(kAppPid);
    window = ax.makeElement(kAppPid, "AXWindow", "Notes");
    place(window, windowFrame);
    save = ax.makeElement(kAppPid, "AXButton", "Save");
    place(save, saveFrame);
    ax.setActions(save, {"AXPress"});
    field = ax.makeElement(kAppPid, "AXTextField", "Subject");
    place(field, {150, 200, 400, 30});
    ax.put(field, "AXValue", std::string("Quarterly numbers"));
    ax.setChildren(window, {save, field});
    ax.put(app, "AXFocusedWindow", window);
  }
  void place(const AXElement& e, Rect r) {
    platform->accessibility.put(e, "AXPosition", r.origin);
    platform->accessibility.put(e, "AXSize", r.size);
  }

  std::optional<Json> waitForOutput(const std::string& callID) {
    auto out = SessionAppRig::waitForOutput(callID);
    return out ? parseJson(*out) : std::nullopt;
  }
  std::vector<Json> receipts() const {
    std::vector<Json> out;
    for (const auto& r : backend.requests())
      if (r.target == "/api/agent-screen-receipt") out.push_back(parseJson(r.body).value_or(nullptr));
    return out;
  }
  std::vector<Json> pagePayloads(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& p : companion.forwarded)
      if (jsonString(p, "type") == type) out.push_back(p);
    return out;
  }
  // The highlight on screen: its one entry, or null.
  Json highlight() const {
    auto panel = PageServicesTestAccess::guidancePanel(*pages);
    if (!panel || !panel->isVisible()) return nullptr;
    auto& view = static_cast<ScreenGuidanceView&>(*panel->contentView());
    return view.highlights.size() == 1 ? view.highlights[0] : Json(nullptr);
  }
  // The id of the pending proposal.
  std::string pendingID() const {
    return session->screenProposals.empty() ? "" : session->screenProposals.begin()->first;
  }
};

TEST(TovikConversation, CircledQuestionLeadsToAGuideAndAReviewedPress) {
  ConversationRig rig;
  // The talk keys are held: once the voice setup checks out, a hold session for the workspace's
  // agent, and a second of speech.
  rig.companion.holding = true;
  rig.session->handleTovikMessage({{"action", "tovikHoldStart"}});
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
  EXPECT_EQ(rig.session->tovikAgentID, "agent-7");
  rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 48'000));
  rig.main.runUntilIdle();
  ASSERT_TRUE(rig.voice->holdActive());

  // Circled around the Save button while holding; releasing asks about it.
  rig.companion.stroke = {{130, 70}, {230, 70}, {230, 120}, {130, 120}, {130, 70}};
  RealtimeTestService::Answer guide;
  guide.toolCall = RealtimeTestService::ToolCall{"call_guide", "point_to_ui", R"({"target":"Save"})"};
  rig.service.queueAnswer(guide);
  rig.companion.holding = false;
  rig.session->handleTovikMessage({{"action", "tovikHoldEnd"}});

  // The snapshot reached the model before the committed turn, with the stroke drawn where it was made.
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.service.committedTurns().empty(); }));
  Json content;
  std::vector<std::string> order;
  for (const auto& e : rig.service.events()) {
    std::string type = e.value("type", "");
    if (type == "input_audio_buffer.commit") order.push_back(type);
    if (type != "conversation.item.create") continue;
    if (const Json* item = jsonObject(e, "item"); item && item->contains("content"))
      for (const auto& part : (*item)["content"])
        if (part.value("type", "") == "input_image") {
          content = (*item)["content"];
          order.push_back("context");
        }
  }
  EXPECT_THAT(order, ElementsAre("context", "input_audio_buffer.commit"));
  ASSERT_TRUE(content.is_array());
  std::string summary = content[0].value("text", "");
  EXPECT_THAT(summary, HasSubstr("App selected when Hey Lorrin opened: Notes."));
  EXPECT_THAT(summary, HasSubstr("While asking, the user circled a region of this screen (normalized from top left: "
                                 "x 0.086, y 0.071, width 0.066, height 0.051)."));
  EXPECT_THAT(summary, HasSubstr("\"label\":\"Save\""));
  EXPECT_THAT(summary, Not(HasSubstr("Quarterly numbers")));  // field values are never read
  std::string url = content[1].value("image_url", "");
  ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
  auto image = decodeJpeg(*base64Decode(url.substr(23)));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 1512);
  auto pixel = [&](int x, int y) { return image->pixels.data() + (static_cast<size_t>(y) * image->width + x) * 4; };
  EXPECT_GT(pixel(180, 70)[2], 200);  // the purple stroke along the top edge
  EXPECT_LT(pixel(180, 70)[1], 130);
  EXPECT_NEAR(pixel(180, 95)[2], 0x20, 8);  // inside the circle the picture is untouched
  EXPECT_EQ(rig.pagePayloads("context").back(), (Json{{"type", "context"},
                                                      {"shared", true},
                                                      {"label", "Circled region"},
                                                      {"detail", "Shared with this question only."}}));

  // The model points at the control: it is highlighted on screen and the call answered.
  auto guided = rig.waitForOutput("call_guide");
  ASSERT_TRUE(guided);
  EXPECT_EQ(*guided, (Json{{"ok", true},
                           {"status", "verified"},
                           {"target", "Save"},
                           {"app", "Notes"},
                           {"detail",
                            "One actual visible accessibility target was highlighted. No click, text insertion, or "
                            "navigation occurred. Its bounds describe this observation only."}}));
  Json shown = rig.highlight();
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["label"], "Save");
  EXPECT_DOUBLE_EQ(shown["x"].get<double>(), 150.0 / 1512);
  EXPECT_DOUBLE_EQ(shown["y"].get<double>(), 80.0 / 982);
  auto& view = static_cast<ScreenGuidanceView&>(*PageServicesTestAccess::guidancePanel(*rig.pages)->contentView());
  EXPECT_EQ(view.render().pixelAt({180, 982 - 80 - 0.5}).blue, 255);  // the box's top edge
  EXPECT_TRUE(TovikSessionTestAccess::guidanceRechecking(*rig.session));
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.receipts().empty(); }));
  EXPECT_EQ(rig.receipts()[0]["action"], "guide");
  EXPECT_EQ(
      rig.receipts()[0]["detail"],
      "Highlighted \u201CSave\u201D in Notes using its actual Accessibility bounds. No app action was performed.");

  // Then it asks to press it: the proposal replaces the guide and waits on both pages.
  rig.modelCalls("call_press", "propose_screen_action", {{"action", "click"}, {"target", "Save"}, {"text", ""}});
  std::string id = rig.pendingID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(rig.highlight()["label"], "Review: Save");
  rig.main.advance(0.5);
  EXPECT_FALSE(TovikSessionTestAccess::guidanceRechecking(*rig.session));  // the guide's re-check saw its highlight go
  EXPECT_EQ(rig.highlight()["label"], "Review: Save");
  Json proposal = rig.pagePayloads("screen-proposal").at(0)["proposal"];
  EXPECT_EQ(proposal["id"], id);
  EXPECT_EQ(proposal["action"], "click");
  EXPECT_EQ(proposal["agent_id"], "agent-7");
  EXPECT_EQ(rig.workspace.at(0), rig.pagePayloads("screen-proposal").at(0));

  // Only the companion page decides: the same message from the pages of the quorvel handler is refused.
  for (auto sender : {PageMessages::Sender::bar, PageMessages::Sender::workspace, PageMessages::Sender::onboarding}) {
    auto forged = test::pageMessage({{"action", "tovikScreenDecision"}, {"id", id}, {"decision", "allow"}}, sender,
                                    rig.delegate->port());
    EXPECT_FALSE(AppDelegateTestAccess::pageActions(*rig.delegate).dispatch(forged, sender, rig.delegate->port()));
  }
  EXPECT_EQ(rig.pendingID(), id);
  EXPECT_TRUE(rig.platform->accessibility.performed().empty());

  RealtimeTestService::Answer spoken;
  spoken.transcript = "I pressed Save.";
  rig.service.queueAnswerTo("call_press", spoken);
  rig.session->handleTovikMessage({{"action", "tovikScreenDecision"}, {"id", id}, {"decision", "allow"}});
  ASSERT_EQ(rig.platform->accessibility.performed().size(), 1u);
  rig.main.advance(0.3);
  const std::string accepted =
      "macOS accepted the press of the reviewed control. Its outcome is not yet verified; share a fresh screen or "
      "inspect it before continuing.";
  EXPECT_EQ(rig.waitForOutput("call_press"),
            (Json{{"ok", false}, {"status", "unverified"}, {"detail", accepted}, {"action", "click"}}));
  Json result{{"type", "screen-result"}, {"id", id},          {"agent_id", "agent-7"}, {"run_id", ""},
              {"status", "unverified"},  {"detail", accepted}};
  EXPECT_EQ(rig.pagePayloads("screen-result"), std::vector<Json>{result});
  EXPECT_EQ(rig.workspace.back(), result);
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.pages));
  EXPECT_TRUE(rig.session->screenProposals.empty());
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.receipts().size() == 2; }));
  EXPECT_EQ(rig.receipts()[1], (Json{{"agent_id", "agent-7"},
                                     {"proposal_id", id},
                                     {"action", "click"},
                                     {"status", "unverified"},
                                     {"detail", accepted}}));
  ASSERT_TRUE(rig.pumpUntil([&] {
    return std::any_of(rig.events.begin(), rig.events.end(),
                       [](const Json& e) { return e.value("text", "") == "I pressed Save."; });
  }));

  // The new session's empty context, then the circled region's.
  EXPECT_EQ(rig.pagePayloads("context").at(0), (Json{{"type", "context"}, {"shared", false}, {"detail", ""}}));
  EXPECT_THAT(rig.timeline, ElementsAre("page:context", "page:context", "voice:screen-guide", "voice:screen-action",
                                        "workspace:screen-proposal", "page:screen-proposal", "workspace:screen-result",
                                        "page:screen-result"));
  EXPECT_THAT(rig.service.violations(), ::testing::IsEmpty());
}

TEST(TovikScreenTools, GuidanceRefusesWhenBusyAndEndsWhenTheTargetChangesOrAges) {
  ConversationRig rig;
  rig.startSession();
  const Json busy{{"ok", false},
                  {"clarification_required", true},
                  {"error", "Finish the current screen task or review before showing another target."}};

  // A control that is not there: the proposing step's sentence, and nothing shown.
  rig.modelCalls("call_1", "point_to_ui", {{"target", "Publish"}});
  EXPECT_EQ(rig.waitForOutput("call_1"),
            (Json{{"ok", false},
                  {"clarification_required", true},
                  {"error",
                   "No unique visible pressable control matches that name. Specify the target instead of "
                   "guessing."}}));
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.pages));

  // Shown for eight seconds, then gone at the next check.
  rig.modelCalls("call_2", "point_to_ui", {{"target", "Save"}});
  ASSERT_EQ(rig.waitForOutput("call_2").value_or(nullptr)["ok"], true);
  rig.main.advance(7.9);
  EXPECT_EQ(rig.highlight()["label"], "Save");
  rig.main.advance(0.4);
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.pages));
  EXPECT_FALSE(TovikSessionTestAccess::guidanceRechecking(*rig.session));

  // A moved window ends it at the next check.
  rig.modelCalls("call_3", "point_to_ui", {{"target", "Save"}});
  ASSERT_TRUE(rig.waitForOutput("call_3"));
  rig.place(rig.window, Rect(120, 50, 1000, 800));
  rig.main.advance(0.2);
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.pages));
  rig.place(rig.window, rig.windowFrame);

  // Another highlight takes the overlay: the re-check stops and leaves it on screen.
  rig.modelCalls("call_4", "point_to_ui", {{"target", "Save"}});
  ASSERT_TRUE(rig.waitForOutput("call_4"));
  test::perform(rig.delegate->operations(),
                op::ShowDesktopHighlight{.frame = Rect(400, 400, 50, 20), .label = "Step 2"});
  rig.main.advance(9);
  EXPECT_EQ(rig.highlight()["label"], "Step 2");
  EXPECT_FALSE(TovikSessionTestAccess::guidanceRechecking(*rig.session));

  // Nothing is pointed at while an action waits for review; its highlight stays.
  rig.modelCalls({{"call_5", "propose_screen_action", R"({"action":"click","target":"Save","text":""})"},
                  {"call_6", "point_to_ui", R"({"target":"Save"})"}});
  ASSERT_FALSE(rig.pendingID().empty());
  EXPECT_EQ(rig.waitForOutput("call_6"), busy);
  EXPECT_EQ(rig.highlight()["label"], "Review: Save");
  EXPECT_TRUE(rig.receipts().empty());  // the session has no agent
}

TEST(TovikScreenTools, ProposalsEndOnceWithTheirOutcome) {
  ConversationRig rig;
  rig.startSession();
  rig.session->tovikAgentID = "agent-7";
  auto propose = [&](const std::string& call) {
    rig.modelCalls(call, "propose_screen_action", {{"action", "click"}, {"target", "Save"}, {"text", ""}});
    return rig.pendingID();
  };
  auto outcome = [](const char* status, const char* detail) {
    return Json{{"ok", false}, {"status", status}, {"detail", detail}, {"action", "click"}};
  };

  // A second request while one waits is refused to the model and both pages; the first stays.
  const std::string click = R"({"action":"click","target":"Save","text":""})";
  rig.modelCalls({{"call_d", "propose_screen_action", click}, {"call_x", "propose_screen_action", click}});
  std::string first = rig.pendingID();
  ASSERT_FALSE(first.empty());
  const char* pending = "Review or cancel the current action before requesting another.";
  EXPECT_EQ(rig.waitForOutput("call_x"), (Json{{"ok", false}, {"error", pending}}));
  EXPECT_EQ(rig.pagePayloads("screen-result").back(),
            (Json{{"type", "screen-result"}, {"status", "rejected"}, {"detail", pending}}));
  EXPECT_EQ(rig.workspace.back(), (Json{{"type", "screen-result"},
                                        {"agent_id", "agent-7"},
                                        {"run_id", ""},
                                        {"status", "rejected"},
                                        {"detail", pending}}));
  EXPECT_EQ(rig.pendingID(), first);
  EXPECT_EQ(rig.highlight()["label"], "Review: Save");

  // Declined; a decision that is neither allow nor deny changes nothing first.
  rig.session->handleTovikMessage({{"action", "tovikScreenDecision"}, {"id", first}, {"decision", "maybe"}});
  EXPECT_EQ(rig.pendingID(), first);
  rig.session->handleTovikMessage({{"action", "tovikScreenDecision"}, {"id", first}, {"decision", "deny"}});
  EXPECT_EQ(rig.waitForOutput("call_d"), outcome("rejected", "You declined this action. Nothing was executed."));
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.pages));

  // Unanswered for 30 seconds.
  std::string second = propose("call_e");
  rig.main.advance(29.9);
  EXPECT_EQ(rig.pendingID(), second);
  rig.main.advance(0.2);
  EXPECT_EQ(rig.waitForOutput("call_e"), outcome("rejected", "The approval expired. No action was executed."));

  // The voice engine abandons the call: cancelled, and nothing is pressed.
  propose("call_c");
  rig.voice->interrupt();
  EXPECT_EQ(rig.pagePayloads("screen-result").back()["detail"],
            "The pending action was cancelled. Nothing was executed.");
  EXPECT_TRUE(rig.session->screenProposals.empty());

  // Allowed after its turn is over (the engine's notice went unheard while the companion was
  // hidden): cancelled without pressing, and the model is not answered.
  std::string late = propose("call_t");
  rig.companion.shown = false;
  rig.voice->interrupt();
  rig.companion.shown = true;
  rig.session->handleTovikMessage({{"action", "tovikScreenDecision"}, {"id", late}, {"decision", "allow"}});
  EXPECT_EQ(rig.pagePayloads("screen-result").back()["detail"], "The voice turn changed. No action was executed.");
  EXPECT_FALSE(rig.toolOutput("call_t"));
  EXPECT_TRUE(rig.platform->accessibility.performed().empty());

  // Every ending posted one receipt for the session's agent, without a run id.
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.receipts().size() == 4; }));
  std::vector<std::string> statuses;
  for (const auto& r : rig.receipts()) {
    EXPECT_FALSE(r.contains("run_id"));
    statuses.push_back(r.value("status", ""));
  }
  EXPECT_THAT(statuses, ElementsAre("rejected", "rejected", "cancelled", "cancelled"));
}

TEST(TovikScreenTools, WorkspaceRequestsNeedAKnownAgentAndAreNeverStale) {
  ConversationRig rig;
  AppOperations& ops = rig.delegate->operations();
  auto request = [&](Json proposal) {
    test::perform(ops, op::ReviewScreenProposal{.proposal = std::make_shared<const Json>(std::move(proposal))});
  };
  request({{"action", "click"}, {"agent_id", "agent-unknown"}, {"target", "Save"}});
  request({{"action", "click"}, {"target", "Save"}});
  EXPECT_TRUE(rig.session->screenProposals.empty());
  EXPECT_TRUE(rig.workspace.empty());

  request({{"action", "click"}, {"agent_id", "agent-7"}, {"run_id", std::string(200, 'r')}, {"target", "Save"}});
  std::string id = rig.pendingID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(rig.workspace.back()["proposal"]["run_id"], std::string(128, 'r'));
  // The pending id without a decision is read as a request, and lacking an agent is ignored.
  request({{"id", id}});
  EXPECT_EQ(rig.pendingID(), id);

  // Allowed from the workspace page with no voice session at all: pressed once.
  request({{"id", id}, {"decision", "allow"}});
  ASSERT_EQ(rig.platform->accessibility.performed().size(), 1u);
  request({{"id", id}, {"decision", "deny"}});  // ignored while it runs
  rig.main.advance(0.3);
  EXPECT_EQ(rig.workspace.back()["status"], "unverified");
  EXPECT_EQ(rig.workspace.back()["run_id"], std::string(128, 'r'));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.receipts().size() == 1; }));
  EXPECT_EQ(rig.receipts()[0]["run_id"], std::string(128, 'r'));
}

TEST(TovikScreenTools, RefusalsReachTheModelAndBothPages) {
  ConversationRig rig;
  rig.startSession();
  const std::string click = R"({"action":"click","target":"Save","text":""})";
  auto refused = [&](const std::string& call, const std::string& sentence) {
    EXPECT_EQ(rig.waitForOutput(call), (Json{{"ok", false}, {"error", sentence}})) << call;
    EXPECT_EQ(rig.pagePayloads("screen-result").back(),
              (Json{{"type", "screen-result"}, {"status", "rejected"}, {"detail", sentence}}));
    EXPECT_EQ(rig.workspace.back()["detail"], sentence);
    EXPECT_TRUE(rig.session->screenProposals.empty());
  };

  rig.platform->accessibility.setTrusted(false);
  rig.modelCalls("call_1", "propose_screen_action", parseJson(click).value());
  refused("call_1",
          "Enable Accessibility and Screen Recording before reviewing a screen action. No permission was requested "
          "automatically.");

  // While a desktop automation run is in progress it keeps the screen to itself.
  rig.platform->accessibility.setTrusted(true);
  rig.desktop->desktop()->start("run-1", kAppPid, "tutorial");
  ASSERT_TRUE(rig.desktop->desktop()->runID());
  rig.modelCalls("call_2", "propose_screen_action", parseJson(click).value());
  refused("call_2", "Stop the existing Desktop task before reviewing another screen controller.");
  rig.modelCalls("call_3", "point_to_ui", {{"target", "Save"}});
  EXPECT_EQ(rig.waitForOutput("call_3"),
            (Json{{"ok", false},
                  {"clarification_required", true},
                  {"error", "Finish the current screen task or review before showing another target."}}));
  EXPECT_TRUE(rig.receipts().empty());
}

}  // namespace
}  // namespace qv::conversation_test

// Drawing the highlight's label loads fontconfig, whose process-wide cache lives until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
