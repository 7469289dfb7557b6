/*
 * Connects the companion view, the voice engine and the local backend for one assistant session.
 * Companion messages enter through handleTovikMessage and engine events through handleTovikVoice;
 * from there captures, analyses, agent tasks and transcript records are started, and their answers
 * come back later in callbacks. A callback whose result belongs to one session compares the
 * generation or session id taken at its start with the current one and drops a late answer. attach
 * must come first, because without host_ backend work is skipped. stopTovikSession saves pending
 * transcripts, cancels the rest and changes the generations.
 */
#include "native/session/tovik_session.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/base/uri_components.h"
#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"
#include "native/companion/tovik_composer.h"
#include "native/net/http_client.h"
#include "native/platform/accessibility.h"
#include "native/platform/application.h"
#include "native/platform/permissions.h"
#include "native/platform/windows.h"
#include "native/platform/workspace.h"
#include "native/voice/realtime_voice.h"

namespace qv {
namespace {

constexpr size_t kTranscriptChars = 16000;
constexpr size_t kTurnIDChars = 120;
// 4,194,304 bytes. This is well above what the engine takes as a tool output, so replies meant for
// the model are measured again before they are handed over.
constexpr size_t kMaxReplyBytes = 4u << 20;
// What the voice engine takes as one tool output.
constexpr size_t kMaxToolOutputBytes = 200'000;

const char* const kSnapshotExpired = "Snapshot expired. Share the screen again for current guidance.";
const char* const kExpiredContext =
    "The earlier screen snapshot expired. No current screen is shared. Ask the user to share a fresh snapshot "
    "before screen-specific guidance.";
const char* const kRunQueued =
    "A durable agent run was queued. Completion is not yet known; report its real status only.";
const char* const kRunQueuedReplyTooLong =
    "A durable agent run was queued. Its reply was too long to return, and completion is not yet known; report its "
    "real status only.";

Json statePayload(const std::string& status, const std::string& detail) {
  return Json{{"type", "state"}, {"status", status}, {"detail", detail}};
}

// Reports that nothing is shared. It serves both for clearing a snapshot, often with an empty
// detail, and for explaining why a capture was not shared.
Json contextPayload(const std::string& detail) {
  return Json{{"type", "context"}, {"shared", false}, {"detail", detail}};
}

// Case and diacritics folded away, so that a spoken "Zoe" finds "Zoë".
std::string nameKey(const std::string& text) {
  // Decomposing splits "Zoë" into Zoe and a combining mark; the mark is dropped and the rest
  // folded, so both spellings give the same key. If ICU fails, only case is folded and the marks
  // still count.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return caseFold(text);
  icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return caseFold(text);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    // Steps by the length of the character, since one outside the basic plane takes two UTF-16
    // units.
    i += U16_LENGTH(c);
  }
  std::string out;
  bare.toUTF8String(out);
  return caseFold(out);
}

}  // namespace

TovikSession::TovikSession(std::function<RealtimeVoice*()> voice) : voice_(std::move(voice)) {}

// Asks the provider at each use instead of keeping the pointer, so callbacks that run later get
// the engine of that moment. Having none is a programming error and throws.
RealtimeVoice& TovikSession::voice() const {
  RealtimeVoice* v = voice_ ? voice_() : nullptr;
  if (!v) throw std::logic_error("the assistant session needs the voice engine");
  return *v;
}

// Must run before the session is used: it sets host_ and needs_ together, and other methods test
// host_ alone before they use needs_.
void TovikSession::attach(AppHost& host, AppLifecycle& lifecycle, PageActions&) {
  host_ = &host;
  AppOperations& ops = host.operations();
  needs_.emplace(ops.need<Needs>("assistant session"));
  ops.offer<op::StopTovikSession>(
      anchor_.bind([this](const op::StopTovikSession& a) { stopTovikSession(a.cancelHold); }));
  ops.offer<op::TovikAgent>([this](const op::TovikAgent&) { return tovikAgentID; });
  ops.offer<op::RefreshVoiceInstructions>(
      anchor_.bind([this](const op::RefreshVoiceInstructions&) { refreshVoiceInstructions(); }));
  const Platform& p = host.platform();
  // Checked before the screen executor is built from the same platform, so a missing service shows
  // up at start and not in the middle of a tool call.
  if (!p.accessibility || !p.workspace || !p.permissions || !p.windowList)
    throw std::logic_error("the assistant session's screen tools need accessibility, the workspace and window list");
  screenExecutor_ = std::make_unique<NativeScreenExecutor>(p, host.mainQueue(), host.clock(),
                                                           p.application ? p.application->processId() : 0);
  ops.offer<op::CancelScreenProposals>(
      anchor_.bind([this](const op::CancelScreenProposals& a) { cancelScreenProposals(a.callIDs); }));
  ops.offer<op::ReviewScreenProposal>(anchor_.bind([this](const op::ReviewScreenProposal& a) {
    // A proposal that is absent or not an object is dropped here; reviewScreenProposal is given an
    // object.
    if (a.proposal && a.proposal->is_object()) reviewScreenProposal(*a.proposal);
  }));
  // Quitting takes the ordinary stop path, so answers still being streamed are handed on for
  // saving as they are on any other stop.
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::stopTovikSession, "stopTovikSession",
                anchor_.bind([this] { stopTovikSession(); }));
  attachHolds(host);
}

