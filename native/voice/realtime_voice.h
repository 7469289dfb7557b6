#pragma once
// The live voice engine: one spoken conversation at a time with the realtime voice
// service, in continuous or hold-to-talk mode. It asks the local backend for a short-lived
// key, opens the service's WebSocket, streams microphone audio, plays the answers, decides
// which responses and inputs still count and reports everything to its owner as live-voice
// events. Main thread only; socket, timer and audio callbacks hop to the main queue and
// compare the session's generation (and the capture and playback epochs) before acting.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "native/base/codec.h"
#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/base/uuid.h"
#include "native/net/tls_options.h"
#include "native/voice/realtime_voice_hold.h"
#include "native/voice/realtime_voice_input.h"
#include "native/voice/realtime_voice_turn.h"

namespace qv {

class AudioDevices;
class AudioEngine;
class AudioPlayerNode;
class HttpClient;
class PermissionSources;
class RealtimeVoiceCaptureBuffer;
class VoiceAudioConverter;

// The realtime connection as the engine drives it: text frames out, one at a time, each
// reported written; frames in; and how it ended.
class RealtimeSocket {
 public:
  struct Events {
    std::function<void(std::string)> onMessage;  // a text or binary frame
    std::function<void()> onWritten;
    std::function<void(std::string error)> onWriteFailed;
    std::function<void(std::string error)> onEnded;  // closed by the service, or lost
  };
  struct Request {
    std::string url;
    std::string authorization;  // the whole "Authorization" header value
  };
  virtual ~RealtimeSocket() = default;
  virtual void sendText(std::string text) = 0;
  virtual void close(int code) = 0;
};

using RealtimeSocketFactory =
    std::function<std::unique_ptr<RealtimeSocket>(RealtimeSocket::Request, RealtimeSocket::Events)>;

// Sockets over the WebSocket client, events on `replyOn`, peers verified with `tls`.
RealtimeSocketFactory webSocketRealtime(Executor& replyOn, TlsOptions tls = {});

class RealtimeVoice {
 public:
  // The service's WebSocket host; the key is sent to this host only, over verified TLS.
  static constexpr const char* defaultRealtimeHost = "api.openai.com";

  struct Services {
    Executor& main;
    const Clock& clock;
    HttpClient& http;
    PermissionSources& permissions;
    AudioDevices& audio;
    RealtimeSocketFactory sockets;
    std::string realtimeHost = defaultRealtimeHost;  // host, or host:port
  };

  explicit RealtimeVoice(Services services);
  ~RealtimeVoice();
  RealtimeVoice(const RealtimeVoice&) = delete;
  RealtimeVoice& operator=(const RealtimeVoice&) = delete;

  // Receives every live-voice event, synchronously, on the main thread.
  std::function<void(const Json&)> event;
  std::string talkKeys = "Control + Option";

  bool active() const;
  bool isReady() const { return ready_ && socket_ != nullptr; }
  bool holdActive() const { return holdMode_ && hold_.held(); }
  bool holdSessionActive() const { return holdMode_ && active(); }
  bool isCapturing() const { return holdMode_ ? captureRunning_ : isReady() && !muted_; }
  bool awaitingContext() const { return contextPending_; }
  // A released recording waits for the session to connect (or for its circled context) and
  // is sent first; a typed question is refused meanwhile.
  bool recordingWaits() const { return holdSessionActive() && !isReady() && (contextPending_ || hold_.canCommit()); }
  const Uuid& sessionID() const { return generation_; }
  bool pendingAnalysis(const std::string& callID) const { return isReady() && analysisCalls_.contains(callID); }

  void start(int64_t port, const std::string& token, std::optional<std::string> image,
             const std::string& assistant = "quorvel", bool awaitWakePhrase = false, bool holdToTalk = false,
             std::optional<std::string> agentID = std::nullopt);
  void stop(bool notify = true);

  void beginHold(int64_t port, const std::string& token, std::optional<std::string> image,
                 std::optional<std::string> agentID);
  void endHold(bool awaitingContext = false);
  void provideHoldContext(std::optional<std::string> image, const std::string& summary);
  bool attachContext(const std::string& image, const std::string& summary);

