// The engine against the loopback realtime service over TLS: a whole hold-to-talk
// conversation, the audio on the wire, and the service's faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "native/net/tls_options.h"
#include "native/net/websocket_client.h"
#include "native/voice/realtime_voice.h"
#include "native/voice/voice_audio_converter.h"
#include "tests/support/manual_executor.h"
#include "tests/support/realtime_test_service.h"
#include "tests/support/test_tls.h"
#include "tests/voice/realtime_voice_rig.h"

namespace qv {
namespace {

using test::RealtimeTestService;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;

struct ServiceVoice : test::VoiceRig {
  test::TestCa ca;
  RealtimeTestService service{ca.issueLoopback()};
  ServiceVoice() { make(webSocketRealtime(main, TlsOptions{ca.certPem()}), service.host()); }

  // Lets the service send what it has scheduled, then runs every frame of it: the client
  // posts each frame to the main queue before it reads the ping that follows them.
  void settle() {
    ASSERT_TRUE(pumpUntil([&] { return service.sentAll(); }, 30));
    ASSERT_TRUE(service.server().pingAll(30));
    main.runUntilIdle();
  }
  // Whether an event carried this text, as a transcript or an answer.
  bool said(const std::string& text) const {
    return std::any_of(events.begin(), events.end(), [&](const Json& e) { return e.value("text", "") == text; });
  }
  bool sawLine(const std::string& line) {
    return pumpUntil([&] { return sawStatus(line); });
  }
  // Event lines with the service's item ids blanked, which vary from run to run.
  std::vector<std::string> normalised(size_t from = 0) const {
    std::vector<std::string> out;
    const std::string key = R"("item_id":")";
    for (auto line : lines(from)) {
      if (auto at = line.find(key); at != std::string::npos) {
        at += key.size();
        line.replace(at, line.find('"', at) - at, "…");
      }
      out.push_back(line);
    }
    return out;
  }
};

std::vector<double> samplesOf(const Bytes& pcm) {
  auto floats = pcm16ToFloat(pcm);
  return {floats->begin(), floats->end()};
}

// Amplitude of the `frequency` component over whole cycles, and the frequency counted by
// upward zero crossings; the filter's start-up is left out.
struct Tone {
  double amplitude;
  double frequency;
};
Tone measure(const std::vector<double>& x, double frequency, double rate = 24'000) {
  const size_t skip = 1'200, n = (x.size() - 2 * skip) / 24 * 24;
  std::complex<double> sum = 0;
  size_t crossings = 0;
  for (size_t i = 0; i < n; ++i) {
    double v = x[skip + i];
    sum += v * std::polar(1.0, -2 * M_PI * frequency * static_cast<double>(i) / rate);
    if (i > 0 && x[skip + i - 1] < 0 && v >= 0) ++crossings;
  }
  return {2 * std::abs(sum) / static_cast<double>(n), static_cast<double>(crossings) * rate / static_cast<double>(n)};
}

void expectSine(const Bytes& pcm, double frequency, double amplitude) {
  ASSERT_GT(pcm.size(), 2u * 6'000);
  Tone t = measure(samplesOf(pcm), frequency);
  EXPECT_NEAR(t.frequency, frequency, frequency * 0.01);
  EXPECT_LT(std::abs(20 * std::log10(t.amplitude / amplitude)), 1.0) << t.amplitude;
}

TEST(RealtimeVoiceService, HoldToTalkConversationWithInterruptionAndToolCall) {
  ServiceVoice rig;
  RealtimeTestService& service = rig.service;
  RealtimeTestService::Answer spoken;
  spoken.audio = test::sinePcm16(440, 0.5, 12'000);  // 500 ms in five deltas
  spoken.transcript = "Hi!";
  service.queueAnswer(spoken);
  RealtimeTestService::Answer tool;
  tool.toolCall = {"call_7", "delegate_analysis", R"({"question":"What is on my screen?","verify":false})"};
  service.queueAnswer(tool);
  RealtimeTestService::Answer followUp;
  followUp.audio = test::sinePcm16(440, 0.5, 2'400);
  followUp.transcript = "It is a text editor.";
  service.queueAnswer(followUp);

  rig.voice->beginHold(rig.port(), "tok", std::nullopt, "agent-7");
  EXPECT_TRUE(rig.events.at(0)["holdActive"]);
  EXPECT_FALSE(rig.events.at(0)["capturing"]);
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
  EXPECT_EQ(parseJson(rig.backend.requests().at(0).body), (Json{{"assistant", "tovik"}, {"agent_id", "agent-7"}}));
  auto shake = service.server().handshakes().at(0);
  EXPECT_EQ(shake.target, "/v1/realtime?model=gpt-realtime");
  EXPECT_EQ(shake.header("Authorization"), "Bearer ek_test_secret");

  // A second of a 1 kHz tone while the keys are held, streamed as it is captured.
  EXPECT_GT(rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 48'000)), 90u);
  rig.main.runUntilIdle();
  rig.voice->endHold();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.sawStatus("speaking Speaking"); }));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.events.back().contains("final"); }));
  rig.settle();
  ASSERT_EQ(service.committedTurns().size(), 1u);
  expectSine(service.committedTurns()[0], 1'000, 0.5);
  EXPECT_THAT(service.appendSizes(), Each(Le(24'000u)));

  // The user hears 7,200 samples (300 ms), then interrupts.
  auto player = rig.audio.player();
  ASSERT_TRUE(player);
  EXPECT_EQ(player->render(7'200), 7'200u);
  auto heard = player->heard();
  auto expected = *pcm16ToFloat(spoken.audio);
  EXPECT_TRUE(std::equal(heard.begin(), heard.end(), expected.begin()));
  rig.main.runUntilIdle();
  rig.voice->interrupt();
  ASSERT_TRUE(rig.pumpUntil([&] {
    auto t = service.eventTypes();
    return std::find(t.begin(), t.end(), "conversation.item.truncate") != t.end();
  }));
  Json truncate;
  std::string answerItem;
  for (const auto& e : service.events()) {
    if (e["type"] == "conversation.item.truncate") truncate = e;
  }
  EXPECT_EQ(truncate["audio_end_ms"], 300);
  EXPECT_EQ(truncate["content_index"], 0);
  EXPECT_TRUE(std::string(truncate["item_id"]).starts_with("item_out_"));
  EXPECT_EQ(player->queuedFrames(), 0u);

  // A typed question whose answer calls a tool; the owner answers it.
  EXPECT_TRUE(rig.voice->submitText("What is on my screen?"));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->pendingAnalysis("call_7"); }));
  rig.settle();
  EXPECT_TRUE(rig.voice->resolveTool("call_7", R"({"ok":true,"summary":"A text editor."})"));
  EXPECT_FALSE(rig.voice->pendingAnalysis("call_7"));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.events.back().contains("final"); }));
  rig.settle();
  player->render(2'400);
  rig.main.runUntilIdle();
  rig.voice->stop();
  ASSERT_TRUE(service.server().waitForCloses(1, 10));
  EXPECT_THAT(service.server().closeCodes(), ElementsAre(1001));

  const std::string speaking = "speaking Speaking";
  EXPECT_THAT(
      rig.normalised(),
      ElementsAre(
          "connecting Connecting live voice…", "connecting Recording · connecting live voice…",
          "listening Listening · release the keys to send", "thinking Thinking", "thinking Thinking",
          R"({"item_id":"…","role":"user","status":"transcript","text":"hello there"})", "thinking Thinking", speaking,
          speaking, speaking, speaking, speaking,
          R"({"delta":"H","item_id":"…","role":"assistant","status":"transcript"})",
          R"({"delta":"i!","item_id":"…","role":"assistant","status":"transcript"})",
          R"({"final":true,"item_id":"…","role":"assistant","status":"transcript","text":"Hi!"})",
          "ready Hold Control + Option to speak", "ready Hold Control + Option to speak",
          R"({"item_id":"…","role":"user","status":"transcript","text":"What is on my screen?"})", "thinking Thinking",
          "thinking Thinking",
          R"({"callID":"call_7","detail":"Taking a closer look…","question":"What is on my screen?","status":"analysis","verify":false})",
          "thinking Thinking", "thinking Thinking", speaking,
          R"({"delta":"It is a te","item_id":"…","role":"assistant","status":"transcript"})",
          R"({"delta":"xt editor.","item_id":"…","role":"assistant","status":"transcript"})",
          R"({"final":true,"item_id":"…","role":"assistant","status":"transcript","text":"It is a text editor."})",
          "ready Hold Control + Option to speak", "ended Voice ended"));

  auto types = service.eventTypes();
  types.erase(std::remove(types.begin(), types.end(), "input_audio_buffer.append"), types.end());
  EXPECT_THAT(
      types, ElementsAre("input_audio_buffer.commit", "response.create", "input_audio_buffer.clear",
                         "conversation.item.truncate", "input_audio_buffer.clear", "input_audio_buffer.clear",
                         "conversation.item.create", "response.create", "conversation.item.create", "response.create"));
  EXPECT_EQ(service.events().back()["type"], "response.create");
  EXPECT_THAT(service.violations(), ::testing::IsEmpty());
}

