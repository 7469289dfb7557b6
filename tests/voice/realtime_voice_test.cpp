// The engine against a scripted connection: session request, outgoing queue, time limits,
// typed questions and the server-event dispatcher, on virtual time.

#include "native/voice/realtime_voice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/realtime_test_service.h"
#include "tests/voice/realtime_voice_rig.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

// Drives the voice engine end to end with no real network or microphone: the backend answers the
// session request, the wire stands in for the realtime connection, and the tests feed audio and
// server events by hand. Each test builds its own ScriptedVoice, brings it to the state it needs
// through connect() or ready(), then checks two records: the JSON events written to the wire and
// the status lines reported to the app. Work posted to the main queue runs only when a test pumps
// it or advances virtual time, so a check placed before that step sees only what the engine did
// synchronously.
struct ScriptedVoice : test::VoiceRig {
  test::ScriptedWire wire;
  ScriptedVoice() {
    // The wire gets the main queue before make() passes its factory to the engine, so a connection
    // opened later already has it.
    wire.main = &main;
    make(wire.factory());
  }
  // Stops at the point where the engine has asked for a connection but the server has said
  // nothing, so the session is active and not yet ready. With hold set, the session is opened by a
  // key press instead of start(). The helper returns void because ASSERT_TRUE leaves the enclosing
  // function with a plain return.
  void connect(bool hold = false) {
    if (hold)
      voice->beginHold(port(), "tok", std::nullopt, std::nullopt);
    else
      voice->start(port(), "tok", std::nullopt);
    // Waiting for inactivity as well lets a session that failed early end the wait here; the next
    // assertion then reports it.
    ASSERT_TRUE(pumpUntil([&] { return !wire.requests.empty() || !voice->active(); }));
    ASSERT_TRUE(voice->active());
  }
  void ready(bool hold = false) {
    connect(hold);
    // session.created is what turns a connected session into a ready one. It takes effect only
    // once the main queue has run.
    wire.serverSends({{"type", "session.created"}});
    main.runUntilIdle();
    ASSERT_TRUE(voice->isReady());
  }
};

// Covers both halves of the session exchange: what the engine posts to the backend, and how the
// reply becomes either a connection or one error line. An error text in the reply wins even with
// status 200 and a value beside it. A missing model, a body that is not JSON or an error that is
// not a string gives the fallback sentence.
TEST(RealtimeVoice, SessionRequestRepliesAndTheConnectionTheyOpen) {
  const std::string fallback = "error Could not connect live voice. Check your connection and AI settings.";
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // the error line, or the URL connected to
  } cases[] = {
      {500, R"({"error":"Voice is not set up."})", "error Voice is not set up."},
      {200, R"({"error":"Quota reached.","value":"k"})", "error Quota reached."},
      {200, R"({"value":"k"})", fallback},
      {200, "not json", fallback},
      {401, R"({"error":5})", fallback},
      {200, R"({"value":"ek_1","model":"gpt-realtime"})", "wss://127.0.0.1:9/v1/realtime?model=gpt-realtime"},
      {200, R"({"value":"ek_1","model":"a b/c?d&e"})", "wss://127.0.0.1:9/v1/realtime?model=a%20b%2Fc%3Fd%26e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedVoice rig;
    test::HttpReply reply;
    reply.status = c.status;
    reply.body = c.body;
    rig.backend.setReply("/api/voice/session", reply);
    rig.voice->start(rig.port(), "tok-1", std::nullopt);
    // The connecting line is already there before the queue is pumped, so start() reports it
    // synchronously.
    EXPECT_THAT(rig.lines(), ElementsAre("connecting Connecting live voice…"));
    // The connecting line is event one, so a second event means the attempt failed. Either result
    // ends the wait.
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.wire.requests.empty() || rig.events.size() > 1; }));
    if (c.outcome.starts_with("wss://")) {
      EXPECT_EQ(rig.wire.requests[0].url, c.outcome);
      // The value from the reply, not the app's own token, authorizes the realtime connection; the
      // app's token goes only to the backend, in X-QV-Token.
      EXPECT_EQ(rig.wire.requests[0].authorization, "Bearer ek_1");
      EXPECT_TRUE(rig.voice->active());
    } else {
      EXPECT_EQ(rig.lines().back(), c.outcome);
      EXPECT_TRUE(rig.allInactive());
    }
    auto sent = rig.backend.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/voice/session");
    EXPECT_EQ(sent.header("X-QV-Token"), "tok-1");
    EXPECT_EQ(parseJson(sent.body), (Json{{"assistant", "quorvel"}}));
  }

  // The agent goes along only for the companion assistant, up to 128 characters.
  struct Agent {
    std::string assistant;
    std::string id;
    bool sent;
  } agents[] = {{"tovik", std::string(128, 'a'), true},
                {"tovik", std::string(129, 'a'), false},
                {"tovik", "", false},
                {"quorvel", "agent-1", false}};
  // An id that does not qualify is left out rather than shortened or refused: with 129 characters
  // the request still goes out, with the assistant alone, and the connection still opens.
  for (const auto& a : agents) {
    ScriptedVoice rig;
    rig.voice->start(rig.port(), "tok", std::nullopt, a.assistant, false, false, a.id);
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.wire.requests.empty(); }));
    Json expected{{"assistant", a.assistant}};
    if (a.sent) expected["agent_id"] = a.id;
    EXPECT_EQ(parseJson(rig.backend.requests().at(0).body), expected) << a.assistant << " " << a.id.size();
  }
}

