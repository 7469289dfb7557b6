/*
 * Plays the service side of a realtime voice conversation for tests, over a local WebSocket
 * server. Each client message is recorded and checked against a strict set of event shapes; a bad
 * one becomes a violation and an error event, a good one updates the connection's bookkeeping and
 * puts reply frames on a timeline. A worker thread takes the frames off as they fall due, applies
 * what sending them means, and hands them to the server. The worker, the message handler and the
 * test's own calls share one state under one mutex. A response is laid out whole when it is asked
 * for, so its answer must be queued before that.
 */
#include "tests/support/realtime_test_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "native/base/json.h"

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;

// At 48 bytes per millisecond (24 samples of 16 bits) this is half a second of audio.
constexpr size_t kMaximumAppendBytes = 24'000;
constexpr size_t kMinimumCommitBytes = 4'800;  // 100 ms: less is an empty commit to the service
// Leaves a window after a commit in which a response.create still counts as too early.
constexpr double kAcknowledgeDelay = 0.02;
// The transcript follows the acknowledgement at once, so it comes before any answer to the turn.
constexpr double kTranscribeDelay = kAcknowledgeDelay;
constexpr double kLoudness = 0.02;  // RMS of audio that counts as speech

std::string text(const Json& j) { return dumpJson(j); }

// True when `e` has no member but the listed ones.
bool onlyMembers(const Json& e, std::initializer_list<const char*> allowed) {
  // Says nothing about listed members that are absent; callers check those they need themselves.
  for (const auto& item : e.items()) {
    const std::string& key = item.key();
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; })) return false;
  }
  return true;
}

bool isDataURL(const std::string& url) {
  return url.starts_with("data:image/jpeg;base64,") || url.starts_with("data:image/png;base64,");
}

// Loudness of little-endian 16-bit samples on a scale of 0 to 1. Less than one sample gives 0,
// which also avoids a division by zero, and an odd last byte is ignored.
double rms(const Bytes& pcm) {
  if (pcm.size() < 2) return 0;
  double sum = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // Going through 16 unsigned bits and then to signed restores the sign: bytes 00 80 make
    // 0x8000, which is -32,768 and so -1.0.
    auto s = static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
    sum += (s / 32'768.0) * (s / 32'768.0);
  }
  return std::sqrt(sum / static_cast<double>(pcm.size() / 2));
}

}  // namespace

// Held by shared pointer from the service, the worker's function and the message handler, so it
// outlives whichever of them goes first.
struct RealtimeTestService::State {
  // A frame on the service's timeline, and what sending it means for the bookkeeping.
  struct Frame {
    WsAction action;
    // Left empty for acknowledgements, errors and raw frames, which cancel() therefore leaves on
    // the timeline.
    std::string response;  // the response it belongs to, if any
    std::string item;      // assistant audio item, with `ms` of audio
    double ms = 0;
    // The call is already in `openCalls` when the frame is scheduled; the id is kept here so that
    // cancel() can take it out again.
    std::string callID;  // a tool call it opens
    bool endsResponse = false;
    bool announcesResponse = false;  // response.created: sent even when the response is cancelled at once
    bool acknowledgesCommit = false;
    bool pauses = false;  // the service pauses once it is sent
  };
  struct Active {
    std::string id;
    std::string item;
  };
  // What one connection has said and been told.
  struct Connection {
    // The server's handshake count at this connection's first message; a different count on a
    // later message means a new connection.
    size_t handshakes = 0;
    Bytes buffered;  // appended since the last commit or clear
    // The id of the spoken turn in progress: set by the append that opens it, reset by a commit or
    // a clear.
    std::optional<std::string> speechItem;
    // Set by the client's own commit, not by a turn the service ends itself. Cleared when the
    // acknowledgement goes out or a message item arrives.
    bool awaitingAcknowledgement = false;
    std::optional<Active> active;
    std::set<std::string> openCalls;
    // What the client may delete: spoken turns and messages, not answers or tool outputs.
    std::set<std::string> inputItems;
    // Grows as audio frames go out, not as they are scheduled, so a truncation is measured against
    // what was really sent.
    std::map<std::string, double> audioSentMS;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool paused = false;
  // Ordered by due time, then by sequence number, so frames due at the same instant go out in the
  // order they were scheduled.
  std::map<std::pair<Clock::time_point, uint64_t>, Frame> timeline;
  uint64_t sequence = 0;
  WebSocketTestServer* server = nullptr;
  std::thread worker;