void TovikSession::forward(const Json& payload) {
  if (tovik_) tovik_->forward(payload);
}

// The fixed key names stand in when there is no host, no answer or an empty one, so the sentences
// built around them stay complete.
std::string TovikSession::talkKeys() const {
  if (host_)
    if (auto keys = needs_->ask(op::TalkKeys{}); keys && !keys->empty()) return *keys;
  return "Control + Option";
}

bool TovikSession::desktopRunning() const { return host_ && needs_->ask(op::DesktopRunning{}).value_or(false); }

// The fallback has the same shape as a real answer, so callers can look for "agents" without a
// special case.
Json TovikSession::workspaceAgents() const {
  if (host_)
    if (auto answer = needs_->ask(op::WorkspaceAgents{}); answer && answer->is_object()) return *answer;
  return Json{{"agents", Json::array()}, {"selectedAgentID", ""}};
}

void TovikSession::refreshAgentState() {
  if (host_) needs_->perform(op::RefreshAgentState{});
}

std::optional<TaskHandle> TovikSession::backend(const std::string& method, const std::string& path,
                                                std::optional<Json> body, double timeout,
                                                std::function<void(BackendResult)> done) {
  // Without a host nothing is sent and done never runs; a caller that needs an answer has to look
  // at the returned optional.
  if (!host_) return std::nullopt;
  LocalService& local = host_->localService();
  HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(local.port()) + path;
  request.timeout = timeout;
  request.followRedirects = false;  // the token stays with the loopback backend
  request.maxResponseBytes = kMaxReplyBytes;
  request.headers.emplace_back("X-QV-Token", local.token());
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dumpJson(*body);
  }
  return host_->http().send(std::move(request), host_->mainQueue(), [done = std::move(done)](HttpResult r) {
    // Callers that do not care about the answer, such as the cancel request, pass nullptr.
    if (!done) return;
    if (!r) return done(Failure{r.error()});
    // Any HTTP status counts as a reply, and the body is set only when it parses as a JSON object.
    // A 200 with a list or plain text therefore arrives with no body, so callers test status and
    // body both.
    BackendReply reply{r->status, std::nullopt};
    if (auto parsed = parseJson(r->body); parsed && parsed->is_object()) reply.body = std::move(*parsed);
    done(std::move(reply));
  });
}

// ---- Session state ----

void TovikSession::stopTovikSession(bool cancelHold) {
  // Flushing comes first: persistTovikTranscript drops text once the agent id or transcript
  // session is empty, and both are cleared at the end of this method.
  flushTovikTranscripts();
  if (!desktopRunning() && host_) needs_->perform(op::HideGuidance{});
  cancelScreenProposals(std::nullopt);
  for (auto& [id, task] : tovikToolTasks) task.cancel();
  tovikToolTasks.clear();
  tovikVoiceActivation.cancel();
  tovikVoiceDestination.cancel();
  // Fresh ids make earlier ones stale. A status reply that belongs to an old hold, or any callback
  // holding the old generation, then sees a mismatch and returns.
  tovikHoldGeneration = Uuid::random();
  if (cancelHold && tovik_) tovik_->cancelHold();
  tovikGeneration = Uuid::random();
  clearTovikSnapshot("");
  cancelTovikAnalysis(std::nullopt);
  voice().stop(true);
  tovikAgentID.clear();
  tovikTranscriptSession.clear();
  tovikTranscripts.clear();
  transcriptOrder_.clear();
}

// Also tells the page when no snapshot was held. The timer is cancelled along with the data, so it
// cannot fire later and clear a newer snapshot.
void TovikSession::clearTovikSnapshot(const std::string& detail) {
  tovikSnapshotExpiry.cancel();
  tovikSnapshotExpiry = TaskHandle();
  tovikSnapshot.reset();
  tovikSnapshotPID = 0;
  forward(contextPayload(detail));
}

// No list means all running analyses, while an empty list means none. The ids are collected first
// because the loop erases from the map it would otherwise be walking.
void TovikSession::cancelTovikAnalysis(const std::optional<std::vector<std::string>>& callIDs) {
  std::vector<std::string> ids;
  if (callIDs)
    ids = *callIDs;
  else
    for (const auto& [id, entry] : tovikAnalysis) ids.push_back(id);
  for (const auto& id : ids) {
    auto it = tovikAnalysis.find(id);
    if (it == tovikAnalysis.end()) continue;
    // Cancelling the local task alone would not tell the backend which analysis to end, so it gets
    // the request id as well. Erasing the entry then makes analysisReplied ignore an answer
    // already on its way.
    backend("POST", "/api/tovik/cancel", Json{{"requestID", it->second.requestID}}, kCancelTimeout, nullptr);
    it->second.task.cancel();
    tovikAnalysis.erase(it);
  }
}

// ---- Voice setup check ----