// Two ways a start must come to nothing: microphone access is denied, or the session is stopped
// while its request is still unanswered.
TEST(RealtimeVoice, DeniedMicrophoneAndRepliesForAStoppedSession) {
  ScriptedVoice denied;
  denied.permissions.microphone = AuthorizationStatus::denied;
  denied.voice->start(denied.port(), "tok", std::nullopt);
  denied.main.runUntilIdle();
  EXPECT_THAT(denied.lines(), ElementsAre("connecting Connecting live voice…",
                                          "error Allow microphone access in System Settings to use live voice."));
  EXPECT_TRUE(denied.allInactive());
  // Permission is settled before the backend is asked, so a denied microphone does not use up a
  // session request.
  EXPECT_TRUE(denied.backend.requests().empty());

  ScriptedVoice stopped;
  test::HttpReply key;
  key.body = R"({"value":"k","model":"m"})";
  // The reply is a valid key held back until release(), so only the stop can explain why no
  // connection is opened.
  stopped.backend.setReply("/api/voice/session", test::HttpReply::heldBack(key));
  stopped.voice->start(stopped.port(), "tok", std::nullopt);
  stopped.main.runUntilIdle();
  // Waiting for the held reply makes sure the request really is in flight when stop() is called.
  ASSERT_TRUE(stopped.pumpUntil([&] { return stopped.backend.heldReplies() == 1; }));
  stopped.voice->stop(false);
  stopped.backend.release();
  // The reply is read (or the request abandoned), and a later exchange on the client's one
  // network thread completes after whatever it posted.
  ASSERT_TRUE(stopped.backend.waitUntilRepliesTaken(10));
  bool behind = false;
  HttpRequest probe;
  probe.url = stopped.backend.url("/after");
  auto probing = stopped.http.send(std::move(probe), stopped.main, [&](HttpResult) { behind = true; });
  ASSERT_TRUE(stopped.pumpUntil([&] { return behind; }));
  EXPECT_TRUE(stopped.wire.requests.empty());
  // stop(false) adds no "ended" line, and the late key adds neither a line nor a connection.
  EXPECT_THAT(stopped.lines(), ElementsAre("connecting Connecting live voice…"));
}

