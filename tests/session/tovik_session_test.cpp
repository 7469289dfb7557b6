// The assistant session coordinator with the voice engine against the loopback realtime
// service and a loopback backend: deep analysis, transcripts, agent delegation, instruction
// refresh, screen sharing and circled regions, voice events, the session stop, holds behind
// the voice setup check, typed questions, the composer and the companion's other actions.

#include "native/session/tovik_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "native/base/json.h"
#include "native/companion/tovik_composer.h"
#include "native/platform/headless/headless_web_view.h"
#include "native/voice/realtime_voice_tools.h"
#include "tests/session/session_rig.h"
#include "tests/support/app_delegate_test_access.h"
#include "tests/support/companion_test_access.h"
#include "tests/support/recorded_operations.h"

namespace qv {
namespace {

using test::HttpReply;
using test::RealtimeTestService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct FakeCompanion final : TovikCompanionView {
  bool shown = true;
  bool holding = false;
  bool folded = false;
  bool onboardingOn = false;
  // The same process id as the Notes application that the screen tests register, so a snapshot
  // taken with these defaults belongs to the companion's target. The hold test relies on 77
  // matching and 12 not matching.
  int32_t target = 77;
  std::optional<uint32_t> display;
  std::vector<Point> stroke;
  std::vector<Json> forwarded;
  std::vector<std::string> presented;
  int holdsCancelled = 0;

  bool visible() const override { return shown; }
  bool isHolding() const override { return holding; }
  int32_t targetPID() const override { return target; }
  std::optional<uint32_t> displayID() const override { return display; }
  // Fixed ids that the screen share test expects at the head of the capture's exclusion list,
  // followed by the composer's own window.
  std::vector<int64_t> excludedWindowIDs() const override { return {901, 902}; }
  std::string colorID() const override { return "purple"; }
  Color color() const override { return Color{0.6, 0.3, 1, 1}; }
  std::vector<Point> mark() const override { return stroke; }
  // Payloads are kept in arrival order and are not filtered, so tests that care about one kind go
  // through pagePayloads, and tests that read back() depend on nothing else having been pushed
  // since.
  void forward(const Json& payload) override { forwarded.push_back(payload); }
  void cancelHold() override { ++holdsCancelled; }
  // Hiding does not count as cancelling a hold. A rise in holdsCancelled therefore proves that the
  // session called cancelHold itself and did not merely close the panel.
  void hide(bool) override { shown = false; }
  bool onboarding() const override { return onboardingOn; }
  bool collapsed() const override { return folded; }
  // The source is written down as text, so a test can tell a panel brought up for a typed question
  // from one brought up by the hotkey.
  void show(TovikActivationSource source) override {
    shown = true;
    presented.push_back(source == TovikActivationSource::manual ? "show manual" : "show hotkey");
  }
  void expand(bool passive) override {
    folded = false;
    presented.push_back(passive ? "expand passive" : "expand");
  }
  void setOnboarding(bool on) override { onboardingOn = on; }
};

HttpReply json(int status, const Json& body) { return test::jsonReply(status, body); }

// Joins the session, the real voice engine and the loopback services to the fake companion.
// Control runs from the service through the engine to the session, and from there to the backend,
// the page payloads in the companion, or the recorded operations. Tests steer it through the
// fields, which the handlers below read afresh at each call.
struct SessionRig : test::SessionAppRig {
  FakeCompanion companion;
  std::vector<test::RecordedOperation> performed;
  Json agents = Json::array();
  std::string selected;
  bool dictating = false;

  SessionRig() {
    attachSession(companion);
    // Each engine event is kept before the session handles it. That lets a test count what the
    // engine handed on separately from what the session made of it, as the open call limit test
    // does with the events that carry a callID.
    voice->event = [this](const Json& e) {
      events.push_back(e);
      session->handleTovikVoice(e);
    };
    AppOperations& ops = delegate->operations();
    // These operations end up in performed in the order they were asked for, which is what the
    // onboarding and stop tests compare.
    test::recordOperations<op::HideGuidance, op::RefreshAgentState, op::StopSpeech, op::SetOnboardingDismissed,
                           op::ShowOnboarding, op::NavigateOnboarding>(ops, performed);
    // The answer is built when the session asks, not when the handler is registered. A test can
    // therefore change the selection between two steps, for example from agent-5 to agent-6 during
    // a hold, and see which of the two the session used.
    ops.offer<op::WorkspaceAgents>([this](const op::WorkspaceAgents&) {
      return Json{{"agents", agents}, {"selectedAgentID", selected}};
    });
    ops.offer<op::DictationRunning>([this](const op::DictationRunning&) { return dictating; });
    // The starting point for all tests here is screen recording granted and accessibility not
    // trusted. The setup check expects "screen" to be true and the permission test expects
    // "accessibility" to be false because of these two lines.
    platform->permissions.screenGranted = true;
    platform->accessibility.setTrusted(false);
  }

  // Matches the whole request target, so a path with a query string would not be found. The result
  // is a copy in arrival order and stays valid while the rig goes on pumping.
  std::vector<test::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : backend.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }
  bool wasPerformed(const test::RecordedOperation& operation) const {
    return std::find(performed.begin(), performed.end(), operation) != performed.end();
  }
  // How many messages the service received that carry an image.
  size_t imagesSent() const {
    // Searches the serialised event, so the image is found at whatever depth it sits. It counts
    // messages and not images: one message with two pictures adds one.
    size_t n = 0;
    for (const auto& e : service.events())
      if (dumpJson(e).find("data:image/jpeg;base64,") != std::string::npos) ++n;
    return n;
  }
  // Whether the service received `text` as a typed user message.
  bool askedInText(const std::string& text) const {
    // The content must equal a single input_text part. A user message that carries the same words
    // together with a second part, such as an image, does not count as a typed question.
    for (const auto& e : service.events())
      if (jsonString(e, "type") == "conversation.item.create")
        if (const Json* item = jsonObject(e, "item"); item && jsonString(*item, "role") == "user")
          if (const Json* content = jsonArray(*item, "content"))
            if (*content == Json::array({{{"type", "input_text"}, {"text", text}}})) return true;
    return false;
  }
  // Sends a message with an action and no other field. Besides holds it also serves the
  // onboarding, close and settings actions.
  void hold(const char* action) { session->handleTovikMessage({{"action", action}}); }
  // Lets replies already on their way arrive.
  void settle() {
    // The condition is never true, so the pump runs for the full 0.3 seconds. Use it before
    // checking that something did not happen; to wait for something that should happen, pump on
    // the condition itself.
    pumpUntil([] { return false; }, 0.3);
  }
  // Keeps the order within one type while leaving out the others. Voice state pushes can fall
  // between context messages, so comparing the raw list would depend on timing.
  std::vector<Json> pagePayloads(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& p : companion.forwarded)
      if (jsonString(p, "type") == type) out.push_back(p);
    return out;
  }
};

// Follows one call along its whole path: the service asks for delegate_analysis, the session posts
// the question to the backend, and the reply goes both to the model as tool output and to the page
// as an analysis-result.
TEST(TovikSession, DeepAnalysisAnswersTheModelAndThePage) {
  SessionRig rig;
  rig.startSession();
  rig.backend.setReply("/api/tovik/analyze", json(200, {{"answer", "It is a sales chart."}, {"sources", {"a"}}}));
  rig.modelCalls("call_1", "delegate_analysis", {{"question", "What is this?"}, {"verify", false}});
  auto output = rig.waitForOutput("call_1");
  ASSERT_TRUE(output);
  // The output is parsed before it is compared, so neither key order nor spacing matters, only
  // that the answer and its sources both reach the model.
  EXPECT_EQ(parseJson(*output), (Json{{"answer", "It is a sales chart."}, {"sources", {"a"}}}));

  auto requests = rig.requestsTo("/api/tovik/analyze");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("X-QV-Token"), AppDelegateTestAccess::token(*rig.delegate));
  auto body = parseJson(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["question"], "What is this?");
  EXPECT_EQ((*body)["verify"], false);
  // The id has to be a real UUID because it is the handle by which a stop later asks the backend
  // to cancel this very analysis.
  EXPECT_TRUE(Uuid::parse(jsonString(*body, "requestID").value_or("")));
  // No screen was shared in this session, so the request must carry neither the picture nor the
  // sentence about the application. The screen share test checks the opposite case.
  EXPECT_FALSE(body->contains("image"));
  EXPECT_FALSE(body->contains("context"));

  auto states = rig.pagePayloads("state");
  // Starting the session pushes states of its own, so the progress line is looked for anywhere
  // among them and not at a fixed position.
  EXPECT_TRUE(std::any_of(states.begin(), states.end(),
                          [](const Json& p) { return p.value("detail", "") == "Taking a closer look\u2026"; }));
  auto results = rig.pagePayloads("analysis-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["answer"], "It is a sales chart.");
  // The entry must go once the call is answered, since this table holds the analyses that a stop
  // would withdraw.
  EXPECT_TRUE(rig.session->tovikAnalysis.empty());
}

