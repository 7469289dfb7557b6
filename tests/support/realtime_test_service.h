#pragma once
// A loopback realtime voice service for tests, on the WebSocket test server (plain or TLS).
// It is a strict peer: every client event is checked against the shapes and order the
// service accepts (members, audio pieces of at most 24,000 bytes, a response asked for only
// after the commit before it was acknowledged, one response at a time, truncation inside the
// audio sent, outputs only for open calls); a breach is recorded and answered with an
// "error" event, as the service would. Answers stream over time in pieces (a test may pause
// the service to keep one streaming, and resume it); committed audio
// brings speech, commit and transcription events; events the client must ignore are mixed
// in. Scripts inject failures: a failed response, an error event, a close or a dropped socket
// midway, unknown events, failed transcriptions, refused cancels. All members are thread-safe.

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
  // One response: audio (24 kHz PCM16) sent in deltas of `pieceBytes`, `pieceInterval`
  // seconds apart, its transcript, tool calls, and how it ends.
  struct Answer {
    Bytes audio;
    size_t pieceBytes = 4'800;
    double pieceInterval = 0.01;
    std::string transcript;
    std::optional<ToolCall> toolCall;
    std::vector<ToolCall> moreToolCalls;  // further calls in the same response, after `toolCall`
    // Halfway through the audio: close the socket, drop it, or send an error event.
    enum class Midway { none, close, drop, error } midway = Midway::none;
    std::string errorMessage = "The server had an error while processing your request.";
    bool failed = false;  // "response.done" with status "failed"
    // When not 0: the service pauses once this many audio pieces were sent, so the answer is
    // still streaming whatever the test does until it resumes the service.
    size_t pauseAfterPieces = 0;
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
  // Server turn detection, as a continuous session has it: loud audio starts speech, quiet
  // audio after it ends, commits and transcribes the turn and starts a response; speech
  // during a response cancels it.
  void setDetectsSpeech(bool detects);
  // Committed turns are not transcribed: each gets a transcription failure instead.
  void setTranscriptionFails(bool fails);
  // Every response cancel is answered with an error of this code for its event id, and
  // nothing is cancelled; empty (the default) cancels as usual.
  void setCancelErrorCode(std::string code);
  // Answers for the next responses, first in first out; with none queued a response is empty.
  void queueAnswer(Answer answer);
  // An answer for the response that follows an input: a typed message with this text or the
  // output of the tool call with this id. It goes before the queue above, so it answers that
  // input whenever the client asks for the response.
  void queueAnswerTo(std::string input, Answer answer);
  // A frame to every open connection, now.
  void sendRaw(std::string frame);
  // While paused, the service still reads and checks every client event, but what it would
  // send waits, so a response stays in progress until the test resumes the service.
  void pause();
  void resume();

  // Client events received, parsed, in order (frames that are not JSON are kept as strings).
  std::vector<Json> events() const;
  std::vector<std::string> eventTypes() const;
  // Audio of each committed turn, and the decoded size of every append.
  std::vector<Bytes> committedTurns() const;
  std::vector<size_t> appendSizes() const;
  // Every breach of the protocol the client committed, one sentence each.
  std::vector<std::string> violations() const;
  // Ids of the responses the service cancelled because the client asked, or speech began.
  std::vector<std::string> cancelledResponses() const;
  // Whether a response is being streamed now.
  bool streaming() const;
  // Whether everything the service meant to send so far has gone out.
  bool sentAll() const;

 private:
  struct State;
  void install();
  std::shared_ptr<State> state_;
  WebSocketTestServer server_;
};

// 24 kHz PCM16 of a sine, for answers and checks.
Bytes sinePcm16(double frequency, double amplitude, size_t samples, double rate = 24'000);

}  // namespace qv::test