// The client events of one type the service received, in order.
std::vector<Json> received(const RealtimeTestService& service, const std::string& type) {
  std::vector<Json> out;
  for (const auto& e : service.events())
    if (e.is_object() && jsonString(e, "type") == type) out.push_back(e);
  return out;
}

// An answer of `seconds` of audio streamed in 100 ms pieces, `interval` apart; with
// `pauseAfter`, the service pauses after that many pieces until the test resumes it.
RealtimeTestService::Answer longAnswer(double seconds, double interval, std::string transcript, size_t pauseAfter = 0) {
  RealtimeTestService::Answer a;
  a.pauseAfterPieces = pauseAfter;
  a.audio = test::sinePcm16(440, 0.5, static_cast<size_t>(seconds * 24'000));
  a.pieceBytes = 4'800;
  a.pieceInterval = interval;
  a.transcript = std::move(transcript);
  return a;
}

// Cutting off an answer while it is still streaming: the user's interruption and a press
// (barge-in) cancel the response being streamed, and the truncation names what was heard.
TEST(RealtimeVoiceService, CancelAndBargeInWhileAnAnswerStreams) {
  ServiceVoice rig;
  RealtimeTestService& service = rig.service;
  service.queueAnswer(longAnswer(2, 0.05, "Once upon a time.", 2));
  service.queueAnswer(longAnswer(2, 0.05, "And then.", 1));
  service.queueAnswer(longAnswer(0.5, 0.01, "The end."));
  auto player = rig.audio.player();

  // A typed question; its answer is cut off after 200 ms were heard.
  ASSERT_TRUE(rig.voice->startText("Tell me a story.", rig.port(), "tok", std::nullopt));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.sawStatus("speaking Speaking"); }));
  player = rig.audio.player();
  ASSERT_TRUE(player);
  ASSERT_TRUE(rig.pumpUntil([&] { return player->queuedFrames() >= 4'800; }));
  ASSERT_EQ(player->render(4'800), 4'800u);
  rig.main.runUntilIdle();
  ASSERT_TRUE(service.streaming());
  rig.voice->interrupt();
  ASSERT_TRUE(rig.pumpUntil([&] {
    return service.cancelledResponses().size() == 1 && received(service, "conversation.item.truncate").size() == 1;
  }));
  service.resume();
  rig.settle();
  auto cancels = received(service, "response.cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["response_id"], service.cancelledResponses()[0]);
  auto truncations = received(service, "conversation.item.truncate");
  ASSERT_EQ(truncations.size(), 1u);
  EXPECT_EQ(truncations[0]["audio_end_ms"], 200);
  EXPECT_EQ(player->queuedFrames(), 0u) << "nothing of the cancelled answer plays";
  EXPECT_TRUE(rig.voice->isReady());
  EXPECT_EQ(rig.lines().back(), "ready Hold Control + Option to speak");

  // The next answer is cut off by a press after 100 ms; the new turn is answered.
  ASSERT_TRUE(rig.voice->submitText("And then?"));
  ASSERT_TRUE(rig.pumpUntil([&] { return player->queuedFrames() >= 2'400; }));
  ASSERT_EQ(player->render(2'400), 2'400u);
  rig.main.runUntilIdle();
  ASSERT_TRUE(service.streaming());
  rig.voice->beginHold(rig.port(), "tok", std::nullopt, std::nullopt);
  ASSERT_TRUE(rig.pumpUntil([&] { return service.cancelledResponses().size() == 2; }));
  service.resume();
  EXPECT_EQ(player->queuedFrames(), 0u);
  rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 24'000));
  rig.main.runUntilIdle();
  rig.voice->endHold();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.events.back().value("text", "") == "The end."; }));
  truncations = received(service, "conversation.item.truncate");
  ASSERT_EQ(truncations.size(), 2u);
  EXPECT_EQ(truncations[1]["audio_end_ms"], 100);
  EXPECT_EQ(received(service, "response.cancel").size(), 2u);

  // Speech events in a hold session neither cut off nor report anything.
  size_t queued = player->queuedFrames();
  ASSERT_GT(queued, 0u);
  size_t events = rig.events.size();
  service.sendRaw(R"({"type":"input_audio_buffer.speech_started","item_id":"item_x","audio_start_ms":0})");
  service.sendRaw(R"({"type":"input_audio_buffer.speech_stopped","item_id":"item_x","audio_end_ms":90})");
  rig.settle();
  EXPECT_EQ(player->queuedFrames(), queued);
  EXPECT_EQ(received(service, "conversation.item.truncate").size(), 2u);
  EXPECT_EQ(rig.events.size(), events);
  EXPECT_THAT(service.violations(), ::testing::IsEmpty());
}

// A question typed while the previous answer was asked for but not yet announced: that answer
// is cancelled when it arrives, and only then is the new one asked for, so the service never
// finds two responses at once and the old answer never reaches the user.
TEST(RealtimeVoiceService, AQuestionTypedBeforeTheLastAnswerBeganReplacesIt) {
  ServiceVoice rig;
  RealtimeTestService& service = rig.service;
  // The first answer stops after its first piece, so it is still running when its cancel arrives.
  service.queueAnswerTo("First?", longAnswer(2, 0.01, "The first answer.", 1));
  service.queueAnswerTo("Second?", longAnswer(0.2, 0.01, "The second answer."));
  rig.voice->start(rig.port(), "tok", std::nullopt);
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));

  service.pause();
  ASSERT_TRUE(rig.voice->submitText("First?"));
  ASSERT_TRUE(rig.voice->submitText("Second?"));
  ASSERT_TRUE(rig.pumpUntil([&] { return received(service, "conversation.item.create").size() == 2; }));
  EXPECT_EQ(received(service, "response.create").size(), 1u) << "the second waits for the first to be announced";
  service.resume();
  ASSERT_TRUE(rig.pumpUntil(
      [&] { return service.cancelledResponses().size() == 1 && received(service, "response.create").size() == 2; }));
  service.resume();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.said("The second answer."); })) << ::testing::PrintToString(rig.lines());
  rig.settle();

  auto cancels = received(service, "response.cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["response_id"], service.cancelledResponses().at(0));
  EXPECT_EQ(received(service, "response.create").size(), 2u);
  EXPECT_FALSE(rig.said("The first answer."));
  EXPECT_THAT(service.violations(), ::testing::IsEmpty());
}

// The same in a hold session, where the engine cancels whatever the service is making at once
// and asks anew. The cancelled answer is still announced, as a real service does, and the
// engine must not take that announcement for the new answer's and cancel the new one.
TEST(RealtimeVoiceService, AQuestionTypedInAHoldSessionBeforeTheLastAnswerBeganReplacesIt) {
  ServiceVoice rig;
  RealtimeTestService& service = rig.service;
  service.queueAnswerTo("Second?", longAnswer(0.2, 0.01, "The second answer."));
  rig.voice->start(rig.port(), "tok", std::nullopt, "quorvel", false, true);
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
  service.pause();
  ASSERT_TRUE(rig.voice->submitText("First?"));
  ASSERT_TRUE(rig.voice->submitText("Second?"));
  ASSERT_TRUE(rig.pumpUntil([&] { return received(service, "response.create").size() == 2; }));
  service.resume();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.said("The second answer."); })) << ::testing::PrintToString(rig.lines());
  rig.settle();
  // Only the first answer is cancelled: at once, and again by its id once it is announced.
  ASSERT_EQ(service.cancelledResponses().size(), 1u);
  for (const auto& cancel : received(service, "response.cancel"))
    EXPECT_EQ(cancel.value("response_id", service.cancelledResponses()[0]), service.cancelledResponses()[0]);
  EXPECT_THAT(service.violations(), ::testing::IsEmpty());
}