// Sends five bad replies through one live session, so each case also shows that the failure before
// it left the session able to take another call.
TEST(TovikSession, DeepAnalysisFailuresGiveTheirSentence) {
  // The cases differ in what is wrong: an error status with its own sentence, a status of 201
  // despite a usable answer, an answer that is a number, a body that is not an object, and an
  // answer of 250,000 characters. Only the first has a sentence of the service to repeat; the next
  // three share the general one.
  struct Case {
    HttpReply reply;
    std::string output;
  } cases[] = {
      {json(500, {{"error", "The analysis model is unavailable."}}),
       "Analysis did not complete. The analysis model is unavailable."},
      {json(201, {{"answer", "Looks fine."}}), "Analysis did not complete. The service did not return a result."},
      {json(200, {{"answer", 42}}), "Analysis did not complete. The service did not return a result."},
      {[] {
         // Valid JSON but an array, so parsing succeeds and the failure has to come from looking
         // for an answer in something that has no fields.
         HttpReply r;
         r.body = "[1, 2]";
         return r;
       }(),
       "Analysis did not complete. The service did not return a result."},
      {json(200, {{"answer", std::string(250'000, 'a')}}),
       "Analysis did not complete. The answer was too long to return."},
  };
  SessionRig rig;
  rig.startSession();
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own id, call_1 to call_5, because outputs are looked up by id and a
    // reused one would find the earlier case's output.
    std::string id = "call_" + std::to_string(++n);
    rig.backend.setReply("/api/tovik/analyze", c.reply);
    rig.modelCalls(id, "delegate_analysis", {{"question", "Why?"}, {"verify", true}});
    EXPECT_EQ(rig.waitForOutput(id), c.output) << id;
  }
  // Only the answer too long for the model reaches the page.
  auto results = rig.pagePayloads("analysis-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["answer"], std::string(250'000, 'a'));

  // With the companion closed the call is still answered, and nothing is asked of the backend.
  size_t asked = rig.requestsTo("/api/tovik/analyze").size();
  rig.companion.shown = false;
  rig.modelCalls("call_hidden", "delegate_analysis", {{"question", "Still there?"}, {"verify", false}});
  EXPECT_EQ(rig.waitForOutput("call_hidden"),
            "Analysis did not complete. The companion was closed before the answer arrived.");
  EXPECT_EQ(rig.requestsTo("/api/tovik/analyze").size(), asked);
}

// One response asking for more calls than the engine keeps open: the first ones start their
// request or agent run, the rest are answered with a failure at once, and none waits.
TEST(TovikSession, ToolCallsPastTheOpenLimitAreAnsweredAtOnce) {
  // Both kinds of call are mixed in one response to show that analyses and agent runs draw on the
  // same limit.
  SessionRig rig;
  rig.startSession();
  // A backend that never answers keeps every accepted call open. If replies came, finished calls
  // would free places and the later calls might be accepted.
  rig.backend.setReply("/api/tovik/analyze", HttpReply::silence());
  rig.backend.setReply("/api/agent-chat", HttpReply::silence());
  rig.agents = Json::array({{{"id", "a-ada"}, {"name", "Ada"}}});
  const size_t cap = RealtimeVoiceTools::maximumOpenCalls;
  std::vector<RealtimeTestService::ToolCall> calls;
  // Makes four calls more than the limit, even indexes as analyses and odd ones as agent runs. If
  // the limit were 8, call_0 to call_7 would stay open and call_8 to call_11 would be refused.
  for (size_t i = 0; i < cap + 4; ++i) {
    std::string id = "call_" + std::to_string(i);
    if (i % 2)
      calls.push_back({id, "delegate_agent", R"({"task":"Summarise my notes","kind":"summary","agent_name":"Ada"})"});
    else
      calls.push_back({id, "delegate_analysis", R"({"question":"What is this?","verify":false})"});
  }
  RealtimeTestService::Answer answer;
  // An answer takes its first call in one field and the remaining ones in another. Together they
  // arrive in a single response, which is the case the limit is meant for.
  answer.toolCall = calls.front();
  answer.moreToolCalls.assign(calls.begin() + 1, calls.end());
  rig.service.queueAnswer(answer);
  ASSERT_TRUE(rig.voice->submitText("Look at everything."));
  // Waits for the outputs of the last four calls only. The accepted ones get no output while the
  // backend is silent, so waiting for all of them would run into the timeout.
  ASSERT_TRUE(rig.pumpUntil([&] {
    return std::all_of(calls.begin() + cap, calls.end(), [&](const auto& c) { return rig.toolOutput(c.callID); });
  }));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].callID);
    if (i < cap) {
      // Despite its name, pendingAnalysis is also true for an open agent call: the loop checks it
      // for the odd indexes too.
      EXPECT_TRUE(rig.voice->pendingAnalysis(calls[i].callID));
      EXPECT_FALSE(rig.toolOutput(calls[i].callID));
    } else {
      EXPECT_FALSE(rig.voice->pendingAnalysis(calls[i].callID));
      EXPECT_EQ(rig.toolOutput(calls[i].callID), std::string(RealtimeVoiceTools::callLimitOutput));
    }
  }
  // Refused calls are answered by the engine and must not reach the session at all. Events with a
  // callID are those handed on, so their number has to equal the limit exactly.
  size_t handedOn =
      std::count_if(rig.events.begin(), rig.events.end(), [](const Json& e) { return e.contains("callID"); });
  EXPECT_EQ(handedOn, cap);
  // Analyses and agent runs are tracked in two tables, so only their sum can be compared with the
  // limit.
  EXPECT_EQ(rig.session->tovikAnalysis.size() + rig.session->tovikToolTasks.size(), cap);
  ASSERT_TRUE(rig.pumpUntil(
      [&] { return rig.requestsTo("/api/tovik/analyze").size() + rig.requestsTo("/api/agent-chat").size() == cap; }));
  EXPECT_THAT(rig.service.violations(), ::testing::IsEmpty());
}

// Opens an analysis that cannot finish, stops the session, and checks that every trace of it is
// gone locally while the backend is told to cancel the same request.
TEST(TovikSession, StopWithdrawsAnalysesAndClearsTheSession) {
  SessionRig rig;
  rig.startSession();
  // Silence keeps the analysis open. With a reply it could finish before the stop, and there would
  // be nothing left to withdraw.
  rig.backend.setReply("/api/tovik/analyze", HttpReply::silence());
  rig.backend.setReply("/api/tovik/cancel", json(200, Json::object()));
  rig.modelCalls("call_9", "delegate_analysis", {{"question", "And this?"}, {"verify", false}});
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.session->tovikAnalysis.empty(); }));
  // Copied out now because the stop empties the table, and the cancel request further down has to
  // name this id.
  std::string requestID = rig.session->tovikAnalysis.at("call_9").requestID;
  // Set by hand so that the stop has something to clear; the started session alone would not prove
  // that an agent id is reset.
  rig.session->tovikAgentID = "agent-1";
  rig.session->tovikTranscriptSession = "S";
  // A stop gives the session a new generation. The setup check test shows the effect: a reply to
  // something asked before a stop changes nothing afterwards.
  Uuid generation = rig.session->tovikGeneration;
  // Cleared so that index 0 of the context messages below is the first one the stop itself causes.
  rig.companion.forwarded.clear();

  rig.session->stopTovikSession(false);
  // The argument was false, so the companion's hold is left alone. The operation at the end passes
  // true and must raise the count to 1.
  EXPECT_EQ(rig.companion.holdsCancelled, 0);
  EXPECT_NE(rig.session->tovikGeneration, generation);
  EXPECT_TRUE(rig.session->tovikAnalysis.empty());
  EXPECT_TRUE(rig.session->tovikAgentID.empty());
  EXPECT_FALSE(rig.voice->active());
  // The stop clears the snapshot; the engine's closing events then pass through the handler.
  ASSERT_FALSE(rig.pagePayloads("context").empty());
  EXPECT_EQ(rig.pagePayloads("context")[0], (Json{{"type", "context"}, {"shared", false}, {"detail", ""}}));
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.requestsTo("/api/tovik/cancel").empty(); }));
  EXPECT_EQ(parseJson(rig.requestsTo("/api/tovik/cancel")[0].body), (Json{{"requestID", requestID}}));
  ASSERT_GE(rig.performed.size(), 1u);
  EXPECT_TRUE(rig.performed[0].is<op::HideGuidance>());

  // The stop through the operation cancels the companion's hold too.
  test::perform(rig.delegate->operations(), op::StopTovikSession{.cancelHold = true});
  EXPECT_EQ(rig.companion.holdsCancelled, 1);
}