void TovikSession::refreshTovikState(std::optional<Uuid> activationGeneration) {
  // Reports in two parts: permissions at once, since they are known locally, and the voice setup
  // when the backend has answered. activationGeneration is set when a waiting hold depends on that
  // answer.
  if (!tovik_ || !host_) return;
  Uuid generation = tovikGeneration;
  const Platform& p = host_->platform();
  std::string microphone = "notDetermined";
  bool screen = false;
  if (p.permissions) {
    switch (p.permissions->microphoneStatus()) {
      case AuthorizationStatus::restricted:
        microphone = "restricted";
        break;
      case AuthorizationStatus::denied:
        microphone = "denied";
        break;
      case AuthorizationStatus::authorized:
        microphone = "authorized";
        break;
      default:
        break;
    }
    screen = p.permissions->screenCapturePreflight();
  }
  forward(Json{{"type", "state"},
               {"microphone", microphone},
               {"screen", screen},
               {"accessibility", p.accessibility && p.accessibility->isTrusted()},
               {"colorID", tovik_->colorID()}});
  backend(
      "GET", "/api/tovik/status", std::nullopt, kStatusTimeout,
      anchor_.bind([this, generation, activationGeneration](BackendResult replied) {
        // The session may have been stopped, or the hold released, while the request ran. Either
        // makes the answer stale, and it must not change the page or start a hold.
        if (tovikGeneration != generation) return;
        if (activationGeneration && tovikHoldGeneration != *activationGeneration) return;
        bool visible = tovik_ && tovik_->visible();
        bool holding = tovik_ && tovik_->isHolding();
        if (!replied || replied->status != 200 || !replied->body) {
          // The waiting activation is told of the failure before the error is considered. The
          // error is shown only with no voice session active and no activation pending, so it does
          // not replace a live status.
          if (activationGeneration) tovikVoiceActivation.consume(false, *activationGeneration, visible, holding);
          if (!voice().active() && !tovikVoiceActivation.isPending())
            forward(statePayload("error", "Voice setup could not be checked. Hold " + talkKeys() + " to try again."));
          return;
        }
        const Json& reply = *replied->body;
        bool ai = jsonBool(reply, "ai").value_or(false);
        const Json* capabilities = jsonObject(reply, "capabilities");
        Json payload{{"type", "state"},
                     {"configured", ai},
                     {"analysisModel", jsonString(reply, "analysis_model").value_or("")},
                     {"voiceModel", jsonString(reply, "voice_model").value_or("")},
                     {"capabilities", capabilities ? *capabilities : Json::object()}};
        // A check made without an activation leaves the status out while one is pending, so it
        // cannot overwrite what that one shows. A check made for the activation has passed the
        // generation test above and may set it.
        bool armedByThis = activationGeneration && *activationGeneration == tovikHoldGeneration;
        if (!voice().active() && (!tovikVoiceActivation.isPending() || armedByThis)) {
          payload["status"] = ai ? "idle" : "setup";
          payload["detail"] = ai ? "" : "Set up voice in Settings, then hold " + talkKeys() + ".";
        }
        forward(payload);
        // Comes after the forward, so the page has the setup state before a hold can start and
        // send its own.
        if (activationGeneration && tovikVoiceActivation.consume(ai, *activationGeneration, visible, holding))
          startTovikHoldIfStillHeld();
      }));
}

// ---- Companion actions ----

void TovikSession::handleTovikMessage(const Json& message) {
  auto action = message.is_object() ? jsonString(message, "action") : std::nullopt;
  if (!action) return;
  // Hold actions are offered to their own router first; when it returns true the message is done
  // and must not be handled again below.
  if (routeHoldAction(*action, message)) return;
  RealtimeVoice& engine = voice();
  if (*action == "tovikReady") return refreshTovikState(std::nullopt);
  if (*action == "tovikStart") {
    // Starts nothing by itself: it only shows the idle hint, and leaves the page alone when a
    // session is already active.
    if (!engine.active()) forward(statePayload("idle", "Hold " + talkKeys() + " to talk."));
    return;
  }
  if (*action == "tovikStop") {
    stopTovikSession(true);
    return refreshTovikState(std::nullopt);
  }
  if (*action == "tovikClose") {
    // During onboarding, closing leads back out of it and returns before the stop and the hide
    // below.
    if (tovik_ && tovik_->onboarding()) return returnFromArrowOnboarding("tovik");
    stopTovikSession(true);
    if (tovik_) tovik_->hide(true);
    return;
  }
  if (*action == "tovikMute") return engine.toggleMute();
  if (*action == "tovikInterrupt") {
    // The part of the answer already received is saved before the engine is interrupted. The
    // session itself goes on, so generation and snapshot stay as they are.
    flushTovikTranscripts();
    cancelScreenProposals(std::nullopt);
    cancelTovikAnalysis(std::nullopt);
    return engine.interrupt();
  }
  if (*action == "tovikScreen") return shareTovikScreen();
  // Only the companion page sends this: its controller admits messages from that page alone.
  if (*action == "tovikScreenDecision") return reviewScreenProposal(message);
  if (*action == "tovikHoldEnd") {
    // Read before the cancel that follows; the end of this branch needs to know whether an
    // activation was still waiting.
    bool pending = tovikVoiceActivation.isPending();
    tovikVoiceActivation.cancel();
    tovikVoiceDestination.cancel();
    tovikHoldGeneration = Uuid::random();
    std::vector<Point> mark = tovik_ ? tovik_->mark() : std::vector<Point>{};
    // Worked out while the hold is still active, since holdActive is asked before endHold. A
    // stroke under 24 points either way does not count as a circle and the words go alone.
    bool circled = engine.holdActive() && TovikScreen::markBounds(mark).has_value();
    PermissionSources* permissions = host_ ? host_->platform().permissions : nullptr;
    if (circled && permissions && permissions->screenCapturePreflight()) {
      // true tells the engine that a picture will follow. From here shareCircledRegion has to end
      // that wait, with a picture or without one.
      engine.endHold(true);
      // A hold too short to send has no turn to wait for: nothing is captured, and the
      // engine's own status says to hold longer.
      if (engine.awaitingContext()) shareCircledRegion(mark);
    } else {
      engine.endHold(false);
      if (circled)
        forward(contextPayload("Allow Screen Recording to ask about what you circle. Only your words were sent."));
    }
    // The hold was released before its activation led to a session, so the page is put back to
    // idle.
    if (pending && !engine.active()) forward(statePayload("idle", ""));
    return;
  }
  if (*action == "tovikText") {
    // The text is cut to 4000 graphemes before it is trimmed, so blanks at the start count towards
    // the limit. Text of blanks alone is ignored.
    std::string text = trimWhitespace(graphemePrefix(jsonString(message, "text").value_or(""), 4000));
    if (text.empty()) return;
    if (!engine.submitText(text)) forward(statePayload("error", "Start a voice session before sending a question."));
    return;
  }
  if (*action == "tovikSource") {
    auto url = jsonString(message, "url");
    if (!url || graphemeCount(*url) > 2000 || !host_) return;
    auto parsed = UriComponents::parse(*url);
    if (!parsed || !parsed->scheme) return;
    std::string scheme = toLower(*parsed->scheme);
    // The scheme is compared in lower case, so "HTTPS" is accepted, while "file" and "mailto" are
    // not. A link without a host, or with user information in it, is dropped without a message.
    if ((scheme != "https" && scheme != "http") || !parsed->host || parsed->host->empty() || parsed->userInfo) return;
    host_->platform().workspace->openURL(*url);
    return;
  }
}