// The engine hands the wire one message and waits for onWritten before the next. Calls made
// meanwhile succeed and join a queue, which has an upper limit.
TEST(RealtimeVoice, OutgoingQueueWritesOneAtATimeAndEndsWhenTheBacklogIsTooLarge) {
  ScriptedVoice rig;
  rig.ready();
  // From here the wire records a write but does not complete it. The test calls onWritten itself
  // and so decides when the next message may go.
  rig.wire.completeWrites = false;
  size_t before = rig.wire.written.size();
  EXPECT_TRUE(rig.voice->invalidateScreenContext());
  EXPECT_TRUE(rig.voice->updateInstructions("Be brief."));
  EXPECT_TRUE(rig.voice->invalidateScreenContext());
  EXPECT_EQ(rig.wire.written.size(), before + 1);
  rig.wire.events.onWritten();
  EXPECT_EQ(rig.wire.written.size(), before + 2);
  rig.wire.events.onWritten();
  ASSERT_EQ(rig.wire.written.size(), before + 3);
  // The last three types match the order of the calls: context, instructions, context. The two
  // context messages are not merged, and the update does not overtake the first.
  auto types = rig.wire.writtenTypes();
  EXPECT_THAT(std::vector(types.end() - 3, types.end()),
              ElementsAre("conversation.item.create", "session.update", "conversation.item.create"));

  // The microphone keeps sending while nothing is written: about 21 s of audio is the cap.
  auto second = test::sineFloat(440, 0.3, 48'000);
  for (int i = 0; i < 30 && rig.voice->active(); ++i) {
    rig.audio.feedMicrophone(second);
    rig.main.runUntilIdle();
  }
  EXPECT_EQ(rig.lines().back(), "error Voice connection is too slow. Try again.");
  EXPECT_TRUE(rig.allInactive());
  // Exactly one close is sent, with WebSocket code 1001, although audio was still queued.
  EXPECT_THAT(rig.wire.closes, ElementsAre(1001));
  size_t written = rig.wire.written.size();
  rig.wire.events.onWritten();  // late completion of the old session
  rig.audio.feedMicrophone(second);
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.wire.written.size(), written);
  EXPECT_EQ(rig.lines().back(), "error Voice connection is too slow. Try again.");
}

// A write failure ends the session inside the callback: the error line is checked before the queue
// is pumped. What was waiting behind the failed write is dropped.
TEST(RealtimeVoice, AFailedWriteStopsTheSessionAtOnce) {
  ScriptedVoice rig;
  rig.ready();
  rig.wire.completeWrites = false;
  size_t before = rig.wire.written.size();
  EXPECT_TRUE(rig.voice->invalidateScreenContext());
  EXPECT_TRUE(rig.voice->updateInstructions("Be brief."));
  size_t events = rig.events.size();
  rig.wire.events.onWriteFailed("write: broken pipe");
  EXPECT_THAT(rig.lines(events), ElementsAre("error Voice connection lost."));
  EXPECT_TRUE(rig.allInactive());
  // Once the session has ended the call is refused instead of being queued for a later one.
  EXPECT_FALSE(rig.voice->invalidateScreenContext());
  // A connection may still report a completion and its own end after the failure. Neither may
  // write the queued update or add a second error line.
  rig.wire.events.onWritten();
  rig.wire.events.onEnded("connection lost");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.wire.written.size(), before + 1);
  EXPECT_EQ(rig.events.size(), events + 1);
}