// The backend answers each record when the test releases it; the rig sends the next one only
// after that, so the records come in the conversation's order and one at a time.
std::vector<Json> storedTranscripts(SessionRig& rig, size_t count) {
  // The result may be shorter than asked for: a timeout or a missing request ends the loop, and
  // the caller's comparison then fails on the list instead of the test hanging.
  std::vector<Json> records;
  while (records.size() < count) {
    if (!rig.pumpUntil([&] { return rig.backend.heldReplies() > 0; }, 30)) break;
    auto sent = rig.requestsTo("/api/agent-voice");
    // With n records already answered there must be exactly n + 1 requests. After one release, for
    // example, two are expected; three would mean that the third did not wait for the second.
    EXPECT_EQ(sent.size(), records.size() + 1) << "a record went out before the one ahead of it was answered";
    // The check above only reports the failure, so this guard keeps the next line from reading
    // past the end of the requests.
    if (sent.size() <= records.size()) break;
    records.push_back(*parseJson(sent[records.size()].body));
    // Released only after the record was read and counted. Releasing earlier would let the next
    // record go out and spoil the count.
    rig.backend.release();
  }
  return records;
}

// Sets the rig up to store transcripts, the backend holding each reply until the test
// releases it; the function returned hands the session one transcript event.
std::function<void(Json)> recordTranscripts(SessionRig& rig) {
  rig.backend.setReply("/api/agent-voice", HttpReply::heldBack(json(200, Json::object())));
  // No voice session is started in the transcript tests, so the agent and the session id are put
  // in place directly. They come back in every stored record, which is why transcriptRecord uses
  // the same two values.
  rig.session->tovikAgentID = "agent-7";
  rig.session->tovikTranscriptSession = "0F3A";
  // Takes the event by value so that it can add the status without touching the caller's. It holds
  // the rig by reference and must not be used after the rig is gone.
  return [&rig](Json e) {
    e["status"] = "transcript";
    rig.session->handleTovikVoice(e);
  };
}

Json transcriptRecord(const char* role, const char* text, const char* turn) {
  return Json{{"agent_id", "agent-7"}, {"role", role}, {"text", text}, {"session_id", "0F3A"}, {"turn_id", turn}};
}

// Seven transcript events lead to three records. A user text is stored at once if it is not blank,
// an assistant text when it is final, and the gathered pieces of an unfinished answer when the
// session ends.
TEST(TovikSession, TranscriptsAreStoredPerTurnAndFlushedWhenTheSessionEnds) {
  SessionRig rig;
  auto transcript = recordTranscripts(rig);
  // The surrounding blanks and the line break are cut off before storing, so the record reads
  // "What is on screen?". The next event holds only white space and yields no record.
  transcript({{"role", "user"}, {"item_id", "u1"}, {"text", "  What is on screen?\n"}});
  transcript({{"role", "user"}, {"item_id", "u2"}, {"text", " \n "}});
  // Two pieces collect under a1, and the final text then replaces them. The record is "A chart of
  // sales." with its full stop, not the pieces "A chart of sales" joined together.
  transcript({{"role", "assistant"}, {"item_id", "a1"}, {"delta", "A chart"}});
  transcript({{"role", "assistant"}, {"item_id", "a1"}, {"delta", " of sales"}});
  transcript({{"role", "assistant"}, {"item_id", "a1"}, {"text", "A chart of sales."}, {"final", true}});
  // The item id contains a separator character and has to come back unchanged as the turn id. It
  // also never gets a final text, so only the end of the session can store it.
  transcript({{"role", "assistant"}, {"item_id", "a|2"}, {"delta", "Cut off mid"}});
  // A full text that is neither final nor a piece is not kept as pending and not stored.
  transcript({{"role", "assistant"}, {"item_id", "a3"}, {"text", "Not final"}});
  // Only a|2 is still pending: a1 was settled by its final text and a3 never entered the table.
  EXPECT_EQ(rig.session->tovikTranscripts.size(), 1u);
  rig.session->handleTovikVoice({{"status", "ended"}, {"detail", "Voice ended"}});
  EXPECT_TRUE(rig.session->tovikTranscripts.empty());

  EXPECT_THAT(storedTranscripts(rig, 3), ElementsAre(transcriptRecord("user", "What is on screen?", "u1"),
                                                     transcriptRecord("assistant", "A chart of sales.", "a1"),
                                                     transcriptRecord("assistant", "Cut off mid", "a|2")));
  // The page saw the transcripts and the end, in order, after the snapshot was cleared.
  std::vector<std::string> types;
  for (const auto& p : rig.companion.forwarded) types.push_back(p.value("type", ""));
  // The end itself must be the last thing the page hears, with the context message that clears the
  // snapshot right before it.
  EXPECT_EQ(types.back(), "state");
  EXPECT_EQ(rig.companion.forwarded.back()["status"], "ended");
  EXPECT_EQ(types[types.size() - 2], "context");

  // Hidden companion: nothing is recorded or forwarded.
  rig.companion.shown = false;
  size_t before = rig.companion.forwarded.size();
  transcript({{"role", "assistant"}, {"item_id", "a9"}, {"delta", "x"}});
  EXPECT_TRUE(rig.session->tovikTranscripts.empty());
  EXPECT_EQ(rig.companion.forwarded.size(), before);
}

// An answer cut off without a flush stays pending while the conversation goes on; when it is
// flushed behind records still waiting for the backend, it goes out in its place.
TEST(TovikSession, ACutOffAnswerIsStoredInItsPlaceInTheConversation) {
  // The events run u1, a1, u2, a2, but a1 never becomes final. By the time it is flushed u2 and a2
  // are already queued, and appending it at the end would store the conversation out of order.
  SessionRig rig;
  auto transcript = recordTranscripts(rig);
  transcript({{"role", "user"}, {"item_id", "u1"}, {"text", "Read this"}});
  transcript({{"role", "assistant"}, {"item_id", "a1"}, {"delta", "It says"}});
  transcript({{"role", "user"}, {"item_id", "u2"}, {"text", "Stop"}});
  transcript({{"role", "assistant"}, {"item_id", "a2"}, {"text", "Stopped."}, {"final", true}});
  // The reply to u1 has not been released, so the records behind it are still in the queue and
  // there is still a place in front of u2 for a1.
  rig.session->flushTovikTranscripts();

  EXPECT_THAT(storedTranscripts(rig, 4),
              ElementsAre(transcriptRecord("user", "Read this", "u1"), transcriptRecord("assistant", "It says", "a1"),
                          transcriptRecord("user", "Stop", "u2"), transcriptRecord("assistant", "Stopped.", "a2")));
}