// ---- Voice events ----

void TovikSession::handleTovikVoice(const Json& event) {
  if (!event.is_object()) return;
  if (!tovik_ || !tovik_->visible()) {
    // A tool call nobody will carry out is answered, so the model does not wait on it.
    std::string status = jsonString(event, "status").value_or("");
    auto callID = jsonString(event, "callID");
    // Only a call the engine still waits for needs an answer; other events are ignored while the
    // companion is hidden.
    if (!callID || !voice().pendingAnalysis(*callID)) return;
    if (status == "analysis")
      voice().resolveTool(*callID, "Analysis did not complete. The companion was closed before the answer arrived.");
    else if (status == "agent-task" || status == "screen-action" || status == "screen-guide")
      // No sentence of the tools fits a call never carried out; this one says what was not
      // done and why, as every tool result does.
      resolveTovikTool(*callID, Json{{"ok", false}, {"error", "The companion is closed. Nothing was done."}});
    return;
  }
  std::string status = jsonString(event, "status").value_or("");
  if (status == "transcript") recordTovikTranscript(event);
  // There is no return here: after the clean-up the event falls through to the end, so the page
  // still learns of the error or the end.
  if (status == "error" || status == "ended") {
    flushTovikTranscripts();
    cancelScreenProposals(std::nullopt);
    clearTovikSnapshot("");
    cancelTovikAnalysis(std::nullopt);
  }
  // Tool events go to their handlers and return, so the raw event is not forwarded to the page.
  if (status == "analysis") return beginTovikAnalysis(event);
  if (status == "agent-task") return delegateTovikAgent(event);
  if (status == "screen-action") return proposeTovikScreen(event);
  if (status == "screen-guide") return guideTovikScreen(event);
  if (status == "analysis-cancelled") {
    std::vector<std::string> ids;
    // Entries that are not strings are skipped. A missing list leaves ids empty, which cancels
    // nothing, unlike passing no list at all.
    if (const Json* list = jsonArray(event, "callIDs"))
      for (const auto& id : *list)
        if (id.is_string()) ids.push_back(id.get<std::string>());
    cancelTovikAnalysis(ids);
    // An id alone does not tell which kind of call it was, so analyses, agent tasks and screen
    // proposals are each given the same list.
    for (const auto& id : ids)
      if (auto it = tovikToolTasks.find(id); it != tovikToolTasks.end()) {
        it->second.cancel();
        tovikToolTasks.erase(it);
      }
    cancelScreenProposals(ids);
    return;
  }
  Json payload = event;
  // An event with a "role" counts as a transcript even when its type says otherwise; the rest goes
  // out as "state".
  bool transcript = jsonString(event, "type") == "transcript" || event.contains("role");
  payload["type"] = transcript ? "transcript" : "state";
  forward(payload);
}

// ---- Screen sharing ----

std::vector<int64_t> TovikSession::exclusions(bool snapshot) const {
  // With snapshot false the list ends before the bar and the session windows. The capture itself
  // also leaves out windows owned by this process, whatever is listed here.
  std::vector<int64_t> ids;
  if (tovik_) ids = tovik_->excludedWindowIDs();
  if (composer_)
    if (auto id = composer_->windowID()) ids.push_back(*id);
  if (!host_) return ids;
  const Needs& ops = *needs_;
  // The answer is an optional inside an optional: nobody answered, or there is no such window.
  // value_or folds both into one empty value, and ids of zero or less are not windows.
  if (auto id = ops.ask(op::DictationWindowID{}).value_or(std::nullopt); id && *id > 0) ids.push_back(*id);
  if (!snapshot) return ids;
  if (Panel* bar = host_->barPanel(); bar && bar->windowNumber() > 0) ids.push_back(bar->windowNumber());
  for (int64_t id : ops.ask(op::SessionWindowIDs{}).value_or(std::vector<int64_t>{}))
    if (id > 0) ids.push_back(id);
  return ids;
}

