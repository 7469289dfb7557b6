// Talk holds behind the voice setup check, typed questions and the composer, the return to
// the onboarding panel, and the companion actions that open settings or ask for a permission.

#include "native/base/text.h"
#include "native/bridge/local_service.h"
#include "native/companion/tovik_composer.h"
#include "native/companion/tovik_palette.h"
#include "native/platform/web_view.h"
#include "native/platform/windows.h"
#include "native/session/tovik_session.h"
#include "native/voice/realtime_voice.h"

namespace qv {
namespace {

// Counted in graphemes, not bytes, so a cut never splits a visible character. A name of 50
// graphemes keeps its first 40; the "Ask " before it and the ellipsis after it are extra.
constexpr size_t kPlaceholderNameChars = 40;
constexpr const char* kAssistantName = "Hey Lorrin";
constexpr const char* kTextBehindRecording =
    "Your typed question was not sent because your spoken question is still waiting to be answered. Send it again "
    "in a moment.";
constexpr const char* kTextRefused = "Your typed question was not sent. Try again.";

Json holdState(const std::string& status, const std::string& detail) {
  return Json{{"type", "state"}, {"status", status}, {"detail", detail}};
}

}  // namespace

// Both callbacks capture `this` through `anchor_`, which is the last member and so is destroyed
// before the state they use.
void TovikSession::attachHolds(AppHost& host) {
  host.operations().offer<op::ToggleComposer>(
      anchor_.bind([this](const op::ToggleComposer&) { toggleTovikComposer(); }));
  // A fresh permission report while the companion shows refreshes its setup state.
  host.listenToPermissionReports(anchor_.bind([this](const Json&) {
    // Passing no generation refreshes the setup state without deciding an armed hold.
    if (tovik_ && tovik_->visible()) refreshTovikState(std::nullopt);
  }));
}

std::string TovikSession::workspaceSelectedAgentID() const {
  return jsonString(workspaceAgents(), "selectedAgentID").value_or("");
}

// ---- Holds ----

void TovikSession::beginTovikHold() {
  // `needs_` is set together with `host_`, so this check also covers the dereference below.
  if (!tovik_ || !host_ || !tovik_->visible() || !tovik_->isHolding()) return;
  const Needs& ops = *needs_;
  // An unanswered query counts as dictation not running, so the hold goes ahead.
  if (ops.ask(op::DictationRunning{}).value_or(false)) return;
  flushTovikTranscripts();
  // Guidance stays on screen while a desktop run is active.
  if (!desktopRunning()) ops.perform(op::HideGuidance{});
  RealtimeVoice& engine = voice();
  // A snapshot is tied to the process it was taken from. After a switch to another app, both the
  // copy here and the engine's screen context have to go, or answers would describe the old app.
  if (tovikSnapshot && tovikSnapshotPID != tovik_->targetPID()) {
    clearTovikSnapshot("The active app changed. Share its screen again for current guidance.");
    engine.invalidateScreenContext();
  }
  cancelTovikAnalysis(std::nullopt);
  ops.perform(op::StopSpeech{.deliver = false});
  LocalService& local = host_->localService();
  // A live hold session skips the setup check and passes no agent, so `tovikAgentID` and the hold
  // generation stay as they were.
  if (engine.holdSessionActive()) return engine.beginHold(local.port(), local.token(), std::nullopt, std::nullopt);
  // Renewed before the three steps below, because the destination, the activation and the setup
  // check must all carry the same generation for the hold to be matched up later.
  tovikHoldGeneration = Uuid::random();
  tovikVoiceDestination.capture(workspaceSelectedAgentID(), tovikHoldGeneration);
  tovikVoiceActivation.arm(TovikActivationSource::hotkey, tovikHoldGeneration);
  forward(holdState("connecting", "Checking voice setup\u2026"));
  refreshTovikState(tovikHoldGeneration);
}

// Second half of a hold, after the setup check. It repeats the conditions of `beginTovikHold`
// because the keys may have been released or the companion hidden in the meantime. The agent is
// the one selected when the hold began, even if the selection has changed since.
void TovikSession::startTovikHoldIfStillHeld() {
  if (!tovik_ || !host_ || !tovik_->visible() || !tovik_->isHolding()) return;
  auto agentID = tovikVoiceDestination.consume(tovikHoldGeneration);
  // Absent and empty differ: absent ends the hold here, while an empty ID means no agent was
  // selected and goes on to the engine as no agent.
  if (!agentID) return;
  RealtimeVoice& engine = voice();
  // Another kind of session, such as the bar page's continuous one, ends first.
  if (!engine.holdSessionActive()) engine.stop(true);
  tovikAgentID = *agentID;
  LocalService& local = host_->localService();
  engine.beginHold(local.port(), local.token(), std::nullopt,
                   tovikAgentID.empty() ? std::nullopt : std::optional<std::string>(tovikAgentID));
  tovikTranscriptSession = engine.sessionID().upper();
}

// ---- Typed questions ----

void TovikSession::toggleTovikComposer() {
  if (!composer_) return;
  if (composer_->isOpen()) return composer_->close();
  Json state = workspaceAgents();
  std::string selected = jsonString(state, "selectedAgentID").value_or("");
  std::string name = kAssistantName;
  if (const Json* agents = jsonArray(state, "agents"))
    for (const auto& agent : *agents) {
      // A missing `archived` flag counts as not archived. With nothing selected, `selected` is
      // empty, and an agent without an ID still does not match it, since an absent value differs
      // from an empty string. If no agent matches, or the match has no name, the default name
      // stays.
      if (!agent.is_object() || jsonString(agent, "id") != selected || jsonBool(agent, "archived") == true) continue;
      if (auto agentName = jsonString(agent, "name")) name = *agentName;
      break;
    }
  composer_->open("Ask " + graphemePrefix(name, kPlaceholderNameChars) + "\u2026",
                  tovik_ ? tovik_->colorID() : std::string(TovikPalette::defaultID));
}

// Takes the same preparatory steps as a spoken hold, but needs no setup check or held keys. It
// brings the companion into view first, so a refusal can be seen there.
bool TovikSession::sendTovikText(const std::string& text) {
  if (!tovik_ || !host_) return false;
  if (!tovik_->visible())
    tovik_->show(TovikActivationSource::manual);
  else if (tovik_->collapsed())
    tovik_->expand(true);
  const Needs& ops = *needs_;
  flushTovikTranscripts();
  cancelTovikAnalysis(std::nullopt);
  ops.perform(op::StopSpeech{.deliver = false});
  if (!desktopRunning()) ops.perform(op::HideGuidance{});
  RealtimeVoice& engine = voice();
  // A live hold session keeps its agent and takes the question; any other session ends quietly.
  if (!engine.holdSessionActive()) {
    engine.stop(false);
    tovikAgentID = workspaceSelectedAgentID();
  }
  LocalService& local = host_->localService();
  // Read before `startText`, so the message gives the state the question met, not one the call may
  // have left behind.
  const bool behindRecording = engine.recordingWaits();
  if (!engine.startText(text, local.port(), local.token(),
                        tovikAgentID.empty() ? std::nullopt : std::optional<std::string>(tovikAgentID))) {
    forward(holdState("error", behindRecording ? kTextBehindRecording : kTextRefused));
    return false;
  }
  tovikTranscriptSession = engine.sessionID().upper();
  return true;
}

// ---- Onboarding return ----

void TovikSession::returnFromArrowOnboarding(const std::string& step) {
  // The session is stopped first and needs neither companion nor host; the later steps are skipped
  // when their object is absent.
  stopTovikSession(true);
  if (tovik_) {
    tovik_->setOnboarding(false);
    tovik_->hide(true);
  }
  if (!host_) return;
  const Needs& ops = *needs_;
  // The dismissed flag is cleared before the panel is shown, and the panel is shown before it is
  // moved to `step`.
  ops.perform(op::SetOnboardingDismissed{.dismissed = false});
  ops.perform(op::ShowOnboarding{.resume = true});
  ops.perform(op::NavigateOnboarding{.step = step});
}

// ---- Companion actions of this file ----

bool TovikSession::routeHoldAction(const std::string& action, const Json& message) {
  if (action == "tovikHoldStart") {
    beginTovikHold();
    return true;
  }
  if (action == "tovikOnboardingBack" || action == "tovikOnboardingContinue") {
    // Ignored unless onboarding is on, so a late or repeated message does not stop a normal
    // session. Back leads to step "tovik", continue to "ready".
    if (tovik_ && tovik_->onboarding()) returnFromArrowOnboarding(action == "tovikOnboardingBack" ? "tovik" : "ready");
    return true;
  }
  if (action == "tovikSettings") {
    if (!host_) return true;
    host_->positionBar(true);
    if (Panel* bar = host_->barPanel()) {
      bar->orderFrontRegardless();
      bar->makeKeyAndOrderFront();
    }
    // The optional call does nothing if the page has not defined `settings`.
    if (WebView* web = host_->barWebView()) web->evaluateJavaScript("window.settings?.()");
    return true;
  }
  if (action == "tovikPermission") {
    std::string permission = jsonString(message, "permission").value_or("");
    // The page may ask only for what the companion itself needs.
    if (host_ && (permission == "microphone" || permission == "screen" || permission == "accessibility"))
      needs_->perform(op::RequestPermission{.permission = permission});
    return true;
  }
  return false;
}

}  // namespace qv
