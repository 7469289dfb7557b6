/*
 * Runs one websocket at a time and turns its traffic into joined, broadcast and closed events for
 * the owner. Opening starts a connection, whose open event sends the join frame and starts the
 * heartbeat; inbound texts go through handle(), which matches replies to the refs kept for the
 * join and the pending heartbeat. Failures on a live connection go through fail(), which tears
 * everything down before reporting, while the owner's own close() reports nothing.
 */
#include "native/remote/link/remote_socket.h"

#include "native/base/json.h"
#include "native/net/websocket_client.h"

namespace qv {

RemoteRealtimeSocket::RemoteRealtimeSocket(Executor& queue, TlsOptions tls, double heartbeat)
    : queue_(queue), tls_(std::move(tls)), interval_(heartbeat) {}

RemoteRealtimeSocket::~RemoteRealtimeSocket() = default;

// The counter is not reset between connections, so a ref is not reused: the first join gets "1"
// and its first heartbeat "2".
std::string RemoteRealtimeSocket::nextRef() { return std::to_string(++ref_); }

void RemoteRealtimeSocket::open(const std::string& url, const std::string& topic, const std::string& token) {
  close();
  topic_ = "realtime:" + topic;
  token_ = token;
  const uint64_t generation = ++generation_;
  WebSocketRequest request;
  request.url = url;
  request.maxMessageBytes = maxMessageBytes;
  WebSocketEvents events;
  // Both tests matter: close() clears task_, and a later open() sets it again under a new number.
  // On a fresh object close() makes the number 1 and open() makes it 2, so callbacks bound to 2 go
  // quiet at the next close().
  auto current = [this, generation] { return task_ && generation_ == generation; };
  events.onOpen = anchor_.bind([this, current, generation] {
    if (current()) opened(generation);
  });
  events.onText = anchor_.bind([this, current](std::string text) {
    if (current()) handle(text);
  });
  events.onBinary = [](std::string) {};
  events.onClosed = anchor_.bind([this, current](int, std::string) {
    if (current()) fail("closed");
  });
  events.onFailed = anchor_.bind([this, current](std::string) {
    if (current()) fail("error");
  });
  // An unusable TLS setting arrives as onFailed, like any failed connection.
  task_ = std::make_unique<WebSocketClient>(std::move(request), queue_, std::move(events), tls_);
}

void RemoteRealtimeSocket::opened(uint64_t generation) {
  joinRef_ = nextRef();
  Json config = {{"broadcast", {{"ack", false}, {"self", false}}},
                 {"presence", {{"key", ""}, {"enabled", false}}},
                 {"postgres_changes", Json::array()},
                 {"private", true}};
  send({{"topic", topic_},
        {"event", "phx_join"},
        {"payload", {{"config", config}, {"access_token", token_}}},
        {"ref", joinRef_},
        {"join_ref", joinRef_}});
  heartbeat_ = queue_.repeat(interval_, anchor_.bind([this, generation] {
    if (generation_ == generation && task_) heartbeatTick();
  }));
}

void RemoteRealtimeSocket::heartbeatTick() {
  // A ref still pending at this tick means a whole interval passed without a reply. With 25
  // seconds, a heartbeat sent at 25 and unanswered at 50 ends the connection.
  if (pendingHeartbeat_) {
    fail("heartbeat_timeout");
    return;
  }
  pendingHeartbeat_ = nextRef();
  send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()}, {"ref", *pendingHeartbeat_}});
}

void RemoteRealtimeSocket::updateToken(const std::string& token) {
  if (token == token_) return;
  // Stored even when no connection exists, since send() then drops the frame; a join sent later
  // carries the token held at that moment.
  token_ = token;
  send({{"topic", topic_}, {"event", "access_token"}, {"payload", {{"access_token", token}}}, {"ref", nextRef()}});
}

void RemoteRealtimeSocket::send(const Json& frame) {
  if (!task_) return;
  task_->sendText(dumpJson(frame));
}

void RemoteRealtimeSocket::close() {
  heartbeat_.cancel();
  pendingHeartbeat_.reset();
  if (task_) {
    // Dropping the client ends the connection and silences its events.
    task_.reset();
  }
  ++generation_;
}

void RemoteRealtimeSocket::fail(const std::string& reason) {
  // With no connection there is nothing to report, so one connection yields at most one closed
  // event.
  if (!task_) return;
  // Closing comes first so that the owner may call open() from inside the event without the new
  // connection being torn down afterwards.
  close();
  emit({RemoteSocketEvent::Kind::closed, reason, {}, nullptr});
}

void RemoteRealtimeSocket::emit(RemoteSocketEvent event) {
  if (onEvent) onEvent(std::move(event));
}

void RemoteRealtimeSocket::handle(const std::string& text) {
  auto frame = parseJson(text);
  if (!frame || !frame->is_object()) return;
  auto event = jsonString(*frame, "event");
  if (!event) return;
  auto ref = jsonString(*frame, "ref");
  auto topic = jsonString(*frame, "topic");
  static const Json empty = Json::object();
  const Json* payloadPtr = jsonObject(*frame, "payload");
  const Json& payload = payloadPtr ? *payloadPtr : empty;
  if (*event == "phx_reply") {
    if (!ref) return;
    // Any reply with the pending ref clears it, whatever its status. Replies to other frames, such
    // as a token update, match neither ref and are ignored.
    if (pendingHeartbeat_ && *ref == *pendingHeartbeat_) {
      pendingHeartbeat_.reset();
    } else if (!joinRef_.empty() && *ref == joinRef_) {
      if (jsonString(payload, "status") == "ok") {
        emit({RemoteSocketEvent::Kind::joined, {}, {}, nullptr});
      } else {
        fail("join_refused");
      }
    }
  } else if (*event == "broadcast") {
    // A frame without a topic also differs from topic_ and is dropped.
    if (topic != topic_) return;
    auto name = jsonString(payload, "event");
    if (!name) return;
    const Json* inner = jsonObject(payload, "payload");
    emit({RemoteSocketEvent::Kind::broadcast, {}, *name, std::make_shared<const Json>(inner ? *inner : empty)});
  } else if (*event == "phx_error") {
    if (topic == topic_) fail("phx_error");
  } else if (*event == "phx_close") {
    if (topic == topic_) fail("phx_close");
  } else if (*event == "system") {
    if (jsonString(payload, "status") == "error") fail("system_error");
  }
}

}  // namespace qv