// Needs host_, which callers test first. The values must stay in the order in which
// TovikScreenServices declares them.
TovikScreenServices TovikSession::screenServices() const {
  const Platform& p = host_->platform();
  return TovikScreenServices{
      *p.screenCapture, *p.permissions,     *p.accessibility, *p.workspace,
      *p.screens,       host_->mainQueue(), host_->clock(),   p.application ? p.application->processId() : 0};
}

void TovikSession::shareTovikScreen() {
  if (!tovik_ || !host_) return;
  RealtimeVoice& engine = voice();
  if (!tovik_->visible() || !engine.isReady())
    return forward(statePayload("error", "Start a voice session, then share the screen you want to discuss."));
  Uuid generation = tovikGeneration;
  Uuid session = engine.sessionID();
  const Platform& p = host_->platform();
  int ownPid = p.application ? p.application->processId() : 0;
  int32_t pid = 0;
  // The application in front is preferred. When that is this process, or there is none, the
  // companion's own target is used instead.
  if (auto front = p.workspace->frontmostApplication(); front && front->pid != ownPid) pid = front->pid;
  if (pid == 0) pid = tovik_->targetPID();
  if (pid <= 0)
    return forward(statePayload("error", "Open the app you want help with, then hold " + talkKeys() + " again."));
  TovikScreen::capture(
      screenServices(), pid, tovik_->displayID(), exclusions(true), {}, std::nullopt,
      anchor_.bind([this, generation, session, pid](TovikScreenOutcome outcome) {
        if (!tovik_ || !tovik_->visible()) return;
        RealtimeVoice& engine = voice();
        // The capture takes time. A stop or a new voice session in between means the picture was
        // meant for another conversation, so it is dropped.
        if (tovikGeneration != generation || engine.sessionID() != session) return;
        if (!outcome) return forward(contextPayload(outcome.error().sentence));
        if (!engine.attachContext(outcome->image, outcome->summary))
          return forward(contextPayload("The voice connection is not ready. Try sharing again."));
        // The old timer must go first. Generation and session are unchanged after a second share,
        // so the earlier timer would pass its test and clear the newer snapshot too soon.
        tovikSnapshotExpiry.cancel();
        // Kept with its capture time so that beginTovikAnalysis can send the same picture along
        // and judge its age.
        tovikSnapshot = Snapshot{outcome->image, outcome->summary, host_->clock().now()};
        tovikSnapshotPID = pid;
        tovikSnapshotExpiry = host_->mainQueue().postAfter(kSnapshotLifetime, anchor_.bind([this, generation, session] {
          if (tovikGeneration != generation || voice().sessionID() != session) return;
          clearTovikSnapshot(kSnapshotExpired);
          // Clearing the local copy is not enough; the engine was given the picture too and is
          // told that it no longer holds.
          voice().invalidateScreenContext();
        }));
        forward(Json{{"type", "context"},
                     {"shared", true},
                     {"label", "Screen snapshot"},
                     {"detail", "Shared once for this session. Share again after the screen changes."}});
      }));
}

void TovikSession::shareCircledRegion(const std::vector<Point>& points) {
  RealtimeVoice& engine = voice();
  auto bounds = TovikScreen::markBounds(points);
  // With nothing to capture the engine is still given an empty context, because it may be waiting
  // for one since the hold ended.
  if (!tovik_ || !host_ || !bounds) return engine.provideHoldContext(std::nullopt, "");
  Uuid session = engine.sessionID();
  // The stroke is in top-left space; the screens list is y-up from the primary's bottom.
  std::optional<uint32_t> display;
  auto screens = host_->platform().screens->screens();
  double primaryHeight = screens.empty() ? 0 : screens.front().frame.height();
  Point centre{bounds->midX(), bounds->midY()};
  for (const auto& s : screens) {
    if (!s.displayID) continue;
    // Turns a y-up frame into top-left space. With a primary height of 900, a screen above it
    // spanning y 900 to 1980 gets top 900 - 1980 = -1080 and reaches down to 0, just above the
    // primary.
    Rect topLeft(s.frame.minX(), primaryHeight - s.frame.maxY(), s.frame.width(), s.frame.height());
    if (topLeft.contains(centre)) {
      display = s.displayID;
      break;
    }
  }
  // A centre that lies on no listed screen falls back to the companion's display.
  if (!display) display = tovik_->displayID();
  // Each capture belongs to the hold released just now. The engine's wait knows no hold: a
  // capture that outlived its own wait must not end the wait of a later hold.
  const Uuid hold = Uuid::random();
  circledHold_ = hold;
  TovikScreen::capture(screenServices(), tovik_->targetPID(), display, exclusions(false), points, tovik_->color(),
                       anchor_.bind([this, session, hold](TovikScreenOutcome outcome) {
                         RealtimeVoice& engine = voice();
                         // A different session has its own wait, which this capture must not
                         // touch, so it leaves without a word.
                         if (engine.sessionID() != session) return;
                         // Its question went without it: say so, and share it with no other.
                         if (circledHold_ != hold || !engine.awaitingContext())
                           return forward(contextPayload(
                               "The circled region arrived too late and was not shared. Only your words were sent."));
                         if (!outcome) {
                           // The wait is ended before the reason is shown, so a failed capture
                           // does not hold up the question.
                           engine.provideHoldContext(std::nullopt, "");
                           return forward(contextPayload(outcome.error().sentence));
                         }
                         // Not stored in tovikSnapshot, so a later analysis is not sent the
                         // circled picture.
                         engine.provideHoldContext(outcome->image, outcome->summary);
                         forward(Json{{"type", "context"},
                                      {"shared", true},
                                      {"label", "Circled region"},
                                      {"detail", "Shared with this question only."}});
                       }));
}