  std::string userTranscript = "hello there";
  // When false, the client ends a turn with a commit. When true, a quiet append after a loud one
  // ends it and starts the answer.
  bool detectsSpeech = false;
  bool transcriptionFails = false;
  std::string cancelErrorCode;
  std::deque<Answer> answers;
  // Looked up by `lastInput` before `answers` is tried.
  std::map<std::string, std::deque<Answer>> answersTo;
  std::optional<std::string> lastInput;  // the text or call id the next response answers
  Connection connection;
  // Numbers responses and generated item ids alike, and is kept across connections so that these
  // ids do not repeat.
  int serial = 0;

  std::vector<Json> events;
  std::vector<Bytes> committed;
  std::vector<size_t> appendSizes;
  std::vector<std::string> violations;
  std::vector<std::string> cancelled;

  // Under the lock.
  void schedule(double delay, const Json& event) { schedule(delay, event, Frame()); }
  void schedule(double delay, const Json& event, Frame frame) {
    frame.action = WsAction::text(text(event));
    scheduleAction(delay, std::move(frame));
  }
  void scheduleAction(double delay, Frame frame) {
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
    // The worker may be asleep until a later frame is due, so it is woken to look at the front of
    // the timeline again.
    timeline.emplace(std::make_pair(due, ++sequence), std::move(frame));
    wake.notify_all();
  }
  void violation(const std::string& type, const std::string& what) {
    // The error travels on the timeline like other frames, so a pause holds it back, while the
    // entry in `violations` is there at once.
    violations.push_back(type + ": " + what);
    schedule(0, {{"type", "error"},
                 {"error", {{"type", "invalid_request_error"}, {"code", "invalid_client_event"}, {"message", what}}}});
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      // Every wait is followed by a fresh look at all conditions, so a spurious wakeup does no
      // harm. A pause holds back even overdue frames, but client messages are still handled.
      if (timeline.empty() || paused) {
        wake.wait(lock);
        continue;
      }
      auto first = timeline.begin();
      // A copy: the frame may be cancelled while this waits.
      const Clock::time_point due = first->first.first;
      if (due > Clock::now()) {
        // Starts over after the wait, because the frame may have been cancelled or an earlier one
        // scheduled in the meantime.
        wake.wait_until(lock, due);
        continue;
      }
      Frame frame = std::move(first->second);
      timeline.erase(first);
      Connection& c = connection;
      // The bookkeeping is done before the frame is handed over, so a client that reacts to it at
      // once finds it applied: a response.create sent on response.done is not refused as
      // overlapping.
      if (frame.ms > 0) c.audioSentMS[frame.item] += frame.ms;
      // Ends only the response the frame belongs to; a different one that is active by now stays
      // active.
      if (frame.endsResponse && c.active && c.active->id == frame.response) c.active.reset();
      if (frame.acknowledgesCommit) c.awaitingAcknowledgement = false;
      // This frame still goes out; the ones after it wait for resume().
      if (frame.pauses) paused = true;
      // Posted in order to the server's queue; sent after the lock is given up is the same.
      server->sendToAll(std::move(frame.action));
    }
  }

