// Server frames and the owner's calls, interleaved, through the voice engine's decoding and
// dispatch on a connection that takes every write. Each line is a frame, or an operation:
// "!hold" "!release" "!context" "!interrupt" "!mute" "!text" "!resolve <id>" "!mic" "!play"
// "!time <seconds>" "!stop". The engine's state stays consistent and its events well formed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/platform/headless/headless_audio_engine.h"
#include "native/platform/headless/headless_permissions.h"
#include "native/voice/realtime_voice.h"
#include "tests/support/manual_executor.h"

namespace qv {

// Sets the engine's private state by hand and connects with a fixed key and model, so the first
// connection needs no session request. The generation is set first because connect is given it,
// and a hold is begun before connecting.
struct RealtimeVoiceProbe {
  static void open(RealtimeVoice& v, bool hold) {
    v.generation_ = Uuid::random();
    v.holdMode_ = hold;
    if (hold) (void)v.hold_.begin();
    v.starting_ = true;
    v.connect("key", "model", v.generation_);
  }
};

}  // namespace qv

namespace {

// Holds the callbacks of the latest socket so the loop can feed it frames. Sockets keep a
// reference to it, so it must outlive the engine that owns them.
struct Wire {
  qv::RealtimeSocket::Events events;
  qv::Executor* main = nullptr;
  struct Socket final : qv::RealtimeSocket {
    explicit Socket(Wire& w) : wire(w) {}
    void sendText(std::string text) override {
      qv::fuzz::check(qv::parseJson(text).has_value());
      // The write is reported through the queue, so the engine's callback does not run inside its
      // own sendText call.
      wire.main->post(wire.events.onWritten);
    }
    void close(int) override {}
    Wire& wire;
  };
};

// An event with a detail is a full status of exactly six members: status, detail and four
// booleans. One without a detail needs only a status string.
void checkEvent(const qv::Json& e) {
  qv::fuzz::check(e.is_object() && e.contains("status") && e["status"].is_string());
  if (e.contains("detail")) {
    qv::fuzz::check(e.size() == 6 && e["detail"].is_string() && e["microphoneMuted"].is_boolean() &&
                    e["connected"].is_boolean() && e["capturing"].is_boolean() && e["holdActive"].is_boolean());
    if (e["status"] == "error" || e["status"] == "ended")
      qv::fuzz::check(!e["connected"].get<bool>() && !e["capturing"].get<bool>());
  }
  (void)qv::dumpJson(e);
}

}  // namespace

// The low bit of the first byte chooses whether the session opens with a hold; the lines that
// follow drive it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qv::ManualClock clock;
  qv::ManualExecutor main(clock);
  // Made after the queue, so its network thread stops before the queue goes: a new hold
  // asks a closed port for a session.
  qv::HttpClient http;
  qv::HeadlessPermissionSources permissions;
  permissions.microphone = qv::AuthorizationStatus::authorized;
  qv::HeadlessAudio audio;
  Wire wire;
  wire.main = &main;
  qv::RealtimeVoice voice({main, clock, http, permissions, audio,
                           [&wire](qv::RealtimeSocket::Request, qv::RealtimeSocket::Events e) {
                             wire.events = std::move(e);
                             return std::make_unique<Wire::Socket>(wire);
                           },
                           "127.0.0.1:9"});
  voice.event = checkEvent;
  qv::RealtimeVoiceProbe::open(voice, data[0] & 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<float> tone(4'096, 0.25f);
  int steps = 0;
  // The counter ends a long input after 199 lines.
  while (!rest.empty() && ++steps < 200) {
    std::string_view line = qv::fuzz::line(rest);
    if (line == "!hold") {
      voice.beginHold(9, "t", std::nullopt, std::nullopt);
    } else if (line == "!release") {
      voice.endHold(false);
    } else if (line == "!context") {
      voice.endHold(true);
      voice.provideHoldContext("data:image/png;base64,AAAA", "summary");
    } else if (line == "!interrupt") {
      voice.interrupt();
    } else if (line == "!mute") {
      voice.toggleMute();
    } else if (line == "!text") {
      (void)voice.submitText("question");
    } else if (line.starts_with("!resolve ")) {
      (void)voice.resolveTool(std::string(line.substr(9)), "{}");
    } else if (line == "!mic") {
      audio.feedMicrophone(tone);
    } else if (line == "!play") {
      // There may be no player yet, and then the line does nothing.
      if (auto player = audio.player()) player->render(2'400);
    } else if (line.starts_with("!time ")) {
      // Text that is not a number gives 0, and so do negative values and NaN, so the clock does
      // not run backwards; infinity is cut to 2000.
      double seconds = std::atof(std::string(line.substr(6)).c_str());
      clock.advance(seconds > 0 ? std::min(seconds, 2'000.0) : 0.0);
    } else if (line == "!stop") {
      voice.stop(true);
    } else if (wire.events.onMessage) {
      // Any other line is a server frame, dropped while no socket has been opened.
      wire.events.onMessage(std::string(line));
    }
    // Work posted by this step has to finish before the state is checked, or the checks would see
    // it half done.
    main.runUntilIdle();
    // Ready implies active, and an inactive engine neither captures nor holds.
    qv::fuzz::check(!voice.isReady() || voice.active());
    qv::fuzz::check(voice.active() || (!voice.isCapturing() && !voice.holdSessionActive()));
  }
  // The input may end in any state, so the final stop must work from all of them.
  voice.stop(false);
  main.runUntilIdle();
  qv::fuzz::check(!voice.active() && !voice.isReady());
  return 0;
}