// ---- Deep analysis ----

void TovikSession::beginTovikAnalysis(const Json& event) {
  auto callID = jsonString(event, "callID");
  auto question = jsonString(event, "question");
  if (!callID || !question) return;
  RealtimeVoice& engine = voice();
  if (!engine.pendingAnalysis(*callID)) return;
  Uuid session = engine.sessionID();
  Uuid generation = tovikGeneration;
  // Made anew for each request. The backend is told to cancel by this id, and analysisReplied uses
  // it to tell the current request from an earlier one for the same call.
  std::string requestID = Uuid::random().upper();
  Json body{{"question", *question}, {"verify", jsonBool(event, "verify").value_or(false)}, {"requestID", requestID}};
  if (tovikSnapshot) {
    // The age is checked here as well because the expiry timer may be due but not yet run. An
    // expired picture is replaced by a sentence telling the model to ask for a new one.
    if (host_->clock().now() - tovikSnapshot->capturedAt < kSnapshotLifetime) {
      body["image"] = tovikSnapshot->image;
      body["context"] = tovikSnapshot->summary;
    } else {
      clearTovikSnapshot(kSnapshotExpired);
      body["context"] = kExpiredContext;
      engine.invalidateScreenContext();
    }
  }
  forward(statePayload("analysis", "Taking a closer look\u2026"));
  std::string id = *callID;
  auto task = backend("POST", "/api/tovik/analyze", body, kAnalysisTimeout,
                      anchor_.bind([this, id, requestID, generation, session](BackendResult replied) {
                        analysisReplied(id, requestID, generation, session, replied);
                      }));
  // The entry is stored after sending, and analysisReplied drops a reply without an entry, so the
  // completion must not run inside the send. With no task an empty handle keeps the entry's place.
  tovikAnalysis[id] = Analysis{requestID, task.value_or(TaskHandle())};
}

void TovikSession::analysisReplied(const std::string& callID, const std::string& requestID, const Uuid& generation,
                                   const Uuid& session, const BackendResult& replied) {
  auto it = tovikAnalysis.find(callID);
  // No entry, or another request id, means that this analysis was cancelled or replaced, and the
  // entry of a newer one must be left alone.
  if (it == tovikAnalysis.end() || it->second.requestID != requestID) return;
  tovikAnalysis.erase(it);
  RealtimeVoice& engine = voice();
  if (tovikGeneration != generation || engine.sessionID() != session || !engine.pendingAnalysis(callID)) return;
  // The call stays open in the model until it has an output, so one that cannot be answered
  // still gets the failure sentence.
  if (!tovik_ || !tovik_->visible()) {
    engine.resolveTool(callID, "Analysis did not complete. The companion was closed before the answer arrived.");
    return;
  }
  std::string output;
  const Json* reply = replied && replied->body ? &*replied->body : nullptr;
  // Success takes all three: status 200, an object as body and a string "answer". An answer of
  // another type is handled as a failure.
  if (replied && replied->status == 200 && reply && jsonString(*reply, "answer")) {
    // Written out before "type" is added, so the model gets the reply as the backend sent it and
    // only the page's copy carries the extra field.
    output = dumpJson(*reply);
    Json page = *reply;
    page["type"] = "analysis-result";
    forward(page);
    // The page shows an answer of any size; the engine takes at most 200,000 bytes, and a
    // call it refuses would stay open in the model for good.
    if (output.size() > kMaxToolOutputBytes) output = "Analysis did not complete. The answer was too long to return.";
  } else {
    std::string reason;
    // The backend's own error text comes first, then the transfer error, and the general sentence
    // only when a reply came with neither.
    if (auto e = reply ? jsonString(*reply, "error") : std::nullopt)
      reason = *e;
    else if (!replied)
      reason = transferErrorSentence(replied.error());
    else
      reason = "The service did not return a result.";
    output = "Analysis did not complete. " + reason;
  }
  engine.resolveTool(callID, output);
}

// ---- Transcripts ----

void TovikSession::recordTovikTranscript(const Json& event) {
  std::string role = jsonString(event, "role").value_or("");
  if (role != "user" && role != "assistant") return;
  std::string item = jsonString(event, "item_id").value_or("");
  if (item.empty()) return;
  // The role is part of the key, so a user turn and an answer with the same item id stay apart.
  std::string key = role + "|" + item;
  auto text = jsonString(event, "text");
  if (!text) {
    // Pieces are collected for the assistant only; a user event without text is ignored.
    if (role != "assistant") return;
    if (auto delta = jsonString(event, "delta")) addPendingTranscript(key, *delta);
    return;
  }
  // An answer began with its first piece; a turn that arrives whole begins now.
  uint64_t began = forgetPendingTranscript(key).value_or(++transcriptTurns_);
  // A user turn is saved as soon as it has text, an answer once it is marked final. An answer
  // whose first piece got number 5 keeps 5 even if a user turn took 6 meanwhile, so it sorts ahead
  // of that turn.
  if (role == "user" || jsonBool(event, "final").value_or(false)) persistTovikTranscript(role, *text, item, began);
}