// Server turn detection in a continuous session: speech during an answer makes the service
// cancel it; the engine only truncates what was heard, and the next turn is answered.
TEST(RealtimeVoiceService, SpeechDuringAContinuousAnswerTruncatesIt) {
  ServiceVoice rig;
  RealtimeTestService& service = rig.service;
  service.setDetectsSpeech(true);
  service.setUserTranscript("what time is it");
  service.queueAnswer(longAnswer(2, 0.05, "It is noon.", 1));
  service.queueAnswer(longAnswer(0.2, 0.01, "Yes."));
  rig.voice->start(rig.port(), "tok", std::nullopt);
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
  const auto speech = test::sineFloat(700, 0.5, 24'000);
  const std::vector<float> quiet(9'600, 0.0f);
  rig.audio.feedMicrophone(speech);
  rig.audio.feedMicrophone(quiet);
  rig.main.runUntilIdle();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.sawStatus("speaking Speaking"); }));
  auto player = rig.audio.player();
  ASSERT_TRUE(player);
  ASSERT_TRUE(rig.pumpUntil([&] { return player->queuedFrames() >= 2'400; }));
  ASSERT_EQ(player->render(2'400), 2'400u);
  rig.main.runUntilIdle();
  ASSERT_TRUE(service.streaming());

  rig.audio.feedMicrophone(speech);
  rig.main.runUntilIdle();
  ASSERT_TRUE(rig.pumpUntil([&] { return service.cancelledResponses().size() == 1; }));
  service.resume();
  ASSERT_TRUE(rig.pumpUntil([&] { return !received(service, "conversation.item.truncate").empty(); }));
  EXPECT_EQ(received(service, "conversation.item.truncate")[0]["audio_end_ms"], 100);
  EXPECT_EQ(service.cancelledResponses().size(), 1u);
  rig.audio.feedMicrophone(quiet);
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.events.back().value("text", "") == "Yes."; }));
  EXPECT_TRUE(received(service, "response.cancel").empty()) << "the service cancels on speech itself";
  EXPECT_TRUE(received(service, "response.create").empty()) << "the service answers each turn";
  size_t transcripts = 0;
  for (const auto& e : rig.events)
    if (e.value("role", "") == "user" && e.value("text", "") == "what time is it") ++transcripts;
  EXPECT_EQ(transcripts, 2u);
  EXPECT_THAT(service.violations(), ::testing::IsEmpty());
  rig.voice->stop(false);
}

