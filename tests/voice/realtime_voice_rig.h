#pragma once
// The voice engine on virtual time with the headless audio engine and a loopback backend
// that hands out session keys; the realtime connection is either scripted (the engine's
// queue and dispatcher in isolation) or the loopback realtime service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/platform/headless/headless_audio_engine.h"
#include "native/platform/headless/headless_permissions.h"
#include "native/voice/realtime_voice.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_executor.h"
#include "tests/support/pump.h"

namespace qv::test {

// A connection whose writes complete when the test says so (or at once), and whose
// server events the test delivers.
struct ScriptedWire {
  std::vector<std::string> written;
  std::vector<int> closes;
  std::vector<RealtimeSocket::Request> requests;
  RealtimeSocket::Events events;
  bool completeWrites = true;
  Executor* main = nullptr;

  RealtimeSocketFactory factory() {
    return [this](RealtimeSocket::Request request, RealtimeSocket::Events e) -> std::unique_ptr<RealtimeSocket> {
      requests.push_back(std::move(request));
      events = std::move(e);
      return std::make_unique<Socket>(*this);
    };
  }
  std::vector<Json> writtenEvents() const {
    std::vector<Json> out;
    for (const auto& w : written) out.push_back(*parseJson(w));
    return out;
  }
  std::vector<std::string> writtenTypes() const {
    std::vector<std::string> out;
    for (const auto& e : writtenEvents()) out.push_back(jsonString(e, "type").value_or(""));
    return out;
  }
  void serverSends(const Json& e) { events.onMessage(dumpJson(e)); }

 private:
  struct Socket final : RealtimeSocket {
    explicit Socket(ScriptedWire& w) : wire(w) {}
    void sendText(std::string text) override {
      wire.written.push_back(std::move(text));
      if (wire.completeWrites) wire.main->post(wire.events.onWritten);
    }
    void close(int code) override { wire.closes.push_back(code); }
    ScriptedWire& wire;
  };
};

struct VoiceRig {
  ManualClock clock;
  ManualExecutor main{clock};
  HttpClient http{TlsOptions{}};
  HeadlessPermissionSources permissions;
  HeadlessAudio audio;
  HttpTestServer backend;
  std::unique_ptr<RealtimeVoice> voice;
  std::vector<Json> events;

  VoiceRig() {
    permissions.microphone = AuthorizationStatus::authorized;
    HttpReply key;
    key.body = R"({"value":"ek_test_secret","model":"gpt-realtime"})";
    backend.setReply("/api/voice/session", key);
  }
  void make(RealtimeSocketFactory sockets, std::string host = "127.0.0.1:9") {
    voice = std::make_unique<RealtimeVoice>(
        RealtimeVoice::Services{main, clock, http, permissions, audio, std::move(sockets), std::move(host)});
    voice->event = [this](const Json& e) { events.push_back(e); };
  }
  int64_t port() const { return backend.port(); }

  // Runs what the main queue has due until `done`, waiting in real time for the network;
  // virtual time stands still.
  bool pumpUntil(const std::function<bool()>& done, double realSeconds = 15) {
    return test::pumpUntil(main, done, {.realSeconds = realSeconds});
  }
  // Each event as one line: "status detail" for status events, else its JSON.
  std::vector<std::string> lines(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < events.size(); ++i) {
      const Json& e = events[i];
      if (e.contains("microphoneMuted"))
        out.push_back(e["status"].get<std::string>() + " " + e["detail"].get<std::string>());
      else
        out.push_back(dumpJson(e));
    }
    return out;
  }
  bool sawStatus(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool allInactive() const {
    return !voice->active() && !voice->isReady() && !voice->holdActive() && !voice->holdSessionActive() &&
           !voice->isCapturing();
  }
};

// "<prefix>" followed by 32 upper-case hexadecimal digits.
inline bool hasTokenForm(const std::string& id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 32) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// A 48 kHz (by default) float sine, mono.
inline std::vector<float> sineFloat(double frequency, double amplitude, size_t frames, double rate = 48'000) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
  return out;
}

}  // namespace qv::test