// Both limits are approached to just below and then reached exactly, so a shift in either one
// shows up.
TEST(RealtimeVoice, ConnectionTimeoutAndSessionLimitOnVirtualTime) {
  ScriptedVoice late;
  late.connect();
  // 19.9 s and then 0.1 s make the 20 s allowed for the session to become ready.
  late.main.advance(19.9);
  EXPECT_TRUE(late.voice->active());
  late.main.advance(0.1);
  EXPECT_EQ(late.lines().back(), "error Live voice connection timed out.");
  EXPECT_TRUE(late.allInactive());

  ScriptedVoice justInTime;
  justInTime.connect();
  justInTime.main.advance(19);
  justInTime.wire.serverSends({{"type", "session.created"}});
  // 19 + 1,780 = 1,799 s, one second short of 30 minutes. The limit therefore counts from the
  // start of the session, not from session.created. Passing the 20 s mark also shows that becoming
  // ready cancels the connection timeout.
  justInTime.main.advance(1'780);
  EXPECT_TRUE(justInTime.voice->isReady());
  size_t events = justInTime.events.size();
  justInTime.main.advance(1);
  // The ordinary end is reported first and the reason second, so the explanation is the line that
  // stays last.
  EXPECT_THAT(justInTime.lines(events),
              ElementsAre("ended Voice ended", "ended Voice session reached 30 minutes. Start again when ready."));
  EXPECT_TRUE(justInTime.allInactive());
}

// Only one typed question can wait for the session: a newer one replaces it, and both calls return
// true.
TEST(RealtimeVoice, TypedQuestionsWaitingForTheSessionAreSentWhenItIsReady) {
  ScriptedVoice rig;
  // Text that is blank after trimming and text of 10,001 characters are refused before anything
  // starts, so not even a connecting line appears.
  EXPECT_FALSE(rig.voice->startText(" \n ", rig.port(), "tok", std::nullopt));
  EXPECT_FALSE(rig.voice->startText(std::string(10'001, 'x'), rig.port(), "tok", std::nullopt));
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.voice->startText("  first ", rig.port(), "tok", std::nullopt));
  EXPECT_TRUE(rig.voice->startText("second\n", rig.port(), "tok", std::nullopt));
  EXPECT_THAT(rig.lines(), ElementsAre("connecting Connecting to answer…", "connecting Connecting to answer…"));
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.wire.requests.empty(); }));
  // A session opened by typing asks for the "tovik" assistant without the caller naming it.
  EXPECT_EQ(parseJson(rig.backend.requests().at(0).body), (Json{{"assistant", "tovik"}}));
  size_t events = rig.events.size();
  rig.wire.serverSends({{"type", "session.created"}});
  rig.main.runUntilIdle();
  // One item and one response.create go out for two accepted questions: "first" was replaced by
  // "second". The item follows two buffer clears, hence index 2 below.
  EXPECT_THAT(rig.wire.writtenTypes(), ElementsAre("input_audio_buffer.clear", "input_audio_buffer.clear",
                                                   "conversation.item.create", "response.create"));
  Json item = rig.wire.writtenEvents()[2]["item"];
  EXPECT_EQ(item["content"], Json::parse(R"([{"type":"input_text","text":"second"}])"));
  std::string id = item["id"];
  EXPECT_TRUE(test::hasTokenForm(id, "qv_text_")) << id;
  auto after = rig.lines(events);
  ASSERT_GE(after.size(), 2u);
  // The transcript line carries the same generated id as the item sent to the service, and the
  // text is the trimmed one.
  EXPECT_EQ(after[after.size() - 2],
            dumpJson(Json{{"status", "transcript"}, {"role", "user"}, {"text", "second"}, {"item_id", id}}));
  EXPECT_EQ(after.back(), "thinking Thinking");

  // A spoken turn and a typed question never both wait for the session: a question typed
  // behind a released recording is not taken, and a press replaces a queued question. Either
  // way the recording is the turn answered once the session is ready.
  for (bool typedFirst : {false, true}) {
    SCOPED_TRACE(typedFirst ? "typed, then spoken" : "spoken, then typed");
    ScriptedVoice held;
    if (typedFirst) {
      ASSERT_TRUE(held.voice->startText("typed first", held.port(), "tok", std::nullopt));
    }
    held.voice->beginHold(held.port(), "tok", std::nullopt, std::nullopt);
    held.main.runUntilIdle();
    // 24,000 samples are half a second, about 24,000 bytes once converted, well above the 4,800 a
    // turn needs. A shorter recording would be discarded and prove nothing here.
    held.audio.feedMicrophone(test::sineFloat(300, 0.3, 24'000));
    held.voice->endHold();
    EXPECT_EQ(held.lines().back(), "connecting Microphone off · connecting to answer…");
    if (!typedFirst) {
      EXPECT_FALSE(held.voice->startText("typed instead", held.port(), "tok", std::nullopt));
    }
    // Checked again after the refusal: the rejected question must not change the status line.
    EXPECT_EQ(held.lines().back(), "connecting Microphone off · connecting to answer…");
    ASSERT_TRUE(held.pumpUntil([&] { return !held.wire.requests.empty(); }));
    held.wire.serverSends({{"type", "session.created"}});
    held.main.runUntilIdle();
    auto types = held.wire.writtenTypes();
    ASSERT_FALSE(types.empty());
    // The commit hands over the recorded audio as the turn. With no conversation.item.create
    // beside it, the typed text was dropped and not merely delayed.
    EXPECT_EQ(types.back(), "input_audio_buffer.commit");
    EXPECT_EQ(std::count(types.begin(), types.end(), "conversation.item.create"), 0);
    EXPECT_EQ(held.lines().back(), "thinking Thinking");
  }
}

// response.created names the response in progress, and later events are matched against its id.
// Events for another id, undecodable audio and repeated calls are dropped without ending the
// session.
TEST(RealtimeVoice, ServerEventsCountOnlyForTheResponseInProgress) {
  ScriptedVoice rig;
  rig.ready();
  auto send = [&](const Json& e) {
    rig.wire.serverSends(e);
    rig.main.runUntilIdle();
  };
  auto delta = [](const std::string& response, const std::string& audio) {
    return Json{
        {"type", "response.output_audio.delta"}, {"response_id", response}, {"item_id", "it_1"}, {"delta", audio}};
  };
  auto player = rig.audio.player();
  ASSERT_TRUE(player);
  size_t events = rig.events.size();
  // A second session.created on a ready session is harmless: the lines expected below begin with
  // the one for response.created.
  send({{"type", "session.created"}});
  send({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}});
  // 480 samples of 16 bits are 960 bytes, or 1,280 base64 characters. Cutting one character leaves
  // 1,279, which is not a multiple of four and cannot be decoded.
  std::string audio = base64Encode(test::sinePcm16(440, 0.3, 480));
  send(delta("resp_other", audio));
  send(delta("resp_1", "@@not base64"));
  send(delta("resp_1", audio.substr(1)));
  EXPECT_EQ(player->queuedFrames(), 0u);
  send(delta("resp_1", audio));
  EXPECT_EQ(player->queuedFrames(), 480u);
  // This delta has no item_id, and its line reports an empty one instead of being dropped.
  send({{"type", "response.output_audio_transcript.delta"}, {"response_id", "resp_1"}, {"delta", "Hel"}});
  send({{"type", "response.output_audio_transcript.done"},
        {"response_id", "resp_1"},
        {"item_id", "it_1"},
        {"transcript", "Hello"}});
  send({{"type", "response.output_audio_transcript.done"}, {"response_id", "resp_other"}, {"transcript", "No"}});
  auto call = [](const std::string& id, const std::string& name, const std::string& arguments) {
    return Json{{"type", "response.function_call_arguments.done"},
                {"response_id", "resp_1"},
                {"call_id", id},
                {"name", name},
                {"arguments", arguments}};
  };
  send(call("call_1", "point_to_ui", R"({"target":"Save"})"));
  // The same call_id again, and then an empty one: neither produces a line, so one request by the
  // model cannot act twice.
  send(call("call_1", "point_to_ui", R"({"target":"Save"})"));
  send(call("", "point_to_ui", R"({"target":"Save"})"));
  size_t written = rig.wire.written.size();
  // An unknown tool name is not passed to the app. The service gets a refusal as the call's
  // output, so the model is not left waiting for a result.
  send(call("call_2", "format_disk", "{}"));
  EXPECT_THAT(rig.lines(events),
              ElementsAre("thinking Thinking", "speaking Speaking",
                          R"({"delta":"Hel","item_id":"","role":"assistant","status":"transcript"})",
                          R"({"final":true,"item_id":"it_1","role":"assistant","status":"transcript","text":"Hello"})",
                          R"({"callID":"call_1","status":"screen-guide","target":"Save"})"));
  // The refused call is answered at once; its follow-up waits for the running response.
  ASSERT_EQ(rig.wire.written.size(), written + 1);
  EXPECT_EQ(rig.wire.writtenEvents().back(),
            Json::parse(R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"call_2",
            "output":"{\"ok\":false,\"error\":\"This tool request was unsupported or invalid. No action was taken.\"}"}})"));
  // The call passed to the app stays open until resolveTool() or a cancellation closes it.
  EXPECT_TRUE(rig.voice->pendingAnalysis("call_1"));

  // Interrupting cancels the open call and the response; the service's answer to our own
  // late cancel is ignored, the same code for someone else's event is not.
  events = rig.events.size();
  rig.voice->interrupt();
  rig.main.runUntilIdle();
  EXPECT_FALSE(rig.voice->resolveTool("call_1", "{}"));
  auto sent = rig.wire.writtenEvents();
  // Four messages since the mark: the refusal at index written, then the output that closes
  // call_1, the cancel and the truncation. The loop below starts at written + 1 to skip the
  // refusal.
  ASSERT_EQ(sent.size(), written + 4);
  std::vector<std::string> tail;
  for (size_t i = written + 1; i < sent.size(); ++i) tail.push_back(sent[i]["type"]);
  EXPECT_THAT(tail, ElementsAre("conversation.item.create", "response.cancel", "conversation.item.truncate"));
  std::string cancelID = sent[written + 2]["event_id"];
  EXPECT_EQ(sent[written + 2]["response_id"], "resp_1");
  EXPECT_TRUE(test::hasTokenForm(cancelID, "qv_cancel_")) << cancelID;
  EXPECT_THAT(rig.lines(events),
              ElementsAre(R"({"callIDs":["call_1"],"status":"analysis-cancelled"})", "listening Listening"));
  // The event_id ties this error to the engine's own cancel. The response may have finished before
  // the cancel arrived, so this one must not end the session.
  send({{"type", "error"}, {"error", {{"event_id", cancelID}, {"code", "response_cancel_not_active"}}}});
  EXPECT_TRUE(rig.voice->isReady());
  send(
      {{"type", "error"},
       {"error", {{"event_id", "evt_x"}, {"code", "response_cancel_not_active"}, {"message", std::string(600, 'm')}}}});
  // A message from the service is cut to 500 characters before it is shown: 600 come in, 500
  // remain.
  EXPECT_EQ(rig.lines().back(), "error " + std::string(500, 'm'));
  EXPECT_TRUE(rig.allInactive());
}

