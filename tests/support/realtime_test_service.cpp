#include "tests/support/realtime_test_service.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <utility>

#include "native/base/json.h"

namespace qv::test {

struct RealtimeTestService::State {
  mutable std::mutex mutex;
  std::string userTranscript = "hello there";
  std::deque<Answer> answers;
  std::vector<Json> events;
  Bytes buffered;  // appended since the last commit or clear
  std::vector<Bytes> committed;
  std::vector<size_t> appendSizes;
  int serial = 0;
};

namespace {

std::string text(const Json& j) { return dumpJson(j); }

}  // namespace

RealtimeTestService::RealtimeTestService() : state_(std::make_shared<State>()) { install(); }

RealtimeTestService::RealtimeTestService(const TestCertificate& tls) : state_(std::make_shared<State>()), server_(tls) {
  install();
}

RealtimeTestService::~RealtimeTestService() = default;

std::string RealtimeTestService::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void RealtimeTestService::setConfirmsSession(bool confirms) {
  std::vector<WsAction> onConnect;
  if (confirms)
    onConnect.push_back(WsAction::text(text(
        {{"type", "session.created"}, {"event_id", "evt_0"}, {"session", {{"id", "sess_1"}, {"type", "realtime"}}}})));
  server_.setOnConnect(std::move(onConnect));
}

void RealtimeTestService::setUserTranscript(std::string t) {
  std::lock_guard lock(state_->mutex);
  state_->userTranscript = std::move(t);
}

void RealtimeTestService::queueAnswer(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers.push_back(std::move(answer));
}

void RealtimeTestService::sendRaw(std::string frame) { server_.sendToAll(WsAction::text(std::move(frame))); }

std::vector<Json> RealtimeTestService::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::string> RealtimeTestService::eventTypes() const {
  std::vector<std::string> types;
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

void RealtimeTestService::install() {
  setConfirmsSession(true);
  server_.setOnMessage([state = state_](const WsMessage& m) {
    std::vector<WsAction> out;
    auto reply = [&](const Json& j) { out.push_back(WsAction::text(text(j))); };
    auto parsed = parseJson(m.data);
    std::lock_guard lock(state->mutex);
    if (!parsed || !parsed->is_object()) {
      state->events.push_back(m.data);
      return out;
    }
    const Json& e = *parsed;
    state->events.push_back(e);
    const std::string type = jsonString(e, "type").value_or("");
    const std::string n = std::to_string(++state->serial);
    if (type == "session.update") {
      reply({{"type", "session.updated"}, {"session", e.value("session", Json::object())}});
    } else if (type == "input_audio_buffer.append") {
      auto audio = base64Decode(jsonString(e, "audio").value_or(""));
      if (!audio) {
        reply({{"type", "error"}, {"error", {{"code", "invalid_audio"}, {"message", "Invalid audio."}}}});
        return out;
      }
      state->appendSizes.push_back(audio->size());
      state->buffered.insert(state->buffered.end(), audio->begin(), audio->end());
    } else if (type == "input_audio_buffer.commit") {
      std::string item = "item_in_" + n;
      state->committed.push_back(std::exchange(state->buffered, {}));
      reply({{"type", "input_audio_buffer.committed"}, {"item_id", item}, {"previous_item_id", nullptr}});
      reply({{"type", "conversation.item.input_audio_transcription.completed"},
             {"item_id", item},
             {"content_index", 0},
             {"transcript", state->userTranscript}});
    } else if (type == "input_audio_buffer.clear") {
      state->buffered.clear();
      reply({{"type", "input_audio_buffer.cleared"}});
    } else if (type == "response.create") {
      Answer a;
      if (!state->answers.empty()) {
        a = std::move(state->answers.front());
        state->answers.pop_front();
      }
      std::string rid = "resp_" + n, item = "item_out_" + n;
      reply({{"type", "response.created"}, {"response", {{"id", rid}, {"status", "in_progress"}}}});
      size_t pieces = a.audio.empty() ? 0 : (a.audio.size() + a.pieceBytes - 1) / a.pieceBytes;
      for (size_t i = 0; i < pieces; ++i) {
        if (a.midway != Answer::Midway::none && i == pieces / 2) {
          out.push_back(a.midway == Answer::Midway::close ? WsAction::close(1011, "server error") : WsAction::drop());
          return out;
        }
        size_t at = i * a.pieceBytes, len = std::min(a.pieceBytes, a.audio.size() - at);
        reply({{"type", "response.output_audio.delta"},
               {"response_id", rid},
               {"item_id", item},
               {"delta", base64Encode(std::span(a.audio).subspan(at, len))}});
      }
      if (!a.transcript.empty()) {
        reply({{"type", "response.output_audio_transcript.delta"},
               {"response_id", rid},
               {"item_id", item},
               {"delta", a.transcript}});
        reply({{"type", "response.output_audio_transcript.done"},
               {"response_id", rid},
               {"item_id", item},
               {"transcript", a.transcript}});
      }
      if (a.toolCall) {
        reply({{"type", "response.function_call_arguments.done"},
               {"response_id", rid},
               {"item_id", "item_call_" + n},
               {"call_id", a.toolCall->callID},
               {"name", a.toolCall->name},
               {"arguments", a.toolCall->arguments}});
      }
      for (size_t i = 0; i < a.moreToolCalls.size(); ++i)
        reply({{"type", "response.function_call_arguments.done"},
               {"response_id", rid},
               {"item_id", "item_call_" + n + "_" + std::to_string(i + 2)},
               {"call_id", a.moreToolCalls[i].callID},
               {"name", a.moreToolCalls[i].name},
               {"arguments", a.moreToolCalls[i].arguments}});
      reply({{"type", "response.done"}, {"response", {{"id", rid}, {"status", a.failed ? "failed" : "completed"}}}});
    } else if (type == "response.cancel") {
      // Every response is streamed whole at once, so none is ever still active.
      reply({{"type", "error"},
             {"error",
              {{"type", "invalid_request_error"},
               {"code", "response_cancel_not_active"},
               {"message", "Cancellation failed: no active response found."},
               {"event_id", jsonString(e, "event_id").value_or("")}}}});
    } else if (type == "conversation.item.truncate") {
      reply({{"type", "conversation.item.truncated"},
             {"item_id", jsonString(e, "item_id").value_or("")},
             {"content_index", 0},
             {"audio_end_ms", jsonInt(e, "audio_end_ms").value_or(0)}});
    } else if (type == "conversation.item.create") {
      const Json* item = jsonObject(e, "item");
      std::string id = item ? jsonString(*item, "id").value_or("item_c_" + n) : "item_c_" + n;
      reply({{"type", "conversation.item.created"}, {"item", {{"id", id}}}});
    } else if (type == "conversation.item.delete") {
      reply({{"type", "conversation.item.deleted"}, {"item_id", jsonString(e, "item_id").value_or("")}});
    }
    return out;
  });
}

Bytes sinePcm16(double frequency, double amplitude, size_t samples, double rate) {
  Bytes out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    double v = amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate);
    auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 32'767.0 / 32'768.0) * 32'768.0));
    out[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
  return out;
}

}  // namespace qv::test