void TovikSession::addPendingTranscript(const std::string& key, const std::string& delta) {
  auto it = tovikTranscripts.find(key);
  if (it == tovikTranscripts.end()) {
    // A peer that streams pieces of ever new items must not grow the table without end.
    if (transcriptOrder_.size() >= kMaxPendingTranscripts) {
      // The oldest turn gives way, leaving both the map and the order list. The two must change
      // together, as flushing walks the list and looks up the text in the map.
      tovikTranscripts.erase(transcriptOrder_.front().key);
      transcriptOrder_.pop_front();
      ++tovikTranscriptsDropped;
    }
    it = tovikTranscripts.emplace(key, std::string()).first;
    transcriptOrder_.push_back({key, ++transcriptTurns_});
  }
  // The cut is made on the joined text, since one grapheme can be split between two pieces. Once
  // the limit is reached, further pieces add nothing.
  it->second = graphemePrefix(it->second + delta, kTranscriptChars);
}

// Returns the number given at the first piece, or nothing for a turn that was never pending. The
// caller's value_or advances the counter in both cases, so numbers can have gaps; only their order
// matters.
std::optional<uint64_t> TovikSession::forgetPendingTranscript(const std::string& key) {
  if (!tovikTranscripts.erase(key)) return std::nullopt;
  auto turn = std::find_if(transcriptOrder_.begin(), transcriptOrder_.end(),
                           [&](const PendingTurn& t) { return t.key == key; });
  if (turn == transcriptOrder_.end()) return std::nullopt;
  uint64_t began = turn->began;
  transcriptOrder_.erase(turn);
  return began;
}

void TovikSession::flushTovikTranscripts() {
  // Both tables are moved out before anything is saved, so each pending answer is handed on once
  // even if saving leads back here.
  auto pending = std::move(tovikTranscripts);
  auto order = std::move(transcriptOrder_);
  tovikTranscripts.clear();
  transcriptOrder_.clear();
  for (const auto& turn : order) {
    // Split at the first bar, so an item id may contain bars itself: "assistant|a|b" gives the
    // role "assistant" and the item "a|b".
    auto bar = turn.key.find('|');
    if (bar == std::string::npos || bar == 0 || bar + 1 == turn.key.size()) continue;
    persistTovikTranscript(turn.key.substr(0, bar), pending[turn.key], turn.key.substr(bar + 1), turn.began);
  }
}

void TovikSession::persistTovikTranscript(const std::string& role, const std::string& text, const std::string& turnID,
                                          uint64_t began) {
  std::string trimmed = trimWhitespace(text);
  // Text is kept only for a known agent and transcript session; blank text makes no record.
  if (tovikAgentID.empty() || tovikTranscriptSession.empty() || trimmed.empty() || !host_) return;
  Json record{{"agent_id", tovikAgentID},
              {"role", role},
              {"text", graphemePrefix(trimmed, kTranscriptChars)},
              {"session_id", tovikTranscriptSession},
              {"turn_id", graphemePrefix(turnID, kTurnIDChars)}};
  // With the queue full the record that has waited longest is dropped and counted, which bounds
  // memory while the backend is slow to answer.
  if (transcriptOutbox_.size() >= kMaxQueuedTranscripts) {
    transcriptOutbox_.pop_front();
    ++tovikTranscriptsDropped;
  }
  // An answer cut off earlier is flushed after the turns that followed it were made; among
  // the records still waiting it takes its place in the conversation.
  auto at = std::upper_bound(transcriptOutbox_.begin(), transcriptOutbox_.end(), began,
                             [](uint64_t b, const QueuedTranscript& q) { return b < q.began; });
  // With 3, 6 and 7 waiting, a record numbered 5 goes in front of 6. Records already sent are not
  // reordered, so the order holds only among those still here.
  transcriptOutbox_.insert(at, QueuedTranscript{began, std::move(record)});
  sendTranscripts();
}

// A transcript is a conversation: its records go out one at a time, each after the backend
// answered the one before, since concurrent requests would be stored in any order.
void TovikSession::sendTranscripts() {
  while (!transcriptSending_ && !transcriptOutbox_.empty() && host_) {
    Json record = std::move(transcriptOutbox_.front().record);
    transcriptOutbox_.pop_front();
    // Set before the request, because the completion can run inside the call and set it back.
    // Setting it afterwards would leave it true with nothing under way, and no further record
    // would go out.
    transcriptSending_ = true;
    auto started = host_->localService().agentRequest("/api/agent-voice", record, anchor_.bind([this](LocalReply) {
      // The reply is not examined, so a record that failed is not sent again and the next one
      // follows.
      transcriptSending_ = false;
      refreshAgentState();
      sendTranscripts();
    }));
    // A refused request has already run its completion.
    (void)started;
  }
}

// ---- Tool results and agent delegation ----

void TovikSession::resolveTovikTool(const std::string& callID, const Json& result) {
  std::string text = dumpJson(result);
  if (text.empty() || !isValidUtf8(text)) return;
  voice().resolveTool(callID, text);
}