  // Drops what the response has not sent yet and reports it cancelled. Tool calls whose frame was
  // dropped are closed, since the client never heard of them; those already sent stay open for an
  // output.
  void cancel(const std::string& response) {
    Connection& c = connection;
    for (auto it = timeline.begin(); it != timeline.end();) {
      if (it->second.response == response && !it->second.announcesResponse) {
        if (!it->second.callID.empty()) c.openCalls.erase(it->second.callID);
        it = timeline.erase(it);
      } else {
        ++it;
      }
    }
    // Cleared now rather than when response.done goes out, so a response.create right after the
    // cancel is accepted.
    c.active.reset();
    cancelled.push_back(response);
    schedule(0, {{"type", "response.done"}, {"response", {{"id", response}, {"status", "cancelled"}}}});
  }

  // Picks the answer, then schedules every frame of the response at growing offsets from now. An
  // answer queued for the last input comes first, then the general queue, then a
  // default-constructed Answer.
  void respond() {
    Connection& c = connection;
    Answer a;
    auto keyed = lastInput ? answersTo.find(*lastInput) : answersTo.end();
    // Used once: a further response without new input takes its answer from the general queue.
    // `keyed` points into `answersTo`, so it stays valid.
    lastInput.reset();
    if (keyed != answersTo.end() && !keyed->second.empty()) {
      a = std::move(keyed->second.front());
      keyed->second.pop_front();
    } else if (!answers.empty()) {
      a = std::move(answers.front());
      answers.pop_front();
    }
    const std::string n = std::to_string(++serial);
    const std::string rid = "resp_" + n, item = "item_out_" + n;
    // Active from here on, before response.created is sent, so a second response.create is refused
    // even if it arrives in between.
    c.active = Active{rid, item};
    // One frame of this response, with its bookkeeping when given.
    auto part = [&](double at, const Json& event, auto... given) {
      // Takes at most one prepared Frame in practice; with none the fold does nothing and `f`
      // keeps its defaults. The response id is set afterwards because the assignment would
      // overwrite it.
      Frame f;
      ((f = std::move(given)), ...);
      f.response = rid;
      schedule(at, event, std::move(f));
    };
    double at = 0;
    Frame created;
    created.announcesResponse = true;
    part(at, {{"type", "response.created"}, {"response", {{"id", rid}, {"status", "in_progress"}}}},
         std::move(created));
    part(at, {{"type", "response.output_item.added"}, {"response_id", rid}, {"item", {{"id", item}}}});
    // Rounds up: 10,000 bytes in pieces of 4,800 give 14,799 / 4,800 = 3 pieces, the last of 400
    // bytes. `pieceBytes` must not be 0 when there is audio.
    const size_t pieces = a.audio.empty() ? 0 : (a.audio.size() + a.pieceBytes - 1) / a.pieceBytes;
    for (size_t i = 0; i < pieces; ++i) {
      at += a.pieceInterval;
      // The failure takes the place of the middle piece: of 4 pieces, two are sent and the third
      // is not. A single piece fails before any audio, and without audio the loop never gets here.
      if (a.midway != Answer::Midway::none && i == pieces / 2) {
        Frame end;
        // Carries the response id so a cancel can still remove it, but does not end the response:
        // the service counts it as active until a cancel or a new connection.
        end.response = rid;
        if (a.midway == Answer::Midway::error) {
          schedule(at,
                   {{"type", "error"},
                    {"error", {{"type", "server_error"}, {"code", "server_error"}, {"message", a.errorMessage}}}},
                   std::move(end));
          return;
        }
        end.action = a.midway == Answer::Midway::close ? WsAction::close(1011, "server error") : WsAction::drop();
        scheduleAction(at, std::move(end));
        return;
      }
      const size_t from = i * a.pieceBytes, length = std::min(a.pieceBytes, a.audio.size() - from);
      Frame audio;
      audio.item = item;
      // Two bytes a sample and 24 samples a millisecond: 4,800 bytes are 2,400 samples, or 100 ms.
      audio.ms = static_cast<double>(length / 2) / 24.0;
      // Counts from 1, so 0 never pauses.
      audio.pauses = a.pauseAfterPieces == i + 1;
      part(at,
           {{"type", "response.output_audio.delta"},
            {"response_id", rid},
            {"item_id", item},
            {"delta", base64Encode(std::span(a.audio).subspan(from, length))}},
           std::move(audio));
    }
    if (pieces) part(at, {{"type", "response.output_audio.done"}, {"response_id", rid}, {"item_id", item}});
    if (!a.transcript.empty()) {
      // The transcript streams in two pieces, then arrives whole.
      const size_t half = a.transcript.size() / 2;
      // "hello" goes as "he" and "llo". A single character leaves the first half empty, and that
      // piece is skipped.
      for (const std::string& piece : {a.transcript.substr(0, half), a.transcript.substr(half)})
        if (!piece.empty())
          part(at += a.pieceInterval, {{"type", "response.output_audio_transcript.delta"},
                                       {"response_id", rid},
                                       {"item_id", item},
                                       {"delta", piece}});
      part(at, {{"type", "response.output_audio_transcript.done"},
                {"response_id", rid},
                {"item_id", item},
                {"transcript", a.transcript}});
    }
    std::vector<ToolCall> calls;
    if (a.toolCall) calls.push_back(*a.toolCall);
    calls.insert(calls.end(), a.moreToolCalls.begin(), a.moreToolCalls.end());
    for (size_t i = 0; i < calls.size(); ++i) {
      const std::string callItem = "item_call_" + n + "_" + std::to_string(i + 1);
      part(at += a.pieceInterval, {{"type", "response.function_call_arguments.delta"},
                                   {"response_id", rid},
                                   {"item_id", callItem},
                                   {"call_id", calls[i].callID},
                                   {"delta", calls[i].arguments}});
      Frame opens;
      opens.callID = calls[i].callID;
      // Open as soon as the response is laid out, not when the frame is sent.
      c.openCalls.insert(calls[i].callID);
      part(at,
           {{"type", "response.function_call_arguments.done"},
            {"response_id", rid},
            {"item_id", callItem},
            {"call_id", calls[i].callID},
            {"name", calls[i].name},
            {"arguments", calls[i].arguments}},
           std::move(opens));
    }
    part(at, {{"type", "response.output_item.done"}, {"response_id", rid}, {"item", {{"id", item}}}});
    Frame done;
    done.endsResponse = true;
    // A failed answer differs only in this status; everything before it is sent as usual.
    part(at += a.pieceInterval,
         {{"type", "response.done"}, {"response", {{"id", rid}, {"status", a.failed ? "failed" : "completed"}}}},
         std::move(done));
    part(at, {{"type", "rate_limits.updated"}, {"rate_limits", Json::array()}});
  }