// A peer streaming pieces of ever new items keeps a bounded table; the flush sends what is
// kept in the order it began.
TEST(TovikSession, PendingAnswersAreBoundedAndFlushedInOrder) {
  SessionRig rig;
  auto transcript = recordTranscripts(rig);
  auto item = [](size_t i) {
    // Room for the letter, up to six digits and the terminator. The largest id made here is a1999,
    // which needs six bytes.
    char id[8];
    std::snprintf(id, sizeof id, "a%04zu", i);
    return std::string(id);
  };
  // Every piece belongs to a new item, so no entry is ever extended and each one past the bound
  // has to push out an older one.
  for (size_t i = 0; i < 2'000; ++i) transcript({{"role", "assistant"}, {"item_id", item(i)}, {"delta", "piece"}});
  const size_t kept = TovikSession::kMaxPendingTranscripts;
  EXPECT_EQ(rig.session->tovikTranscripts.size(), kept);
  // Dropped entries are counted, and kept plus dropped must account for all 2,000 items.
  EXPECT_EQ(rig.session->tovikTranscriptsDropped, 2'000 - kept);

  rig.session->handleTovikVoice({{"status", "ended"}, {"detail", "Voice ended"}});
  auto records = storedTranscripts(rig, kept);
  ASSERT_EQ(records.size(), kept);
  // The newest items survive, oldest of them first. If the bound were 64, record 0 would be a1936
  // and record 63 would be a1999.
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(records[i]["turn_id"], item(2'000 - kept + i));
}

// Names are resolved by the session and not by the model, so the roster holds one example of each
// difficulty, and a run is started only when exactly one agent and its needed account are certain.
TEST(TovikSession, AgentDelegationPicksOneAgentAndMarksTheVoiceOrigin) {
  SessionRig rig;
  rig.startSession();
  // The archived ZOË must be passed over, otherwise "zoe" would match two agents. The twins differ
  // only in case and so stay ambiguous, and Cal has two accounts with nothing to choose between
  // them.
  rig.agents =
      Json::array({{{"id", "a-old"}, {"name", "ZOË"}, {"archived", true}},
                   {{"id", "a-zoe"}, {"name", "Zoë"}, {"context", {{{"collection_id", "c1"}}}}},
                   {{"id", "a-twin1"}, {"name", "Twin"}},
                   {{"id", "a-twin2"}, {"name", "twin"}},
                   {{"id", "a-cal"}, {"name", "Cal"}, {"context", {{{"account_id", "x"}}, {{"account_id", "y"}}}}}});
  rig.backend.setReply("/api/agent-chat", json(200, {{"run_id", "r-1"}}));

  // The spoken name has blanks around it, no capital and no diaeresis, yet has to find Zoë.
  // Matching therefore ignores outer blanks, case and accents.
  rig.modelCalls("call_a", "delegate_agent",
                 {{"task", "Summarise my notes"}, {"kind", "summary"}, {"agent_name", " zoe "}});
  auto output = rig.waitForOutput("call_a");
  ASSERT_TRUE(output);
  EXPECT_EQ(parseJson(*output), (Json{{"ok", true},
                                      {"agent_id", "a-zoe"},
                                      {"result", {{"run_id", "r-1"}}},
                                      {"detail",
                                       "A durable agent run was queued. Completion is not yet known; report "
                                       "its real status only."}}));
  auto chats = rig.requestsTo("/api/agent-chat");
  ASSERT_EQ(chats.size(), 1u);
  // The collection id is taken from the agent's own context and is not something the model
  // supplied. The origin field marks the message as coming from the voice model.
  EXPECT_EQ(parseJson(chats[0].body), (Json{{"action", "send"},
                                            {"agent_id", "a-zoe"},
                                            {"text", "Summarise my notes"},
                                            {"kind", "summary"},
                                            {"origin", "voice_model"},
                                            {"collection_id", "c1"}}));
  EXPECT_TRUE(rig.session->tovikToolTasks.empty());

  // All refusals ask the user to clarify. The empty name is refused only because the rig has no
  // selected agent. Cal is found by name, but a connected_readonly task also needs one definite
  // account.
  struct Case {
    Json arguments;
    std::string error;
  } refusals[] = {
      {{{"task", "Do it"}, {"kind", "chat"}, {"agent_name", "Twin"}},
       "That name does not identify one unique agent. Ask which agent the user means; no task was started."},
      {{{"task", "Do it"}, {"kind", "chat"}, {"agent_name", "Nobody"}},
       "That name does not identify one unique agent. Ask which agent the user means; no task was started."},
      {{{"task", "Do it"}, {"kind", "chat"}, {"agent_name", ""}},
       "Choose an agent in the workspace, or name one exact agent. No task was started."},
      {{{"task", "Read my day"}, {"kind", "connected_readonly"}, {"agent_name", "Cal"}},
       "Choose one assigned authenticated Calendar account for this agent. No account was read."},
  };
  int n = 0;
  for (const auto& c : refusals) {
    std::string id = "call_r" + std::to_string(++n);
    rig.modelCalls(id, "delegate_agent", c.arguments);
    // A missing output becomes an empty string that does not parse, so the case fails on the
    // comparison instead of reading an empty optional.
    EXPECT_EQ(parseJson(rig.waitForOutput(id).value_or("")),
              (Json{{"ok", false}, {"clarification_required", true}, {"error", c.error}}))
        << id;
  }
  // Still the single request from the successful call, which proves that none of the refusals
  // reached the backend.
  EXPECT_EQ(rig.requestsTo("/api/agent-chat").size(), 1u);

  rig.backend.setReply("/api/agent-chat", json(503, {{"error", "The agent service is busy."}}));
  // A backend failure passes on its own sentence and does not set clarification_required, since
  // asking the user which agent they mean would not help.
  rig.modelCalls("call_b", "delegate_agent", {{"task", "Again"}, {"kind", "chat"}, {"agent_name", "Zoë"}});
  EXPECT_EQ(parseJson(rig.waitForOutput("call_b").value_or("")),
            (Json{{"ok", false}, {"error", "The agent service is busy."}}));

  // A reply too long for the model still answers the call: the run was queued.
  rig.backend.setReply("/api/agent-chat", json(200, {{"log", std::string(250'000, 'x')}}));
  rig.modelCalls("call_c", "delegate_agent", {{"task", "Long one"}, {"kind", "chat"}, {"agent_name", "Zoë"}});
  EXPECT_EQ(parseJson(rig.waitForOutput("call_c").value_or("")),
            (Json{{"ok", true},
                  {"agent_id", "a-zoe"},
                  {"detail",
                   "A durable agent run was queued. Its reply was too long to return, and completion is not yet "
                   "known; report its real status only."}}));
  // The call must be closed even though its reply could not be passed on; left open it would go on
  // using one of the limited places.
  EXPECT_FALSE(rig.voice->pendingAnalysis("call_c"));
}

// The same operation is performed twice, without and then with a live session, and may reach the
// backend only the second time.
TEST(TovikSession, InstructionsAreRefreshedForTheRunningSessionOnly) {
  SessionRig rig;
  rig.backend.setReply("/api/agent-voice-refresh", json(200, {{"instructions", "Be brief. Calendar is connected."}}));
  test::perform(rig.delegate->operations(), op::RefreshVoiceInstructions{});
  rig.pumpUntil([] { return false; }, 0.2);
  EXPECT_TRUE(rig.requestsTo("/api/agent-voice-refresh").empty());  // no session

  rig.startSession();
  rig.session->tovikAgentID = "agent-3";
  test::perform(rig.delegate->operations(), op::RefreshVoiceInstructions{});
  // Looks through all session updates for the new wording, because an update sent for another
  // reason may come first.
  auto updated = [&] {
    for (const auto& e : rig.service.events())
      if (jsonString(e, "type") == "session.update" && dumpJson(e).find("Calendar is connected") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(rig.pumpUntil(updated));
  EXPECT_EQ(parseJson(rig.requestsTo("/api/agent-voice-refresh")[0].body),
            (Json{{"assistant", "tovik"}, {"agent_id", "agent-3"}}));
}

// Walks a snapshot through its life: refused without a session, captured, sent to the service,
// attached to an analysis, expired by time, and finally refused for lack of permission.
TEST(TovikSession, ScreenShareAttachesTheSnapshotUntilItExpires) {
  SessionRig rig;
  ScreenInfo screen;
  screen.displayID = 5;
  screen.frame = Rect(0, 0, 1512, 982);
  rig.platform->screens.setScreens({screen});
  rig.platform->workspace.addRunningApplication(RunningApplication{77, "com.example.notes", "Notes"});

  // Asked before startSession on purpose. With no voice session there is nobody to discuss the
  // screen with, so the page gets an error state and no capture is expected.
  rig.session->shareTovikScreen();
  EXPECT_EQ(rig.companion.forwarded.back(),
            (Json{{"type", "state"},
                  {"status", "error"},
                  {"detail", "Start a voice session, then share the screen you want to discuss."}}));

  TovikComposer composer({*rig.platform->platform().windows, rig.platform->platform().screens});
  rig.session->setComposer(&composer);
  // Opened before sharing so that it has a window that could appear in the picture. That window
  // must join the companion's own two in the exclusion list.
  composer.open("Ask Hey Lorrin\u2026", "purple");
  ASSERT_TRUE(composer.windowID());
  // Window 903 is on the screen too but must not be excluded, so the check on the request is for
  // exact equality and not merely for containing the three ids.
  rig.platform->screenCapture.setWindows(
      {{901, Rect(), 0, 1}, {902, Rect(), 0, 1}, {*composer.windowID(), Rect(), 0, 1}, {903, Rect(), 0, 2}});
  rig.startSession();
  rig.session->shareTovikScreen();
  // The capture answers later, so the snapshot is awaited and not read directly after the call.
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.session->tovikSnapshot.has_value(); }));
  EXPECT_EQ(rig.session->tovikSnapshotPID, 77);
  // Voice state pushes may interleave; only the context messages are compared.
  EXPECT_EQ(rig.pagePayloads("context").back(),
            (Json{{"type", "context"},
                  {"shared", true},
                  {"label", "Screen snapshot"},
                  {"detail", "Shared once for this session. Share again after the screen changes."}}));
  auto request = rig.platform->screenCapture.requests().back();
  EXPECT_EQ(request.display, 5u);
  EXPECT_EQ(request.excludedWindows, (std::vector<int64_t>{901, 902, *composer.windowID()}));
  auto imageSent = [&] {
    for (const auto& e : rig.service.events())
      if (dumpJson(e).find("data:image/jpeg;base64,") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(rig.pumpUntil(imageSent));

  // An analysis within the lifetime carries the snapshot.
  rig.backend.setReply("/api/tovik/analyze", json(200, {{"answer", "ok"}}));
  rig.modelCalls("call_s", "delegate_analysis", {{"question", "What app?"}, {"verify", false}});
  ASSERT_TRUE(rig.waitForOutput("call_s"));
  auto body = parseJson(rig.requestsTo("/api/tovik/analyze").back().body);
  // The very image stored in the session goes with the question, and the context names Notes
  // because process 77 was registered under that name.
  EXPECT_EQ(jsonString(*body, "image"), rig.session->tovikSnapshot->image);
  EXPECT_THAT(jsonString(*body, "context").value_or(""), HasSubstr("App selected when Hey Lorrin opened: Notes."));

  // Moves the rig's clock forward by 120 seconds, by which time the snapshot must have expired
  // without any other event to trigger it.
  rig.main.advance(120);
  EXPECT_FALSE(rig.session->tovikSnapshot);
  EXPECT_EQ(rig.pagePayloads("context").back(),
            (Json{{"type", "context"},
                  {"shared", false},
                  {"detail", "Snapshot expired. Share the screen again for current guidance."}}));

  // Without the permission the page hears the capture's sentence and nothing is stored.
  rig.platform->permissions.screenGranted = false;
  // The last context message already says that nothing is shared, so a new one is recognised by
  // the growing count and not by its content.
  size_t contexts = rig.pagePayloads("context").size();
  rig.session->shareTovikScreen();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.pagePayloads("context").size() > contexts; }));
  EXPECT_EQ(rig.pagePayloads("context").back(),
            (Json{{"type", "context"},
                  {"shared", false},
                  {"detail", "Enable Screen Recording to share a snapshot. No screen was shared."}}));
  EXPECT_FALSE(rig.session->tovikSnapshot);
}

// Each check pushes twice: first the companion's colour and permissions, then the outcome. The
// outcome depends on the status as well as the body.
TEST(TovikSession, VoiceSetupCheckReportsItsOutcome) {
  SessionRig rig;
  // With "ai" false the missing model names become empty strings and the capabilities an empty
  // object. The 500 reply says "ai" true, but its body is not believed: the message has no
  // "configured" field at all.
  struct Case {
    HttpReply reply;
    Json last;
  } cases[] = {
      {json(200, {{"ai", true}, {"voice_model", "rt"}, {"analysis_model", "deep"}, {"capabilities", {{"web", true}}}}),
       {{"type", "state"},
        {"configured", true},
        {"analysisModel", "deep"},
        {"voiceModel", "rt"},
        {"capabilities", {{"web", true}}},
        {"status", "idle"},
        {"detail", ""}}},
      {json(200, {{"ai", false}}),
       {{"type", "state"},
        {"configured", false},
        {"analysisModel", ""},
        {"voiceModel", ""},
        {"capabilities", Json::object()},
        {"status", "setup"},
        {"detail", "Set up voice in Settings, then hold Control + Option."}}},
      {json(500, {{"ai", true}}),
       {{"type", "state"},
        {"status", "error"},
        {"detail", "Voice setup could not be checked. Hold Control + Option to try again."}}},
  };
  for (const auto& c : cases) {
    rig.companion.forwarded.clear();
    rig.backend.setReply("/api/tovik/status", c.reply);
    rig.session->refreshTovikState(std::nullopt);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.companion.forwarded.size() >= 2; }));
    EXPECT_EQ(rig.companion.forwarded[0]["colorID"], "purple");
    EXPECT_EQ(rig.companion.forwarded[0]["screen"], true);
    EXPECT_EQ(rig.companion.forwarded[1], c.last);
  }
  // A reply after a session stop is dropped.
  rig.companion.forwarded.clear();
  rig.backend.setReply("/api/tovik/status", json(200, {{"ai", true}}));
  rig.session->refreshTovikState(std::nullopt);
  // Stops before the rig is pumped, so the reply can only be handled after the stop. The count is
  // taken after the stop because the stop makes pushes of its own.
  rig.session->stopTovikSession();
  size_t after = rig.companion.forwarded.size();
  rig.pumpUntil([] { return false; }, 0.5);
  EXPECT_EQ(rig.companion.forwarded.size(), after);
}

TEST(TovikSession, CompanionActionsReachTheirOperations) {
  SessionRig rig;
  // An action that is not a string, a message without an action and a question made of white space
  // are all ignored without telling the page anything.
  rig.session->handleTovikMessage({{"action", 5}});
  rig.session->handleTovikMessage({{"text", "x"}});
  rig.session->handleTovikMessage({{"action", "tovikText"}, {"text", " \n "}});
  EXPECT_TRUE(rig.companion.forwarded.empty());

  // Starting from the page only shows the hint to hold the keys; the question sent right after it
  // is still refused because no voice session is running.
  rig.session->handleTovikMessage({{"action", "tovikStart"}});
  EXPECT_EQ(rig.companion.forwarded.back(),
            (Json{{"type", "state"}, {"status", "idle"}, {"detail", "Hold Control + Option to talk."}}));
  rig.session->handleTovikMessage({{"action", "tovikText"}, {"text", "What now?"}});
  EXPECT_EQ(
      rig.companion.forwarded.back(),
      (Json{{"type", "state"}, {"status", "error"}, {"detail", "Start a voice session before sending a question."}}));

  // The scheme is compared without regard to case and must be http or https. Refused are links
  // with a user name and password, links without a host, and the last one for its length of 20 +
  // 1,990 = 2,010 characters.
  struct Link {
    std::string url;
    bool opens;
  } links[] = {
      {"HTTPS://example.com/a", true},
      {"http://example.com", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"https://user:pw@example.com", false},
      {"https:///path", false},
      {"https://example.com/" + std::string(1990, 'a'), false},
  };
  for (const auto& link : links) {
    // Opened links accumulate on the fake workspace, so each case is judged by how much it adds.
    size_t before = rig.platform->workspace.openedURLs().size();
    rig.session->handleTovikMessage({{"action", "tovikSource"}, {"url", link.url}});
    EXPECT_EQ(rig.platform->workspace.openedURLs().size() - before, link.opens ? 1u : 0u) << link.url;
  }

  rig.session->handleTovikMessage({{"action", "tovikClose"}});
  EXPECT_FALSE(rig.companion.shown);
  EXPECT_EQ(rig.companion.holdsCancelled, 1);
}

// A hold passes through three stages: the press is checked against the companion and dictation,
// the setup check runs, and the keys must still be down when its reply comes. Each block below
// breaks one of these and the last ones let it succeed.
TEST(TovikSession, HoldStartsAfterTheSetupCheckOnlyWhileTheKeysStayHeld) {
  SessionRig rig;
  rig.backend.setReply("/api/tovik/status", json(200, {{"ai", true}}));
  // Kept as a whole payload so that tests can count it. Its presence marks a hold that went
  // through the setup check, and its absence one that did not.
  const Json checking{{"type", "state"}, {"status", "connecting"}, {"detail", "Checking voice setup\u2026"}};
  auto statusChecks = [&] { return rig.requestsTo("/api/tovik/status").size(); };

  // Refused without a word: companion hidden, keys already let go, dictation running.
  rig.companion.shown = false;
  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  rig.companion.shown = true;
  rig.companion.holding = false;
  rig.hold("tovikHoldStart");
  rig.companion.holding = true;
  rig.dictating = true;
  rig.hold("tovikHoldStart");
  rig.dictating = false;
  // The reply and the request take time to travel, so the rig is given that time before the test
  // concludes that nothing was sent.
  rig.settle();
  EXPECT_TRUE(rig.companion.forwarded.empty());
  EXPECT_EQ(statusChecks(), 0u);

  // Released before the reply: the page goes idle and the late reply changes nothing.
  rig.hold("tovikHoldStart");
  EXPECT_EQ(std::count(rig.companion.forwarded.begin(), rig.companion.forwarded.end(), checking), 1);
  rig.companion.holding = false;
  rig.hold("tovikHoldEnd");
  EXPECT_EQ(rig.companion.forwarded.back(), (Json{{"type", "state"}, {"status", "idle"}, {"detail", ""}}));
  // The check was already under way at the release, so its request still arrives. Its reply is
  // what settle then lets in, and the page must not change again.
  ASSERT_TRUE(rig.pumpUntil([&] { return statusChecks() == 1; }));
  size_t shown = rig.companion.forwarded.size();
  rig.settle();
  EXPECT_EQ(rig.companion.forwarded.size(), shown);

  // Keys let go while the check runs, the release not yet reported: nothing starts either.
  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  // The companion already reports the keys as up, but tovikHoldEnd has not been sent. The session
  // therefore has to ask isHolding again when the reply arrives and cannot rely on the message
  // alone.
  rig.companion.holding = false;
  // A payload with "configured" shows that the reply was handled, so the checks that follow look
  // at the state after the decision and not before it.
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.companion.forwarded.back().contains("configured"); }));
  EXPECT_FALSE(rig.session->tovikVoiceActivation.isPending());
  rig.settle();
  EXPECT_TRUE(rig.requestsTo("/api/voice/session").empty());
  EXPECT_FALSE(rig.voice->active());

  // Held through the reply: the hold goes to the agent selected when the keys went down.
  rig.selected = "agent-5";
  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  // The selection changes while the setup check is running. The session must open for agent-5,
  // since that is whom the user was addressing when the keys went down.
  rig.selected = "agent-6";
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
  EXPECT_TRUE(rig.voice->holdActive());
  auto sessions = rig.requestsTo("/api/voice/session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(parseJson(sessions[0].body), (Json{{"assistant", "tovik"}, {"agent_id", "agent-5"}}));
  EXPECT_EQ(rig.session->tovikAgentID, "agent-5");
  // Transcripts are filed under the engine's session id in upper case, so a comparison with the id
  // as the engine gives it could fail.
  EXPECT_EQ(rig.session->tovikTranscriptSession, rig.voice->sessionID().upper());

  // The next hold in the live session is a new turn at once, without a check.
  rig.companion.holding = false;
  rig.hold("tovikHoldEnd");
  size_t checks = statusChecks();
  rig.companion.forwarded.clear();
  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  // Checked without pumping: in a live session the hold is active as soon as the message has been
  // handled.
  EXPECT_TRUE(rig.voice->holdActive());
  EXPECT_EQ(std::count(rig.companion.forwarded.begin(), rig.companion.forwarded.end(), checking), 0);

  // A snapshot of the companion's application survives a hold; one of another is dropped.
  rig.companion.holding = false;
  rig.hold("tovikHoldEnd");
  // Put in place directly so that only its process id decides its fate. With 77, the companion's
  // target, it survives the hold; with 12 it is taken as showing another application and dropped.
  rig.session->tovikSnapshot = TovikSession::Snapshot{"data:image/jpeg;base64,AA", "Notes", 0};
  rig.session->tovikSnapshotPID = 77;
  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  EXPECT_TRUE(rig.session->tovikSnapshot);
  rig.companion.holding = false;
  rig.hold("tovikHoldEnd");
  rig.session->tovikSnapshotPID = 12;
  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  EXPECT_FALSE(rig.session->tovikSnapshot);
  EXPECT_EQ(rig.pagePayloads("context").back(),
            (Json{{"type", "context"},
                  {"shared", false},
                  {"detail", "The active app changed. Share its screen again for current guidance."}}));
  rig.settle();
  // Both counts cover all the holds since the session opened, so none of them repeated the check
  // or asked for another session.
  EXPECT_EQ(statusChecks(), checks);
  EXPECT_EQ(rig.requestsTo("/api/voice/session").size(), 1u);
}

TEST(TovikSession, ArmedHoldEndsWithTheSetupOutcome) {
  struct Case {
    HttpReply reply;
    Json last;
  } cases[] = {
      {json(200, {{"ai", false}, {"voice_model", "rt"}}),
       {{"type", "state"},
        {"configured", false},
        {"analysisModel", ""},
        {"voiceModel", "rt"},
        {"capabilities", Json::object()},
        {"status", "setup"},
        {"detail", "Set up voice in Settings, then hold Control + Option."}}},
      {json(500, {{"ai", true}}),
       {{"type", "state"},
        {"status", "error"},
        {"detail", "Voice setup could not be checked. Hold Control + Option to try again."}}},
  };
  SessionRig rig;
  // The keys stay down for the whole test. The hold can therefore end only through the outcome of
  // the check, never through a release.
  rig.companion.holding = true;
  for (const auto& c : cases) {
    rig.backend.setReply("/api/tovik/status", c.reply);
    rig.companion.forwarded.clear();
    rig.hold("tovikHoldStart");
    // Waiting for the activation to stop pending, and not for a number of pushes, makes back() the
    // outcome and not the "checking" message.
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.session->tovikVoiceActivation.isPending(); }));
    EXPECT_EQ(rig.companion.forwarded.back(), c.last);
  }
  rig.settle();
  EXPECT_TRUE(rig.requestsTo("/api/voice/session").empty());
  EXPECT_FALSE(rig.voice->active());
}