void TovikSession::delegateTovikAgent(const Json& event) {
  auto callID = jsonString(event, "callID");
  if (!callID || !host_) return;
  RealtimeVoice& engine = voice();
  if (!engine.pendingAnalysis(*callID)) return;
  auto task = jsonString(event, "task");
  auto kind = jsonString(event, "kind");
  if (!task || !kind) return;
  std::string spoken = trimWhitespace(jsonString(event, "agent_name").value_or(""));
  // Must stay alive to the end of the method: list, matches and agent below all point into it.
  Json agents = workspaceAgents();
  const Json* list = jsonArray(agents, "agents");
  std::vector<const Json*> matches;
  std::string spokenKey = spoken.empty() ? "" : nameKey(spoken);
  if (list)
    for (const auto& agent : *list) {
      // An agent without the "archived" field counts as active, since an empty optional does not
      // equal true.
      if (!agent.is_object() || jsonBool(agent, "archived") == true) continue;
      if (!spoken.empty()) {
        auto name = jsonString(agent, "name");
        if (name && nameKey(*name) == spokenKey) matches.push_back(&agent);
      } else if (jsonString(agent, "id") == tovikAgentID) {
        matches.push_back(&agent);
      }
    }
  auto clarify = [&](const std::string& sentence) {
    resolveTovikTool(*callID, Json{{"ok", false}, {"clarification_required", true}, {"error", sentence}});
  };
  // No match and several matches are both refused. Two agents called "Zoe" and "Zoë" share one
  // key, so either name leads to the question instead of a guess.
  if (matches.size() != 1 || !jsonString(*matches[0], "id"))
    return clarify(spoken.empty()
                       ? "Choose an agent in the workspace, or name one exact agent. No task was started."
                       : "That name does not identify one unique agent. Ask which agent the user means; no task was "
                         "started.");
  const Json& agent = *matches[0];
  std::string agentID = *jsonString(agent, "id");
  Uuid session = engine.sessionID();
  Uuid generation = tovikGeneration;
  // The task was phrased by a model that has read untrusted screen content: the backend is
  // told where it comes from and grants it no more than a typed request.
  Json body{{"action", "send"}, {"agent_id", agentID}, {"text", *task}, {"kind", *kind}, {"origin", "voice_model"}};
  const Json* contexts = jsonArray(agent, "context");
  // A collection is passed on only when the agent has exactly one context; with several there
  // would be no telling which one was meant.
  if (contexts && contexts->size() == 1 && (*contexts)[0].is_object())
    if (auto collection = jsonString((*contexts)[0], "collection_id")) body["collection_id"] = *collection;
  if (*kind == "connected_readonly") {
    std::vector<std::string> accounts;
    if (contexts)
      for (const auto& c : *contexts)
        if (c.is_object())
          if (auto account = jsonString(c, "account_id")) accounts.push_back(*account);
    // Only contexts with an account id are counted, so an agent with three contexts and one
    // account passes. Two accounts, or none, lead back to the user before any request is made.
    if (accounts.size() != 1)
      return clarify("Choose one assigned authenticated Calendar account for this agent. No account was read.");
    body["account_id"] = accounts[0];
  }
  std::string id = *callID;
  auto started = host_->localService().agentRequest(
      "/api/agent-chat", body, anchor_.bind([this, id, agentID, session, generation](LocalReply result) {
        // Removed before the stale tests, so a finished task leaves the table even when its
        // session is over. The agent list is refreshed in that case too, as the run may have been
        // queued anyway.
        tovikToolTasks.erase(id);
        refreshAgentState();
        RealtimeVoice& engine = voice();
        if (engine.sessionID() != session || tovikGeneration != generation || !engine.pendingAnalysis(id)) return;
        // Two failures share this branch: no reply at all, which has its own sentence, and a reply
        // without content, which gets the general one.
        if (!result || !*result)
          return resolveTovikTool(
              id, Json{{"ok", false},
                       {"error", result ? "The agent did not accept the task. No completion was verified."
                                        : result.error().sentence}});
        Json accepted{{"ok", true}, {"agent_id", agentID}, {"result", **result}, {"detail", kRunQueued}};
        // A reply the engine cannot take would leave the call open for good; the model is
        // still told that the run was queued, without the reply.
        if (dumpJson(accepted).size() > kMaxToolOutputBytes)
          accepted = Json{{"ok", true}, {"agent_id", agentID}, {"detail", kRunQueuedReplyTooLong}};
        resolveTovikTool(id, accepted);
      }));
  // A refused request returns no handle and has already run its completion, so nothing is stored
  // for it that would never be erased.
  if (started) tovikToolTasks[id] = *started;
}

// ---- Instruction refresh ----

void TovikSession::refreshVoiceInstructions() {
  if (!tovik_ || !tovik_->visible() || !host_) return;
  RealtimeVoice& engine = voice();
  if (!engine.active()) return;
  Uuid session = engine.sessionID();
  Json body{{"assistant", "tovik"}};
  // Left out rather than sent empty when the session has no agent chosen.
  if (!tovikAgentID.empty()) body["agent_id"] = tovikAgentID;
  host_->localService().localRequest("/api/agent-voice-refresh", body, LocalService::kDefaultTimeout,
                                     anchor_.bind([this, session](LocalReply result) {
                                       // The instructions were fetched for one voice session and
                                       // are not applied to another that began meanwhile.
                                       if (voice().sessionID() != session) return;
                                       if (!tovik_ || !tovik_->visible() || !result || !*result) return;
                                       auto text = jsonString(**result, "instructions");
                                       // A failed request or an empty text leaves the engine with
                                       // the instructions it already has.
                                       if (!text || text->empty()) return;
                                       voice().updateInstructions(*text);
                                     }));
}

}  // namespace qv