  // The end of a spoken turn: its acknowledgement and transcription, later.
  void commitTurn(const std::string& item) {
    Connection& c = connection;
    c.inputItems.insert(item);
    // Takes the audio and leaves an empty buffer, so the next turn starts from nothing.
    committed.push_back(std::exchange(c.buffered, {}));
    c.speechItem.reset();
    // These frames share one delay and rely on the order of the calls to arrive as stopped,
    // committed, created, then transcription.
    schedule(kAcknowledgeDelay, {{"type", "input_audio_buffer.speech_stopped"}, {"item_id", item}});
    Frame acknowledges;
    acknowledges.acknowledgesCommit = true;
    schedule(kAcknowledgeDelay,
             {{"type", "input_audio_buffer.committed"}, {"item_id", item}, {"previous_item_id", nullptr}},
             std::move(acknowledges));
    schedule(kAcknowledgeDelay, {{"type", "conversation.item.created"}, {"item", {{"id", item}}}});
    if (transcriptionFails)
      return schedule(kTranscribeDelay, {{"type", "conversation.item.input_audio_transcription.failed"},
                                         {"item_id", item},
                                         {"content_index", 0},
                                         {"error",
                                          {{"type", "transcription_error"},
                                           {"code", "audio_unintelligible"},
                                           {"message", "Audio could not be transcribed."}}}});
    schedule(kTranscribeDelay, {{"type", "conversation.item.input_audio_transcription.delta"},
                                {"item_id", item},
                                {"delta", userTranscript.substr(0, userTranscript.size() / 2)}});
    schedule(kTranscribeDelay, {{"type", "conversation.item.input_audio_transcription.completed"},
                                {"item_id", item},
                                {"content_index", 0},
                                {"transcript", userTranscript}});
  }