// A tool result counts as delivered once it is queued behind what is still being written.
// No call is open while the keys are held: the press cancels it, and a later result is refused.
TEST(RealtimeVoice, ToolResultsAreQueuedInOrderAndRefusedOnceAPressCancelledThem) {
  ScriptedVoice rig;
  rig.ready(true);
  rig.audio.feedMicrophone(test::sineFloat(300, 0.3, 2'048));
  rig.main.runUntilIdle();
  rig.voice->endHold();  // too short: the keys are up, nothing to send
  ASSERT_TRUE(rig.voice->submitText("Look it up."));
  auto call = [&](const std::string& id) {
    rig.wire.serverSends({{"type", "response.function_call_arguments.done"},
                          {"response_id", "r1"},
                          {"call_id", id},
                          {"name", "delegate_analysis"},
                          {"arguments", R"({"question":"q","verify":false})"}});
  };
  rig.wire.serverSends({{"type", "response.created"}, {"response", {{"id", "r1"}}}});
  call("c1");
  call("c2");
  rig.main.runUntilIdle();
  ASSERT_TRUE(rig.voice->pendingAnalysis("c1"));

  // Holding back completion keeps the context message in flight, so the result that follows has to
  // queue.
  rig.wire.completeWrites = false;
  EXPECT_TRUE(rig.voice->invalidateScreenContext());
  const size_t written = rig.wire.written.size();
  EXPECT_TRUE(rig.voice->resolveTool("c1", R"({"ok":true})"));
  EXPECT_EQ(rig.wire.written.size(), written) << "queued behind the write in flight";
  rig.wire.events.onWritten();
  ASSERT_EQ(rig.wire.written.size(), written + 1);
  EXPECT_EQ(rig.wire.writtenEvents().back()["item"]["call_id"], "c1");
  // Completion is switched back on before onWritten, so that whatever is still queued can drain
  // before the next step.
  rig.wire.completeWrites = true;
  rig.wire.events.onWritten();
  rig.main.runUntilIdle();

  size_t events = rig.events.size();
  rig.voice->beginHold(rig.port(), "tok", std::nullopt, std::nullopt);
  EXPECT_TRUE(rig.voice->holdActive());
  // c1 is missing from the list because its result was already accepted; only calls still open are
  // cancelled.
  EXPECT_EQ(rig.lines(events).at(0), R"({"callIDs":["c2"],"status":"analysis-cancelled"})");
  EXPECT_FALSE(rig.voice->resolveTool("c2", R"({"ok":true})"));
  auto sent = rig.wire.writtenEvents();
  // Items without a call_id read as an empty string and do not match. A count of two would mean
  // the refused result had been sent as well.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const Json& e) { return e.contains("item") && e["item"].value("call_id", "") == "c2"; }),
            1)
      << "only the cancelled result";
}

// The app must learn which calls are void before it hears that the session is over, so the order
// of the two lines matters. The order of the ids within the list does not.
TEST(RealtimeVoice, StopReportsOpenToolCallsBeforeItEnds) {
  ScriptedVoice rig;
  rig.ready();
  rig.wire.serverSends({{"type", "response.created"}, {"response", {{"id", "r"}}}});
  for (const char* id : {"a", "b"})
    rig.wire.serverSends({{"type", "response.function_call_arguments.done"},
                          {"response_id", "r"},
                          {"call_id", id},
                          {"name", "point_to_ui"},
                          {"arguments", R"({"target":"x"})"}});
  rig.main.runUntilIdle();
  size_t events = rig.events.size();
  rig.voice->stop();
  auto after = rig.lines(events);
  ASSERT_EQ(after.size(), 2u);
  auto cancelled = *parseJson(after[0]);
  EXPECT_EQ(cancelled["status"], "analysis-cancelled");
  EXPECT_THAT(cancelled["callIDs"].get<std::vector<std::string>>(), ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_EQ(after[1], "ended Voice ended");
  // Stopping a session that has already ended leaves the same last line.
  rig.voice->stop();
  EXPECT_EQ(rig.lines().back(), "ended Voice ended");
}

// Held while the session connects, the recording outgrows the capture buffer's 1,000,000
// bytes in its 21st second: the session ends with the sentence for a full buffer.
TEST(RealtimeVoice, AHoldThatOutgrowsTheCaptureBufferEndsTheSession) {
  ScriptedVoice rig;
  rig.connect(true);
  const auto second = test::sineFloat(300, 0.3, 48'000);
  int seconds = 0;
  while (rig.voice->active() && seconds < 25) {
    rig.audio.feedMicrophone(second);
    rig.main.runUntilIdle();
    ++seconds;
  }
  // Each fed second becomes about 48,000 bytes: 20 make 960,000, which still fits, and the 21st
  // makes 1,008,000.
  EXPECT_EQ(seconds, 21);
  EXPECT_EQ(rig.lines().back(), "error Voice connection is too slow. Microphone stopped; hold again to retry.");
  EXPECT_TRUE(rig.allInactive());
  // The session never became ready, so the recording stayed in the capture buffer and none of it
  // reached the wire.
  EXPECT_TRUE(rig.wire.written.empty());
}

// Two ways a hold ends without a turn: released too soon, which keeps the session ready for
// another try, or held for two minutes, which ends it.
TEST(RealtimeVoice, HoldReleasesTooShortAndTheTwoMinuteLimit) {
  ScriptedVoice rig;
  rig.ready(true);
  EXPECT_EQ(rig.lines().back(), "listening Listening · release the keys to send");
  // 2,048 frames at 48 kHz make about 2,048 bytes: not the 4,800 a turn needs.
  rig.audio.feedMicrophone(test::sineFloat(300, 0.3, 2'048));
  rig.main.runUntilIdle();
  rig.voice->endHold();
  // The short recording is cleared at the service too, so it cannot become part of the next turn.
  EXPECT_EQ(rig.wire.writtenTypes().back(), "input_audio_buffer.clear");
  EXPECT_EQ(rig.lines().back(), "ready Hold Control + Option a little longer to speak");
  rig.voice->endHold();  // not held: nothing
  EXPECT_EQ(rig.lines().back(), "ready Hold Control + Option a little longer to speak");

  rig.voice->talkKeys = "Fn";
  rig.voice->beginHold(rig.port(), "tok", std::nullopt, std::nullopt);
  EXPECT_TRUE(rig.voice->holdActive());
  // 119.9 s and then 0.1 s reach the 120 s allowed for one hold. The session's own 30 minutes are
  // far off, so the hold limit alone ends it.
  rig.main.advance(119.9);
  EXPECT_TRUE(rig.voice->isReady());
  rig.main.advance(0.1);
  EXPECT_EQ(rig.lines().back(), "ended Microphone stopped after two minutes. Release the keys, then hold again.");
  EXPECT_TRUE(rig.allInactive());
}

}  // namespace
}  // namespace qv