// The question is sent before any session exists, so it has to bring up the companion, open a
// session and wait there until the service can take it.
TEST(TovikSession, TypedQuestionReachesTheServiceAsAUserMessage) {
  SessionRig rig;
  rig.selected = "agent-2";
  rig.companion.shown = false;
  rig.session->sendTovikText("What does this chart show?");
  EXPECT_THAT(rig.companion.presented, ElementsAre("show manual"));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.askedInText("What does this chart show?"); }));
  auto sessions = rig.requestsTo("/api/voice/session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(parseJson(sessions[0].body), (Json{{"assistant", "tovik"}, {"agent_id", "agent-2"}}));
  EXPECT_EQ(rig.session->tovikTranscriptSession, rig.voice->sessionID().upper());
  // Speech that is still playing or waiting is stopped without being delivered, so it cannot mix
  // with the answer to the new question.
  EXPECT_TRUE(rig.wasPerformed(op::StopSpeech{.deliver = false}));

  // A follow-up goes into the running session for its agent, whatever is selected now.
  Uuid session = rig.voice->sessionID();
  // Selecting agent-3 must not move the conversation: the running session was opened for agent-2
  // and keeps it, with no second session request.
  rig.selected = "agent-3";
  rig.companion.folded = true;
  rig.session->sendTovikText("And the red line?");
  EXPECT_EQ(rig.companion.presented.back(), "expand passive");
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.askedInText("And the red line?"); }));
  EXPECT_EQ(rig.voice->sessionID(), session);
  EXPECT_EQ(rig.session->tovikAgentID, "agent-2");
  EXPECT_EQ(rig.requestsTo("/api/voice/session").size(), 1u);

  // A question the engine refuses changes nothing.
  rig.session->tovikTranscriptSession = "kept";
  rig.session->sendTovikText(std::string(10'001, 'a'));
  EXPECT_EQ(rig.session->tovikTranscriptSession, "kept");
  EXPECT_EQ(rig.voice->sessionID(), session);
}

// A typed question behind a released recording that waits for the session is not sent, and
// says so; the composer opens again with the text. The recording is answered alone.
TEST(TovikSession, ATypedQuestionBehindAWaitingRecordingIsReportedAndKept) {
  SessionRig rig;
  // The service withholds its confirmation, so the recording can be made and released but not
  // sent. That is the waiting state in which the typed question arrives.
  rig.service.setConfirmsSession(false);
  rig.backend.setReply("/api/tovik/status", json(200, {{"ai", true}}));
  ScreenInfo screen;
  screen.displayID = 1;
  screen.frame = screen.visibleFrame = Rect(0, 0, 1512, 982);
  rig.platform->screens.setScreens({screen});
  TovikComposer composer({*rig.platform->platform().windows, rig.platform->platform().screens});
  rig.session->setComposer(&composer);
  // The result of sendTovikText goes back to the composer, which is how it learns that the
  // question was refused and that its text must be kept.
  composer.onSubmit = [&](const std::string& text) { return rig.session->sendTovikText(text); };

  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  // Waits for capture and not for readiness, because readiness cannot come while the service
  // withholds its confirmation.
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isCapturing(); }));
  rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 48'000));
  rig.main.runUntilIdle();
  rig.companion.holding = false;
  rig.hold("tovikHoldEnd");
  ASSERT_EQ(rig.lines().back(), "connecting Microphone off \u00b7 connecting to answer\u2026");

  test::perform(rig.delegate->operations(), op::ToggleComposer{});
  ASSERT_TRUE(composer.isOpen());
  // The blanks around the text are deliberate. The field has to show exactly what was typed, not a
  // trimmed form prepared for sending.
  TovikComposerTestAccess::field(composer)->text = " What is this chart? ";
  EXPECT_TRUE(TovikComposerTestAccess::field(composer)->onCommand("insertNewline:"));
  EXPECT_TRUE(composer.isOpen());
  EXPECT_EQ(TovikComposerTestAccess::field(composer)->text, " What is this chart? ");
  EXPECT_EQ(rig.companion.forwarded.back(),
            (Json{{"type", "state"},
                  {"status", "error"},
                  {"detail",
                   "Your typed question was not sent because your spoken question is still waiting to be answered. "
                   "Send it again in a moment."}}));

  // A repeated "session.created" changes nothing, so it is sent until the connection takes it.
  ASSERT_TRUE(rig.pumpUntil([&] {
    // Nothing can be sent before the connection exists, so the confirmation is tried only after a
    // handshake and repeated on each turn of the pump.
    if (!rig.service.server().handshakes().empty()) rig.service.sendRaw(R"({"type":"session.created"})");
    return rig.voice->isReady();
  }));
  ASSERT_TRUE(rig.pumpUntil([&] {
    auto types = rig.service.eventTypes();
    return std::find(types.begin(), types.end(), "response.create") != types.end();
  }));
  // One committed turn and no typed message together show that the refused question was not queued
  // quietly behind the recording.
  EXPECT_EQ(rig.service.committedTurns().size(), 1u);
  EXPECT_FALSE(rig.askedInText("What is this chart?"));
}