// The service refuses what it would refuse from any client: each breach is recorded and
// answered with an error event, so an engine that commits one cannot pass unnoticed.
TEST(RealtimeVoiceService, TheServiceRefusesEventsOfTheWrongShapeOrOrder) {
  const std::string piece = base64Encode(test::sinePcm16(300, 0.5, 2'400));  // 4,800 bytes
  const std::string append = R"({"type":"input_audio_buffer.append","audio":")" + piece + R"("})";
  const std::string commit = R"({"type":"input_audio_buffer.commit"})";
  struct Case {
    std::vector<std::string> events;
    std::string violation;  // the start of the one breach recorded, "" for none
  } cases[] = {
      {{append, commit}, ""},
      {{R"({"type":"input_audio_buffer.append","audio":")" + base64Encode(Bytes(24'002, 0)) + R"("})"},
       "input_audio_buffer.append: an append carries 1 to 24,000 bytes"},
      {{R"({"type":"input_audio_buffer.append","audio":"@@"})"}, "input_audio_buffer.append: needs exactly"},
      {{R"({"type":"input_audio_buffer.append","audio":")" + base64Encode(Bytes(4'000, 0)) + R"("})", commit},
       "input_audio_buffer.commit: the buffer holds 4000 bytes"},
      {{append, commit, R"({"type":"response.create"})"},
       "response.create: asked for before the commit was acknowledged"},
      {{R"({"type":"response.create"})", R"({"type":"response.create"})"},
       "response.create: a response is already in progress"},
      {{R"({"type":"response.create","response":{}})"}, "response.create: has no members"},
      {{R"({"type":"conversation.item.create","item":{"type":"function_call_output","call_id":"c9","output":"{}"}})"},
       "conversation.item.create: no open tool call"},
      {{R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}],"id":"mine"}})"},
       "conversation.item.create: only a typed question carries an id"},
      {{R"({"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"https://x/y.gif"}]}})"},
       "conversation.item.create: a message is one text"},
      {{R"({"type":"conversation.item.truncate","item_id":"item_out_1","content_index":0,"audio_end_ms":10})"},
       "conversation.item.truncate: no audio was sent"},
      {{R"({"type":"conversation.item.delete","item_id":"nobody"})"}, "conversation.item.delete: no item"},
      {{R"({"type":"response.cancel"})"}, "response.cancel: needs \"event_id\""},
      {{R"({"type":"session.update","session":{"type":"realtime","instructions":"x","voice":"y"}})"},
       "session.update: a session update carries only"},
      {{R"({"type":"input_audio_buffer.flush"})"}, "input_audio_buffer.flush: not a client event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.violation.empty() ? "well formed" : c.violation);
    RealtimeTestService service;
    // Nothing the service sends can end a response or acknowledge a commit before the test
    // looked: each case sees the order of its own events only.
    service.pause();
    ManualClock clock;
    ManualExecutor main{clock};
    bool open = false;
    WebSocketEvents events;
    events.onOpen = [&] { open = true; };
    WebSocketRequest request;
    request.url = "ws://" + service.host() + "/v1/realtime";
    WebSocketClient client(std::move(request), main, std::move(events));
    ASSERT_TRUE(test::pumpUntil(main, [&] { return open; }, {.realSeconds = 10})) << "no connection";
    for (const auto& e : c.events) client.sendText(e);
    ASSERT_TRUE(test::pumpUntil(main, [&] { return service.events().size() >= c.events.size(); }, {.realSeconds = 10}))
        << "not all events arrived";
    ASSERT_EQ(service.events().size(), c.events.size()) << "more events than were sent";
    auto violations = service.violations();
    if (c.violation.empty()) {
      EXPECT_THAT(violations, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(violations.size(), 1u) << ::testing::PrintToString(violations);
      EXPECT_TRUE(violations[0].starts_with(c.violation)) << violations[0];
    }
  }
}