  void append(const std::string& type, const Json& e) {
    Connection& c = connection;
    auto audio =
        e.contains("audio") && e["audio"].is_string() ? base64Decode(e["audio"].get<std::string>()) : std::nullopt;
    if (!onlyMembers(e, {"type", "audio"}) || !audio) return violation(type, "needs exactly base64 \"audio\"");
    if (audio->empty() || audio->size() > kMaximumAppendBytes || audio->size() % 2)
      return violation(type,
                       "an append carries 1 to 24,000 bytes of 16-bit audio, not " + std::to_string(audio->size()));
    // Refused appends are not counted here.
    appendSizes.push_back(audio->size());
    // Speech is judged on the append as a whole, so a short sound in a long quiet append may not
    // count.
    const bool loud = rms(*audio) > kLoudness;
    if (detectsSpeech && !loud && c.speechItem) {
      // The quiet after speech ends the turn, and the service answers it.
      std::string item = *c.speechItem;
      // The id was copied because commitTurn() takes a reference and resets `speechItem` while it
      // still needs the id. The quiet append itself is not added to the turn, and the 100 ms
      // minimum is not applied here.
      commitTurn(item);
      respond();
      return;
    }
    // Without detection the first append opens the turn however quiet it is; with it, only a loud
    // one does.
    if (!c.speechItem && (!detectsSpeech || loud)) {
      c.speechItem = "item_in_" + std::to_string(++serial);
      schedule(0, {{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 0}, {"item_id", *c.speechItem}});
      // Speaking over an answer interrupts it.
      if (detectsSpeech && c.active) cancel(c.active->id);
    }
    // With detection on, quiet before any speech has no turn to belong to and is dropped.
    if (c.speechItem) c.buffered.insert(c.buffered.end(), audio->begin(), audio->end());
  }

  void itemCreate(const std::string& type, const Json& e) {
    Connection& c = connection;
    const Json* item = jsonObject(e, "item");
    if (!onlyMembers(e, {"type", "item"}) || !item) return violation(type, "needs exactly an \"item\" object");
    const std::string kind = jsonString(*item, "type").value_or("");
    if (kind == "function_call_output") {
      auto call = jsonString(*item, "call_id");
      if (!onlyMembers(*item, {"type", "call_id", "output"}) || !call || !jsonString(*item, "output"))
        return violation(type, "a tool output has exactly \"call_id\" and a text \"output\"");
      // The erase both checks that the call is open and closes it, so a second output for the same
      // call is a violation.
      if (!c.openCalls.erase(*call)) return violation(type, "no open tool call \"" + *call + "\"");
      // Lets an answer queued under this call id be the next response.
      lastInput = *call;
      return schedule(0, {{"type", "conversation.item.created"}, {"item", {{"id", "item_c_" + *call}}}});
    }
    const Json* content = jsonArray(*item, "content");
    if (kind != "message" || jsonString(*item, "role") != "user" || !content ||
        !onlyMembers(*item, {"type", "role", "content", "id"}))
      return violation(type, "an item is a user message or a tool output");
    auto id = jsonString(*item, "id");
    // True when content part `i` exists, has the given type, and holds nothing else but the text
    // `member`. The index is checked first, so short content simply fails.
    auto part = [&](size_t i, const char* partType, const char* member) {
      return i < content->size() && (*content)[i].is_object() && jsonString((*content)[i], "type") == partType &&
             onlyMembers((*content)[i], {"type", member}) && jsonString((*content)[i], member).has_value();
    };
    const bool words = content->size() == 1 && part(0, "input_text", "text");
    // The order matters: the URL is dereferenced only after part(1) has shown that it is there.
    const bool picture = content->size() == 2 && part(0, "input_text", "text") && part(1, "input_image", "image_url") &&
                         isDataURL(*jsonString((*content)[1], "image_url"));
    // Asks whether the member is present at all, so an id that is not text is refused too instead
    // of passing as absent.
    if (item->contains("id") && (!id || !id->starts_with("qv_text_") || !words))
      return violation(type, "only a typed question carries an id");
    if (!words && !picture) return violation(type, "a message is one text, or a text and a data URL image");
    // Both accepted shapes start with an input_text, so the text is there.
    lastInput = *jsonString((*content)[0], "text");
    const std::string created = id.value_or("item_m_" + std::to_string(++serial));
    c.inputItems.insert(created);
    c.awaitingAcknowledgement = false;  // what is answered next is this message
    schedule(0, {{"type", "conversation.item.created"}, {"item", {{"id", created}}}});
  }