TEST(TovikSession, ComposerNamesTheSelectedAgent) {
  SessionRig rig;
  ScreenInfo screen;
  screen.displayID = 1;
  screen.frame = screen.visibleFrame = Rect(0, 0, 1512, 982);
  rig.platform->screens.setScreens({screen});
  TovikComposer composer({*rig.platform->platform().windows, rig.platform->platform().screens});
  rig.session->setComposer(&composer);
  std::string fifty(50, 'n');
  rig.agents = Json::array({{{"id", "a-ada"}, {"name", "Ada"}},
                            {{"id", "a-old"}, {"name", "Old"}, {"archived", true}},
                            {{"id", "a-long"}, {"name", fifty}},
                            {{"id", "a-bare"}}});
  // An archived agent, an agent without a name and no selection all fall back to the general
  // wording. The name of 50 letters is cut to 40 before the ellipsis is added.
  struct Case {
    std::string selected;
    std::string placeholder;
  } cases[] = {
      {"", "Ask Hey Lorrin\u2026"},       {"a-ada", "Ask Ada\u2026"},
      {"a-old", "Ask Hey Lorrin\u2026"},  {"a-long", "Ask " + fifty.substr(0, 40) + "\u2026"},
      {"a-bare", "Ask Hey Lorrin\u2026"},
  };
  for (const auto& c : cases) {
    rig.selected = c.selected;
    // The same operation opens and closes the composer. Each case has to close it again, or the
    // next toggle would close it and no new placeholder could be checked.
    test::perform(rig.delegate->operations(), op::ToggleComposer{});
    ASSERT_TRUE(composer.isOpen()) << c.selected;
    EXPECT_EQ(TovikComposerTestAccess::field(composer)->placeholder, c.placeholder);
    test::perform(rig.delegate->operations(), op::ToggleComposer{});
    EXPECT_FALSE(composer.isOpen());
  }
}

