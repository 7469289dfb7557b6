/*
 * Connects the live voice engine to the host: engine events go out to the page and the listeners,
 * while page actions and app operations come back in as calls on the engine. attach builds the
 * engine first and then registers everything that uses it. The registered handlers hold plain
 * references to the engine and partly to the host, so both must outlive them.
 */
#include "native/voice/live_voice_subsystem.h"

#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"

namespace qv {

LiveVoiceSubsystem::LiveVoiceSubsystem() : LiveVoiceSubsystem(Settings{}) {}

LiveVoiceSubsystem::LiveVoiceSubsystem(Settings settings) : settings_(std::move(settings)) {}

bool LiveVoiceSubsystem::isToolStatus(const std::string& status) {
  return status == "analysis" || status == "analysis-cancelled" || status == "agent-task" ||
         status == "screen-action" || status == "screen-guide";
}

void LiveVoiceSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) {
  const Platform& platform = host.platform();
  // Tested first because building the engine's services dereferences both pointers.
  if (!platform.permissions || !platform.audio) throw std::logic_error("live voice needs permissions and audio");
  voice_ = std::make_unique<RealtimeVoice>(
      RealtimeVoice::Services{host.mainQueue(), host.clock(), host.http(), *platform.permissions, *platform.audio,
                              webSocketRealtime(host.mainQueue(), settings_.tls), settings_.realtimeHost});
  // Set before the actions are registered, so a start from the page finds its receiver in place.
  voice_->event = [this, &host](const Json& payload) {
    // A payload that is no object, or lacks a status, gets an empty one and so still reaches the
    // page.
    std::string status = payload.is_object() ? jsonString(payload, "status").value_or("") : "";
    // Tool statuses are kept from the page, but the listeners below get them too.
    if (!isToolStatus(status)) host.sendEvent("nativeVoice", payload);
    for (const auto& listener : listeners_) listener(payload);
  };
  RealtimeVoice& voice = *voice_;
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::stopLiveVoice, "stopLiveVoice",
                [&voice] { voice.stop(false); });
  AppOperations& ops = host.operations();
  auto needs = ops.need<op::StopTovikSession, op::StopSpeech>("live voice");
  ops.offer<op::VoiceCapturing>([&voice](const op::VoiceCapturing&) { return voice.isCapturing(); });
  ops.offer<op::VoiceActive>([&voice](const op::VoiceActive&) { return voice.active(); });
  ops.offer<op::SetVoiceTalkKeys>([&voice](const op::SetVoiceTalkKeys& a) { voice.talkKeys = a.keys; });
  actions.set("voiceStart", [&voice, &host, needs](const Json& body, const std::string&, const ScriptMessage&) {
    // A companion session and page dictation end first; dictation keeps its text to itself.
    needs.perform(op::StopTovikSession{.cancelHold = true});
    needs.perform(op::StopSpeech{.deliver = false});
    // Port and token are read at each start, not once in attach, so the engine gets the values
    // current at that moment.
    voice.start(host.localService().port(), host.localService().token(), jsonString(body, "image"), "quorvel", false,
                false, std::nullopt);
  });
  // Ending the assistant session stops the engine too; without one, the engine stops here.
  actions.set("voiceStop", [&voice, needs](const Json&, const std::string&, const ScriptMessage&) {
    if (!needs.perform(op::StopTovikSession{.cancelHold = true})) voice.stop(true);
  });
  actions.set("voiceMute", [&voice](const Json&, const std::string&, const ScriptMessage&) { voice.toggleMute(); });
  actions.set("voiceInterrupt", [&voice](const Json&, const std::string&, const ScriptMessage&) { voice.interrupt(); });
}

}  // namespace qv