  // Checks each event before acting on it, so a refused one leaves the connection's bookkeeping as
  // it was.
  void handle(const Json& e) {
    Connection& c = connection;
    const std::string type = jsonString(e, "type").value_or("");
    if (type == "input_audio_buffer.append") return append(type, e);
    if (type == "input_audio_buffer.commit") {
      if (!onlyMembers(e, {"type"})) return violation(type, "has no members");
      if (c.buffered.size() < kMinimumCommitBytes)
        return violation(type, "the buffer holds " + std::to_string(c.buffered.size()) + " bytes, under 100 ms");
      // Set before the acknowledgement is scheduled, whose sending clears it again.
      c.awaitingAcknowledgement = true;
      // The fallback id is built even when it is not needed, so the serial skips a number: after
      // item_in_1 is committed, the next response is resp_3.
      return commitTurn(c.speechItem.value_or("item_in_" + std::to_string(++serial)));
    }
    if (type == "input_audio_buffer.clear") {
      if (!onlyMembers(e, {"type"})) return violation(type, "has no members");
      c.buffered.clear();
      c.speechItem.reset();
      return schedule(0, {{"type", "input_audio_buffer.cleared"}});
    }
    if (type == "conversation.item.create") return itemCreate(type, e);
    if (type == "conversation.item.delete") {
      auto item = jsonString(e, "item_id");
      if (!onlyMembers(e, {"type", "item_id"}) || !item) return violation(type, "needs exactly \"item_id\"");
      if (!c.inputItems.erase(*item)) return violation(type, "no item \"" + *item + "\"");
      return schedule(0, {{"type", "conversation.item.deleted"}, {"item_id", *item}});
    }
    if (type == "conversation.item.truncate") {
      auto item = jsonString(e, "item_id");
      auto index = jsonInt(e, "content_index");
      auto end = jsonInt(e, "audio_end_ms");
      // A missing `content_index` also differs from 0 and is refused here.
      if (!onlyMembers(e, {"type", "item_id", "content_index", "audio_end_ms"}) || !item || index != 0 || !end ||
          *end < 0)
        return violation(type, "needs \"item_id\", \"content_index\" 0 and whole \"audio_end_ms\"");
      auto sent = c.audioSentMS.find(*item);
      if (sent == c.audioSentMS.end()) return violation(type, "no audio was sent for \"" + *item + "\"");
      // Sent time is fractional while the client sends whole milliseconds, hence 1 ms of slack:
      // with 33.3 ms sent, 34 passes and 35 does not.
      if (static_cast<double>(*end) > sent->second + 1)
        return violation(type, "audio_end_ms " + std::to_string(*end) + " is past the " +
                                   std::to_string(static_cast<int64_t>(sent->second)) + " ms sent");
      return schedule(
          0,
          {{"type", "conversation.item.truncated"}, {"item_id", *item}, {"content_index", 0}, {"audio_end_ms", *end}});
    }
    if (type == "response.create") {
      if (!onlyMembers(e, {"type"})) return violation(type, "has no members");
      if (c.active) return violation(type, "a response is already in progress");
      if (c.awaitingAcknowledgement) return violation(type, "asked for before the commit was acknowledged");
      return respond();
    }
    if (type == "response.cancel") {
      auto eventID = jsonString(e, "event_id");
      auto response = jsonString(e, "response_id");
      if (!onlyMembers(e, {"type", "event_id", "response_id"}) || !eventID || (e.contains("response_id") && !response))
        return violation(type, "needs \"event_id\" and at most a text \"response_id\"");
      // The forced error leaves the response running, as a service that refuses the cancel would.
      if (!cancelErrorCode.empty())
        return schedule(0, {{"type", "error"},
                            {"error",
                             {{"type", "invalid_request_error"},
                              {"code", cancelErrorCode},
                              {"message", "The response could not be cancelled."},
                              {"event_id", *eventID}}}});
      // Without a `response_id` whatever is active is cancelled. An id that does not match gets an
      // error event below, but is no violation.
      if (c.active && (!response || *response == c.active->id)) return cancel(c.active->id);
      return schedule(0, {{"type", "error"},
                          {"error",
                           {{"type", "invalid_request_error"},
                            {"code", "response_cancel_not_active"},
                            {"message", "Cancellation failed: no active response found."},
                            {"event_id", *eventID}}}});
    }
    if (type == "session.update") {
      const Json* session = jsonObject(e, "session");
      if (!onlyMembers(e, {"type", "session"}) || !session || !onlyMembers(*session, {"type", "instructions"}) ||
          jsonString(*session, "type") != "realtime" || !jsonString(*session, "instructions"))
        return violation(type, "a session update carries only \"type\" realtime and \"instructions\"");
      return schedule(0, {{"type", "session.updated"}, {"session", *session}});
    }
    // Also reached by an event whose "type" is missing or not text.
    violation(type, "not a client event");
  }
};