// Going back, continuing and closing all do the same when the companion is shown as part of
// onboarding: end the session, hide the companion and return to the panel. Only the step differs.
TEST(TovikSession, OnboardingActionsReturnToTheOnboardingPanel) {
  SessionRig rig;
  // Stopping a session also records operations such as HideGuidance, so only the three that
  // concern onboarding are compared.
  auto returns = [&] {
    std::vector<test::RecordedOperation> out;
    for (const auto& p : rig.performed)
      if (p.is<op::SetOnboardingDismissed>() || p.is<op::ShowOnboarding>() || p.is<op::NavigateOnboarding>())
        out.push_back(p);
    return out;
  };
  // With onboarding off both actions are ignored and the companion stays open.
  rig.hold("tovikOnboardingBack");
  rig.hold("tovikOnboardingContinue");
  EXPECT_TRUE(returns().empty());
  EXPECT_TRUE(rig.companion.shown);

  struct Case {
    const char* action;
    const char* step;
  } cases[] = {{"tovikOnboardingContinue", "ready"}, {"tovikOnboardingBack", "tovik"}, {"tovikClose", "tovik"}};
  for (const auto& c : cases) {
    rig.performed.clear();
    rig.companion.shown = rig.companion.onboardingOn = true;
    int cancelled = rig.companion.holdsCancelled;
    Uuid generation = rig.session->tovikGeneration;
    rig.hold(c.action);
    EXPECT_FALSE(rig.companion.shown) << c.action;
    EXPECT_FALSE(rig.companion.onboardingOn);
    EXPECT_EQ(rig.companion.holdsCancelled, cancelled + 1);
    EXPECT_NE(rig.session->tovikGeneration, generation);
    // The order is part of the check: the dismissal is undone first, then the panel is shown, and
    // only then is it moved to the step.
    EXPECT_EQ(returns(), (std::vector<test::RecordedOperation>{op::SetOnboardingDismissed{.dismissed = false},
                                                               op::ShowOnboarding{.resume = true},
                                                               op::NavigateOnboarding{.step = c.step}}));
  }
}

TEST(TovikSession, SettingsAndPermissionActions) {
  SessionRig rig;
  // The web views need their loader before the application launches, since launching is what
  // creates the bar and its page.
  rig.platform->webViews.configure(rig.main, httpPageLoader(rig.http, rig.main));
  rig.delegate->applicationDidFinishLaunching();
  Panel* bar = rig.delegate->barPanel();
  auto* web = static_cast<HeadlessWebView*>(rig.delegate->barWebView());
  ASSERT_TRUE(bar && web);
  // The bar is hidden and its script log emptied, so that being visible and having run the
  // settings script can only be the work of the action below.
  bar->orderOut();
  web->clearEvaluatedScripts();
  rig.hold("tovikSettings");
  EXPECT_TRUE(rig.delegate->barExpanded());
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(bar->isKeyWindow());
  ASSERT_FALSE(web->evaluatedScripts().empty());
  EXPECT_EQ(web->evaluatedScripts().back(), "window.settings?.()");

  // Only the companion's own permissions are asked for; the fresh report reaches its page.
  size_t opened = rig.platform->workspace.openedURLs().size();
  rig.companion.forwarded.clear();
  // An unknown permission and a missing one are both ignored. The page must not be able to have
  // arbitrary system permissions requested through the companion.
  rig.session->handleTovikMessage({{"action", "tovikPermission"}, {"permission", "notifications"}});
  rig.session->handleTovikMessage({{"action", "tovikPermission"}});
  EXPECT_EQ(rig.platform->workspace.openedURLs().size(), opened);
  EXPECT_TRUE(rig.companion.forwarded.empty());
  // Counted before and after, so the check is that this action asks for trust exactly once,
  // whatever was asked during launch.
  int asked = rig.platform->accessibility.trustRequests();
  rig.session->handleTovikMessage({{"action", "tovikPermission"}, {"permission", "accessibility"}});
  EXPECT_EQ(rig.platform->accessibility.trustRequests(), asked + 1);
  ASSERT_GT(rig.platform->workspace.openedURLs().size(), opened);
  EXPECT_THAT(rig.platform->workspace.openedURLs().back(), HasSubstr("Privacy_Accessibility"));
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.pagePayloads("state").empty(); }));
  EXPECT_EQ(rig.pagePayloads("state")[0]["accessibility"], false);
}

