#pragma once
// A loopback realtime voice service for tests, on the WebSocket test server (plain or TLS).
// It speaks the service's event protocol: confirms the session on connect, answers session
// updates, acknowledges committed audio (with a transcript), streams each response's audio
// and transcript and its tool call, answers truncations, cancels and item changes. Scripts
// make it never confirm, close or drop mid-answer, send raw frames, or stop reading.
// All members are thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/codec.h"
#include "native/base/json_fwd.h"
#include "tests/support/ws_test_server.h"

namespace qv::test {

class RealtimeTestService {
 public:
  struct ToolCall {
    std::string callID;
    std::string name;
    std::string arguments;  // JSON text
  };
  // One response: audio (24 kHz PCM16) sent in deltas of `pieceBytes`, its transcript, an
  // optional tool call, and how the connection behaves midway.
  struct Answer {
    Bytes audio;
    size_t pieceBytes = 4'800;
    std::string transcript;
    std::optional<ToolCall> toolCall;
    std::vector<ToolCall> moreToolCalls;  // further calls in the same response, after `toolCall`
    enum class Midway { none, close, drop } midway = Midway::none;
    bool failed = false;  // "response.done" with status "failed"
  };

  RealtimeTestService();
  explicit RealtimeTestService(const TestCertificate& tls);
  ~RealtimeTestService();

  // "127.0.0.1:<port>", the realtime host the engine is configured with.
  std::string host() const;
  WebSocketTestServer& server() { return server_; }

  // Whether new connections get "session.created" (default true).
  void setConfirmsSession(bool confirms);
  // The transcript reported for each committed turn.
  void setUserTranscript(std::string text);
  // Answers for the next "response.create" events, first in first out; with none queued a
  // response is empty.
  void queueAnswer(Answer answer);
  // A frame to every open connection, now.
  void sendRaw(std::string frame);

  // Client events received, parsed, in order (frames that are not JSON are kept as strings).
  std::vector<Json> events() const;
  std::vector<std::string> eventTypes() const;
  // Audio of each committed turn, and the decoded size of every append.
  std::vector<Bytes> committedTurns() const;
  std::vector<size_t> appendSizes() const;

 private:
  struct State;
  void install();
  std::shared_ptr<State> state_;
  WebSocketTestServer server_;
};

// 24 kHz PCM16 of a sine, for answers and checks.
Bytes sinePcm16(double frequency, double amplitude, size_t samples, double rate = 24'000);

}  // namespace qv::test