RealtimeTestService::RealtimeTestService() : state_(std::make_shared<State>()) { install(); }

RealtimeTestService::RealtimeTestService(const TestCertificate& tls) : state_(std::make_shared<State>()), server_(tls) {
  install();
}

RealtimeTestService::~RealtimeTestService() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
  }
  // Joined outside the lock, which the worker needs in order to see `stopping`. It must end before
  // `server_` is destroyed, because it sends through a plain pointer to it. Frames still on the
  // timeline are dropped.
  state_->worker.join();
}

std::string RealtimeTestService::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

// Replaces the whole list of frames sent on connecting; with false, session.created is left out
// and only the rate limits go.
void RealtimeTestService::setConfirmsSession(bool confirms) {
  std::vector<WsAction> onConnect;
  if (confirms)
    onConnect.push_back(WsAction::text(text(
        {{"type", "session.created"}, {"event_id", "evt_0"}, {"session", {{"id", "sess_1"}, {"type", "realtime"}}}})));
  // Something the client must ignore, at once.
  onConnect.push_back(WsAction::text(text({{"type", "rate_limits.updated"}, {"rate_limits", Json::array()}})));
  server_.setOnConnect(std::move(onConnect));
}

void RealtimeTestService::setUserTranscript(std::string t) {
  std::lock_guard lock(state_->mutex);
  state_->userTranscript = std::move(t);
}

void RealtimeTestService::setDetectsSpeech(bool detects) {
  std::lock_guard lock(state_->mutex);
  state_->detectsSpeech = detects;
}

void RealtimeTestService::setTranscriptionFails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->transcriptionFails = fails;
}

void RealtimeTestService::setCancelErrorCode(std::string code) {
  std::lock_guard lock(state_->mutex);
  state_->cancelErrorCode = std::move(code);
}