// One 1512x982 screen with the given display id, the notes application in front.
ScreenInfo oneScreenWithNotes(SessionRig& rig, DisplayID displayID) {
  ScreenInfo screen;
  screen.displayID = displayID;
  screen.frame = screen.visibleFrame = Rect(0, 0, 1512, 982);
  rig.platform->screens.setScreens({screen});
  rig.platform->workspace.addRunningApplication(RunningApplication{77, "com.example.notes", "Notes"});
  return screen;
}

// A closed stroke around (x, 300).
std::vector<Point> circleAround(double x) {
  std::vector<Point> stroke;
  for (int i = 0; i < 40; ++i) {
    // Forty points, nine degrees apart, on an ellipse 160 wide and 120 high. For x = 400 it starts
    // at (480, 300) and point 10 lies at (400, 360); the last point stops one step short of the
    // first.
    double a = 2 * M_PI * i / 40;
    stroke.push_back(Point{x + 80 * std::cos(a), 300 + 60 * std::sin(a)});
  }
  return stroke;
}

// Each circle goes with its own hold only. Hold 1's capture outlives the wait, so question 1
// goes without it; hold 2 circles elsewhere; then both captures complete, hold 1's first.
// Hold 1's region is never sent, and the page is told what was.
TEST(TovikSession, ALateCircleIsNeverSharedWithTheNextQuestion) {
  SessionRig rig;
  const ScreenInfo screen = oneScreenWithNotes(rig, 5);
  rig.backend.setReply("/api/tovik/status", json(200, {{"ai", true}}));
  // The two circles span 320 to 480 and 920 to 1080 across, so they do not overlap and their
  // summaries tell them apart.
  const std::vector<Point> first = circleAround(400), second = circleAround(1000);
  // Presses, speaks and releases, leaving the engine waiting for the circled region. A failed
  // ASSERT in here leaves only the lambda and the test goes on, so the first failure reported is
  // the one to look at.
  auto holdAndSpeak = [&](const std::vector<Point>& stroke) {
    rig.companion.stroke = stroke;
    rig.companion.holding = true;
    rig.hold("tovikHoldStart");
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady() && rig.voice->isCapturing(); }));
    rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 48'000));
    rig.main.runUntilIdle();
    rig.companion.holding = false;
    rig.hold("tovikHoldEnd");
    ASSERT_TRUE(rig.voice->awaitingContext());
  };
  auto commits = [&] {
    auto types = rig.service.eventTypes();
    return std::count(types.begin(), types.end(), "input_audio_buffer.commit");
  };

  rig.platform->screenCapture.setHoldAnswers(true);
  holdAndSpeak(first);
  // Moves the clock 2.5 seconds on, past the time the engine waits for a region. It then commits
  // the words alone, which the first commit confirms.
  rig.main.advance(2.5);
  EXPECT_FALSE(rig.voice->awaitingContext());
  ASSERT_TRUE(rig.pumpUntil([&] { return commits() == 1; }));
  holdAndSpeak(second);
  // Switched off before the release, so that answers go through from here on. Hold 2's capture had
  // already been requested while answers were held, and so both complete together.
  rig.platform->screenCapture.setHoldAnswers(false);
  rig.platform->screenCapture.releaseHeld();
  ASSERT_TRUE(rig.pumpUntil([&] { return commits() == 2; }));

  // The regions sent, by the circled-region sentence of their summary.
  std::vector<std::string> regions;
  size_t regionAt = 0, secondCommitAt = 0;
  auto events = rig.service.events();
  for (size_t i = 0; i < events.size(); ++i) {
    // Overwritten at each commit, so after the loop it holds the position of the last one, which
    // is question 2's.
    if (jsonString(events[i], "type") == "input_audio_buffer.commit") secondCommitAt = i;
    const Json* item = jsonObject(events[i], "item");
    const Json* content = item ? jsonArray(*item, "content") : nullptr;
    // A region travels as a message of two parts with the summary text first; anything with
    // another number of parts is some other message and is skipped.
    if (!content || content->size() != 2) continue;
    regionAt = i;
    regions.push_back(jsonString((*content)[0], "text").value_or(""));
  }
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_THAT(regions[0], HasSubstr(TovikScreen::markSummary(second, screen.frame)));
  // The region has to arrive before the commit of its own question, or the model would answer the
  // words without having seen it.
  EXPECT_LT(regionAt, secondCommitAt);

  std::vector<std::string> notes;
  // Context messages with an empty detail only clear the page's display and say nothing about a
  // circle, so they are left out.
  for (const auto& p : rig.pagePayloads("context"))
    if (!p.value("detail", "").empty()) notes.push_back(p.value("detail", ""));
  EXPECT_THAT(notes, ElementsAre("The circled region arrived too late and was not shared. Only your words were sent.",
                                 "Shared with this question only."));
}

TEST(TovikSession, CircledRegionThatMissesTheWaitIsReportedAsNotShared) {
  SessionRig rig;
  const ScreenInfo screen = oneScreenWithNotes(rig, 5);
  rig.backend.setReply("/api/tovik/status", json(200, {{"ai", true}}));
  rig.companion.stroke = circleAround(400);
  // Stops just short of sending tovikHoldEnd, unlike the helper in the test above, so that a
  // caller can still hold back captures or take counts before the release.
  auto holdAndSpeak = [&] {
    rig.companion.holding = true;
    rig.hold("tovikHoldStart");
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady() && rig.voice->isCapturing(); }));
    rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 48'000));
    rig.main.runUntilIdle();
    rig.companion.holding = false;
  };
  // Gives a null value when no such message was pushed, which lets the same helper serve as the
  // condition to wait for.
  auto context = [&](const std::string& detail) {
    for (const auto& p : rig.pagePayloads("context"))
      if (p.value("detail", "") == detail) return p;
    return Json();
  };

  // In time: the image goes with this question.
  holdAndSpeak();
  rig.hold("tovikHoldEnd");
  ASSERT_TRUE(rig.pumpUntil([&] { return !context("Shared with this question only.").is_null(); }));
  EXPECT_EQ(context("Shared with this question only."), (Json{{"type", "context"},
                                                              {"shared", true},
                                                              {"label", "Circled region"},
                                                              {"detail", "Shared with this question only."}}));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.imagesSent() == 1; }));

  // Too late: the engine has sent the words alone, and the page is told the circle was not.
  holdAndSpeak();
  // Set between speaking and the release, because the release is what requests the capture. The
  // engine is then left waiting for a picture that does not come in time.
  rig.platform->screenCapture.setHoldAnswers(true);
  rig.hold("tovikHoldEnd");
  EXPECT_TRUE(rig.voice->awaitingContext());
  rig.main.advance(2.5);
  EXPECT_FALSE(rig.voice->awaitingContext());
  rig.platform->screenCapture.setHoldAnswers(false);
  rig.platform->screenCapture.releaseHeld();
  const std::string late = "The circled region arrived too late and was not shared. Only your words were sent.";
  ASSERT_TRUE(rig.pumpUntil([&] { return !context(late).is_null(); }));
  EXPECT_EQ(context(late), (Json{{"type", "context"}, {"shared", false}, {"detail", late}}));
  rig.settle();
  // The total is unchanged from the first question, so the late picture was not sent afterwards
  // either.
  EXPECT_EQ(rig.imagesSent(), 1u);

  // Too short to send: there is no turn to share it with, so nothing is captured and the page
  // is told to hold longer, not that the circle came late.
  rig.companion.holding = true;
  rig.hold("tovikHoldStart");
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isCapturing(); }));
  // Far less sound than the 48,000 samples used elsewhere, which makes the recording too short to
  // count as a question.
  rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 2'048));
  rig.main.runUntilIdle();
  rig.companion.holding = false;
  // Both counts are taken before the release, so any capture or context message that it caused
  // would show up as a difference.
  const size_t captures = rig.platform->screenCapture.requests().size();
  const size_t contexts = rig.pagePayloads("context").size();
  rig.hold("tovikHoldEnd");
  rig.settle();
  EXPECT_EQ(rig.platform->screenCapture.requests().size(), captures);
  EXPECT_EQ(rig.pagePayloads("context").size(), contexts);
  auto states = rig.pagePayloads("state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["detail"], "Hold Control + Option a little longer to speak");
  EXPECT_EQ(rig.imagesSent(), 1u);
}

}  // namespace
}  // namespace qv