TEST(RealtimeVoiceService, MicrophoneAudioReachesTheServiceAsA24kHzSineInBoundedPieces) {
  // Hold-to-talk, released before the session is ready: the recording waits, then goes out
  // in pieces of 24,000 bytes and is committed.
  {
    ServiceVoice rig;
    rig.service.setConfirmsSession(false);
    rig.voice->beginHold(rig.port(), "tok", std::nullopt, std::nullopt);
    rig.main.runUntilIdle();
    rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 2 * 48'000));
    rig.main.runUntilIdle();
    rig.voice->endHold();
    EXPECT_EQ(rig.lines().back(), "connecting Microphone off · connecting to answer…");
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.service.server().handshakes().empty(); }));
    ASSERT_TRUE(rig.service.server().waitForAccepted(1, 30));
    rig.service.sendRaw(R"({"type":"session.created"})");
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.service.committedTurns().empty(); }));
    auto sizes = rig.service.appendSizes();
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_THAT(std::vector(sizes.begin(), sizes.end() - 1), Each(24'000u));
    EXPECT_LE(sizes.back(), 24'000u);
    Bytes turn = rig.service.committedTurns()[0];
    // Two seconds, less what the resampler's filter still holds when capture stops.
    EXPECT_LE(turn.size(), 96'000u);
    EXPECT_GE(turn.size(), 96'000u - 2'400);
    expectSine(turn, 1'000, 0.5);
    rig.voice->stop(false);
  }
  // Continuous: every microphone buffer is sent as it is converted.
  {
    ServiceVoice rig;
    rig.voice->start(rig.port(), "tok", std::nullopt);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
    rig.audio.feedMicrophone(test::sineFloat(1'000, 0.5, 48'000));
    rig.main.runUntilIdle();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.service.appendSizes().size() >= 23; }));
    auto sizes = rig.service.appendSizes();
    EXPECT_THAT(sizes, Each(Le(2 * VoiceAudioConverter::capacity(2'048, 48'000))));
    Bytes all;
    for (const auto& e : rig.service.events()) {
      if (e["type"] == "input_audio_buffer.append") {
        auto b = base64Decode(std::string(e["audio"]));
        all.insert(all.end(), b->begin(), b->end());
      }
    }
    expectSine(all, 1'000, 0.5);
    rig.voice->stop(false);
  }
}

TEST(RealtimeVoiceService, ServiceFaultsEndTheSessionWithTheirReport) {
  // Never confirmed: the 20 s limit runs on virtual time.
  {
    ServiceVoice rig;
    rig.service.setConfirmsSession(false);
    rig.voice->start(rig.port(), "tok", std::nullopt);
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.service.server().handshakes().empty(); }));
    ASSERT_TRUE(rig.service.server().waitForAccepted(1, 30));
    rig.settle();  // the client reads the server's half of the handshake
    rig.main.advance(19.9);
    EXPECT_TRUE(rig.voice->active());
    rig.main.advance(0.1);
    EXPECT_EQ(rig.lines().back(), "error Live voice connection timed out.");
    EXPECT_TRUE(rig.allInactive());
    EXPECT_TRUE(rig.service.server().waitForCloses(1, 10));
  }
  // An answer that fails halfway: closed, dropped, an error event, or a failed response.
  using Midway = RealtimeTestService::Answer::Midway;
  const std::string disconnected = "error Live voice disconnected. Start again to reconnect.";
  struct Failure {
    Midway midway;
    bool failed;
    std::string line;
  } failures[] = {
      {Midway::close, false, disconnected},
      {Midway::drop, false, disconnected},
      {Midway::error, false, "error The server had an error while processing your request."},
      {Midway::none, true, "error The voice model could not answer. Check model access and billing."},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.line);
    ServiceVoice rig;
    RealtimeTestService::Answer answer;
    answer.audio = test::sinePcm16(440, 0.5, 24'000);
    answer.midway = f.midway;
    answer.failed = f.failed;
    rig.service.queueAnswer(answer);
    rig.voice->start(rig.port(), "tok", std::nullopt);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
    EXPECT_TRUE(rig.voice->submitText("Tell me a story."));
    ASSERT_TRUE(rig.sawLine(f.line));
    EXPECT_TRUE(rig.sawStatus("speaking Speaking"));
    EXPECT_TRUE(rig.allInactive());
    rig.settle();
    EXPECT_EQ(rig.lines().back(), f.line);
    EXPECT_THAT(rig.service.violations(), ::testing::IsEmpty());
  }
  // Frames that are not events are skipped; reading goes on (a binary frame is read too).
  {
    ServiceVoice rig;
    rig.voice->start(rig.port(), "tok", std::nullopt);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
    size_t events = rig.events.size();
    for (const char* frame : {"{oops", "[1,2]", "\"text\"", R"({"type":"mystery.event"})", R"({"type":5})", "{}",
                              R"({"type":"response.done","response":{"id":"nobody"}})"})
      rig.service.sendRaw(frame);
    rig.service.server().sendToAll(test::WsAction::binary(R"({"type":"error","error":{"message":"boom"}})"));
    ASSERT_TRUE(rig.sawLine("error boom"));
    EXPECT_THAT(rig.lines(events), ElementsAre("error boom"));
  }
  // The service stops reading: the unsent audio reaches its cap and the session ends.
  {
    ServiceVoice rig;
    rig.voice->start(rig.port(), "tok", std::nullopt);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
    rig.service.server().setStalled(true);
    auto second = test::sineFloat(300, 0.3, 48'000);
    for (int i = 0; i < 600 && rig.voice->active(); ++i) {
      rig.audio.feedMicrophone(second);
      rig.main.runUntilIdle();
    }
    EXPECT_EQ(rig.lines().back(), "error Voice connection is too slow. Try again.");
    EXPECT_TRUE(rig.allInactive());
    rig.service.server().setStalled(false);
  }
}