void RealtimeTestService::queueAnswer(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers.push_back(std::move(answer));
}

// The input must equal the message text or call id exactly. Several answers to one input are used
// in the order queued.
void RealtimeTestService::queueAnswerTo(std::string input, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answersTo[std::move(input)].push_back(std::move(answer));
}

void RealtimeTestService::sendRaw(std::string frame) {
  std::lock_guard lock(state_->mutex);
  State::Frame f;
  f.action = WsAction::text(std::move(frame));
  // Goes through the timeline, so it keeps its place among other frames and waits out a pause.
  state_->scheduleAction(0, std::move(f));
}

void RealtimeTestService::pause() {
  std::lock_guard lock(state_->mutex);
  // Needs no wakeup: the worker sees the flag when it next looks at the timeline.
  state_->paused = true;
}

void RealtimeTestService::resume() {
  std::lock_guard lock(state_->mutex);
  // Due times were not moved by the pause, so frames that fell due meanwhile go out at once, in
  // order.
  state_->paused = false;
  state_->wake.notify_all();
}

std::vector<Json> RealtimeTestService::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::string> RealtimeTestService::eventTypes() const {
  std::vector<std::string> types;
  // events() takes the lock itself and returns a copy; locking here as well would deadlock.
  for (const auto& e : events()) types.push_back(e.is_object() ? jsonString(e, "type").value_or("") : "");
  return types;
}

std::vector<Bytes> RealtimeTestService::committedTurns() const {
  std::lock_guard lock(state_->mutex);
  return state_->committed;
}

std::vector<size_t> RealtimeTestService::appendSizes() const {
  std::lock_guard lock(state_->mutex);
  return state_->appendSizes;
}

std::vector<std::string> RealtimeTestService::violations() const {
  std::lock_guard lock(state_->mutex);
  return state_->violations;
}

std::vector<std::string> RealtimeTestService::cancelledResponses() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool RealtimeTestService::streaming() const {
  std::lock_guard lock(state_->mutex);
  // True from the moment the response is laid out, before its first frame is sent.
  return state_->connection.active.has_value();
}

bool RealtimeTestService::sentAll() const {
  std::lock_guard lock(state_->mutex);
  // A frame leaves the timeline and reaches the server under one hold of the lock, so an empty
  // timeline means all were handed over. It is also empty before anything was scheduled.
  return state_->timeline.empty();
}

void RealtimeTestService::install() {
  setConfirmsSession(true);
  // Must be set before the worker starts, which uses it without a check.
  state_->server = &server_;
  state_->worker = std::thread([state = state_] { state->run(); });
  server_.setOnMessage([state = state_, server = &server_](const WsMessage& m) {
    const size_t handshakes = server->handshakes().size();
    auto parsed = parseJson(m.data);
    std::lock_guard lock(state->mutex);
    if (state->connection.handshakes != handshakes) {
      // A new connection starts from nothing.
      state->connection = State::Connection{};
      state->connection.handshakes = handshakes;
    }
    if (!parsed || !parsed->is_object()) {
      // Kept as a JSON string of the raw text, so events() shows it and eventTypes() lists it as
      // "".
      state->events.push_back(m.data);
      state->violation("", "a client event is a JSON object");
      return std::vector<WsAction>{};
    }
    state->events.push_back(*parsed);
    state->handle(*parsed);
    // Replies go by the timeline instead, which gives them their delays and lets them be paused or
    // cancelled.
    return std::vector<WsAction>{};
  });
}

Bytes sinePcm16(double frequency, double amplitude, size_t samples, double rate) {
  Bytes out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    double v = amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate);
    // The upper bound is one step below 1.0, because 1.0 would become 32,768 and not fit; -1.0
    // becomes -32,768 and does. A value of 0.5 becomes 16,384, stored as bytes 00 40.
    auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 32'767.0 / 32'768.0) * 32'768.0));
    out[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
  return out;
}

}  // namespace qv::test