  bool startText(const std::string& text, int64_t port, const std::string& token, std::optional<std::string> agentID);
  bool submitText(const std::string& text);
  bool resolveTool(const std::string& callID, const std::string& output);
  void interrupt();
  void toggleMute();
  bool invalidateScreenContext();
  bool updateInstructions(const std::string& text);

 private:
  // Opens a connection without a session request, for the server-event fuzz target.
  friend struct RealtimeVoiceProbe;

  struct Packet {
    std::string text;
    int64_t bytes = 0;
    bool audio = false;
  };
  struct HoldContext {
    std::string image;
    std::string summary;
  };

  void emit(const std::string& status, const std::string& detail = "");
  void emitResting();
  void fail(const std::string& detail);  // stop without notification, then "error"
  void requestSession(int64_t port, const std::string& token, const std::string& assistant, const Uuid& current,
                      const std::optional<std::string>& agentID);

  // Connection and outgoing queue.
  void connect(const std::string& secret, const std::string& model, const Uuid& current);
  void received(const std::string& frame, const Uuid& current);
  bool send(const Json& event, std::optional<Uuid> current = std::nullopt);
  void flush(const Uuid& current);

  // Server events.
  void handle(const Json& event);
  void sessionCreated();

  // Audio.
  std::optional<std::string> startAudio();
  std::optional<std::string> startOutputAudio();
  std::optional<std::string> startHoldCapture();
  void stopHoldCapture();
  void play(const Bytes& bytes);

  // Hold-to-talk.
  void flushHoldAudio();
  void commitReleasedHold();
  void clearHoldContext();
  void armHoldTimeout();

  // Responses and interruptions.
  void processInput(const std::vector<RealtimeVoiceInput::Completion>& completions);
  bool requestResponse();
  // Asks for the response a question waits for once no tool result is outstanding; false when
  // none waits or it must wait on.
  bool requestWantedResponse();
  void cancelProviderResponse(const std::optional<std::string>& responseID);
  void interrupt(bool cancelResponse);

  Executor& main_;
  const Clock& clock_;
  HttpClient& http_;
  PermissionSources& permissions_;
  AudioDevices& audio_;
  RealtimeSocketFactory sockets_;
  std::string realtimeHost_;

  std::unique_ptr<RealtimeSocket> socket_;
  // Sockets closed by stop, kept until their closing handshake ends, by serial.
  std::vector<std::pair<uint64_t, std::unique_ptr<RealtimeSocket>>> closing_;
  std::optional<TaskHandle> sessionRequest_;
  std::unique_ptr<AudioEngine> engine_;
  std::shared_ptr<AudioPlayerNode> player_;
  std::shared_ptr<VoiceAudioConverter> converter_;
  std::unique_ptr<AudioEngine> captureEngine_;
  std::shared_ptr<RealtimeVoiceCaptureBuffer> captureBuffer_;
  Uuid captureEpoch_ = Uuid::random();
  bool captureRunning_ = false;
  bool holdMode_ = false;
  RealtimeVoiceHold hold_;
  ScopedTask holdTimeout_;
  bool legacyInputTapInstalled_ = false;
  Uuid generation_ = Uuid::random();
  bool ready_ = false;
  bool starting_ = false;
  RealtimeVoiceTurn turn_;
  RealtimeVoiceInput input_;
  std::optional<std::string> initialImage_;
  bool muted_ = false;
  std::deque<Packet> outgoing_;  // oldest first
  bool sending_ = false;
  std::optional<Packet> inFlight_;
  int64_t pendingBytes_ = 0;
  int64_t pendingAudioBytes_ = 0;
  std::optional<std::string> itemID_;
  std::optional<double> playbackStart_;
  std::optional<int64_t> playbackSampleStart_;
  double scheduledMS_ = 0;
  int64_t queuedAudioBuffers_ = 0;
  Uuid playbackEpoch_ = Uuid::random();
  std::unordered_set<std::string> cancelEventIDs_;
  std::unordered_set<std::string> analysisCalls_;
  bool responseWanted_ = false;
  std::optional<std::string> pendingText_;
  bool contextPending_ = false;
  std::optional<HoldContext> pendingContext_;
  ScopedTask contextTimer_;
  ScopedTask timeout_;
  ScopedTask connectTimeout_;
  uint64_t socketSerial_ = 0;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