// What the service says went wrong with the turn being answered ends the session: the user's
// interruption whose cancel the service refuses for another reason than an answer that had
// already ended, and speech of the turn that could not be transcribed.
TEST(RealtimeVoiceService, ARefusedCancelOrAFailedTranscriptionEndsTheSession) {
  {
    ServiceVoice rig;
    rig.service.setCancelErrorCode("response_cancel_failed");
    rig.service.queueAnswer(longAnswer(6, 0.05, "Once upon a time."));
    ASSERT_TRUE(rig.voice->startText("Tell me a story.", rig.port(), "tok", std::nullopt));
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.sawStatus("speaking Speaking"); }));
    rig.voice->interrupt();
    ASSERT_TRUE(rig.sawLine("error The response could not be cancelled."));
    EXPECT_TRUE(rig.allInactive());
    EXPECT_EQ(received(rig.service, "response.cancel").size(), 1u);
    EXPECT_THAT(rig.service.violations(), ::testing::IsEmpty());
  }
  // A hold's own turn, and a continuous session's turn.
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "hold" : "continuous");
    ServiceVoice rig;
    rig.service.setTranscriptionFails(true);
    const auto speech = test::sineFloat(1'000, 0.5, 48'000);
    if (hold) {
      rig.voice->beginHold(rig.port(), "tok", std::nullopt, std::nullopt);
      ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
      rig.audio.feedMicrophone(speech);
      rig.main.runUntilIdle();
      rig.voice->endHold();
    } else {
      rig.service.setDetectsSpeech(true);
      rig.voice->start(rig.port(), "tok", std::nullopt);
      ASSERT_TRUE(rig.pumpUntil([&] { return rig.voice->isReady(); }));
      rig.audio.feedMicrophone(speech);
      rig.audio.feedMicrophone(std::vector<float>(9'600, 0.0f));
      rig.main.runUntilIdle();
    }
    ASSERT_TRUE(rig.sawLine(hold ? "error Speech could not be recognized. Release the keys, then hold again."
                                 : "error Speech could not be recognized. Start again or type your question."));
    EXPECT_EQ(rig.service.committedTurns().size(), 1u);
    EXPECT_TRUE(rig.allInactive());
    for (const auto& e : rig.events) EXPECT_NE(e.value("role", ""), "user");
  }
}

}  // namespace
}  // namespace qv
