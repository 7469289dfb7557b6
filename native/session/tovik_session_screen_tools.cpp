// The voice model's screen tools: pointing at one control, and screen actions that wait for
// the user's review on the workspace and companion pages before anything is pressed or typed.

#include <algorithm>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/bridge/local_service.h"
#include "native/bridge/page_calls.h"
#include "native/session/tovik_session.h"
#include "native/voice/realtime_voice.h"

namespace qv {
namespace {

// Two flows start here. Guidance highlights one control for the voice model and answers its tool
// call at once. A proposal is parked in screenProposals, highlighted and sent to the pages, and
// reaches the executor's execute only after a review message says allow. Both flows refuse to
// start while a desktop task runs or a proposal is waiting, because they share one highlight.
// Expiry, denial, execution results and cancellation all end in completeScreenProposal, which
// clears the shared state and reports the outcome.
const char* const kGuidanceBusy = "Finish the current screen task or review before showing another target.";
const char* const kProposalPending = "Review or cancel the current action before requesting another.";
const char* const kDesktopBusy = "Stop the existing Desktop task before reviewing another screen controller.";
const char* const kExpired = "The approval expired. No action was executed.";
const char* const kDeclined = "You declined this action. Nothing was executed.";
const char* const kTurnChanged = "The voice turn changed. No action was executed.";
const char* const kCancelled = "The pending action was cancelled. Nothing was executed.";
const char* const kCancelledExecuting =
    "Stopped after the approved action was requested. Review its effect; verification was cancelled.";
const char* const kHighlighted =
    "One actual visible accessibility target was highlighted. No click, text insertion, or navigation occurred. Its "
    "bounds describe this observation only.";

// Caps for the strings a workspace page supplies, applied in reviewScreenProposal before the
// request becomes a proposal.
constexpr size_t kRequestRunIDChars = 128;
constexpr size_t kRequestTargetChars = 160;
constexpr size_t kRequestTextChars = 3000;

}  // namespace

// The workspace page gets the message only with a host and only if it encodes; forward receives it
// in either case.
void TovikSession::sendScreenMessage(const Json& message) {
  if (host_)
    if (auto text = PageCalls::encode(message))
      needs_->perform(op::EvaluateWorkspaceScript{.script = PageCalls::onboardingScript("nativeWorkspace", *text)});
  forward(message);
}

void TovikSession::showHighlight(const Rect& frame, const std::string& label) {
  if (!host_) return;
  needs_->perform(op::ShowDesktopHighlight{.frame = frame, .label = label});
}

void TovikSession::postScreenReceipt(const Json& receipt) {
  if (!host_) return;
  // The reply's content is ignored. Its arrival is only the signal to refresh the agent state,
  // which may now include this receipt.
  host_->localService().agentRequest("/api/agent-screen-receipt", receipt,
                                     anchor_.bind([this](LocalReply) { refreshAgentState(); }));
}

// ---- Guidance ----

void TovikSession::guideTovikScreen(const Json& event) {
  auto callID = jsonString(event, "callID");
  if (!callID || !screenExecutor_) return;
  RealtimeVoice& engine = voice();
  // A call the voice engine no longer holds as pending gets neither an answer nor a highlight, so
  // a late event cannot change what is on screen.
  if (!engine.pendingAnalysis(*callID)) return;
  auto target = jsonString(event, "target");
  if (!target) return;
  auto refuse = [&](const std::string& sentence) {
    resolveTovikTool(*callID, Json{{"ok", false}, {"clarification_required", true}, {"error", sentence}});
  };
  // A new highlight would replace the one that shows the user which control is under review.
  if (desktopRunning() || !screenProposals.empty()) return refuse(kGuidanceBusy);
  // The executor is used here only to find and check the target. The record never enters
  // screenProposals, so it cannot be approved or executed from there.
  auto proposed = screenExecutor_->propose(tovikAgentID, "", *callID, engine.sessionID().upper(),
                                           tovik_ ? tovik_->targetPID() : 0, "guide", *target, "");
  if (!proposed) return refuse(proposed.error().message);
  std::shared_ptr<NativeScreenProposal> record = *proposed;
  showHighlight(record->fields().elementFrame, record->target());
  // The overlay is shared: once anything else hides or replaces this highlight, the re-check
  // stops without touching what is on screen now.
  std::optional<int64_t> overlay = needs_->ask(op::GuidanceOverlay{});
  // The callback shares ownership of the record, which keeps it alive between checks although no
  // map holds it.
  guidanceTimer_ = host_->mainQueue().repeat(kGuidanceRecheck,
                                             anchor_.bind([this, record, overlay] { checkGuidance(record, overlay); }));
  resolveTovikTool(*callID, Json{{"ok", true},
                                 {"status", "verified"},
                                 {"target", record->target()},
                                 {"app", record->fields().appName},
                                 {"detail", kHighlighted}});
  // Receipts are filed under an agent. Without one, the tool answer above is the only report.
  if (!tovikAgentID.empty())
    postScreenReceipt(
        Json{{"agent_id", tovikAgentID},
             {"proposal_id", record->id()},
             {"action", "guide"},
             {"status", "verified"},
             {"detail", "Highlighted \u201C" + record->target() + "\u201D in " + record->fields().appName +
                            " using its actual Accessibility bounds. No app action was performed."}});
}

void TovikSession::checkGuidance(const std::shared_ptr<NativeScreenProposal>& record, std::optional<int64_t> overlay) {
  // This comparison has to come before the hide below. If guidance recorded overlay 7 and a review
  // has since put up overlay 8, hiding first would remove the review's highlight.
  if (needs_->ask(op::GuidanceOverlay{}) != overlay) {
    guidanceTimer_.cancel();
    return;
  }
  bool stale = host_->clock().now() - record->created() > kGuidanceLifetime;
  // Age is tested first, so an expired record is dropped without asking the executor to look at
  // the target again.
  if (stale || !screenExecutor_->targetStillMatches(*record)) {
    guidanceTimer_.cancel();
    needs_->perform(op::HideGuidance{});
  }
}

// ---- Screen action proposals ----

void TovikSession::proposeTovikScreen(const Json& event) {
  auto callID = jsonString(event, "callID");
  if (!callID) return;
  RealtimeVoice& engine = voice();
  if (!engine.pendingAnalysis(*callID)) return;
  auto action = jsonString(event, "action");
  if (!action) return;
  // A missing target or text is passed on as an empty string, and propose decides whether the
  // action can do without it. The session ID goes along so that a later approval can be checked
  // against the voice session that asked.
  makeScreenProposal(tovikAgentID, "", *callID, engine.sessionID(), tovik_ ? tovik_->targetPID() : 0, *action,
                     jsonString(event, "target").value_or(""), jsonString(event, "text").value_or(""));
}

void TovikSession::refuseScreenProposal(const std::string& agentID, const std::string& runID,
                                        const std::optional<std::string>& callID, const std::string& sentence) {
  // Requests from a workspace page carry no call ID, so for them only the page messages below are
  // sent. No proposal was stored, hence the result has no id field.
  if (callID) resolveTovikTool(*callID, Json{{"ok", false}, {"error", sentence}});
  if (host_)
    if (auto text = PageCalls::encode(Json{{"type", "screen-result"},
                                           {"agent_id", agentID},
                                           {"run_id", runID},
                                           {"status", "rejected"},
                                           {"detail", sentence}}))
      needs_->perform(op::EvaluateWorkspaceScript{.script = PageCalls::onboardingScript("nativeWorkspace", *text)});
  forward(Json{{"type", "screen-result"}, {"status", "rejected"}, {"detail", sentence}});
}

// Voice requests arrive with both a call ID and a session; page requests arrive with neither. That
// difference later decides whether approval is checked against the voice session and whether a
// tool call is answered.
void TovikSession::makeScreenProposal(const std::string& agentID, const std::string& runID,
                                      std::optional<std::string> callID, std::optional<Uuid> session, int32_t pid,
                                      const std::string& action, const std::string& target, const std::string& text) {
  if (!host_ || !screenExecutor_) return;
  // This function adds only to an empty map, so a request made during a review is refused rather
  // than queued.
  if (!screenProposals.empty()) return refuseScreenProposal(agentID, runID, callID, kProposalPending);
  if (desktopRunning()) return refuseScreenProposal(agentID, runID, callID, kDesktopBusy);
  // The session is stored in upper case because the later checks compare it as a string with
  // upper().
  auto proposed = screenExecutor_->propose(agentID, runID, callID,
                                           session ? std::optional<std::string>(session->upper()) : std::nullopt, pid,
                                           action, target, text);
  if (!proposed) return refuseScreenProposal(agentID, runID, callID, proposed.error().message);
  std::shared_ptr<NativeScreenProposal> proposal = *proposed;
  // Stored before the pages hear of it, so that a decision sent back finds its entry.
  screenProposals[proposal->id()] = proposal;
  showHighlight(proposal->fields().elementFrame, "Review: " + proposal->target());
  sendScreenMessage(Json{{"type", "screen-proposal"}, {"proposal", proposal->payload()}});
  // This timer is not cancelled when a proposal ends early. The guard inside makes it do nothing
  // if the entry is gone, belongs to another proposal, or is already executing, so an approved
  // action is not reported as expired halfway through.
  host_->mainQueue().postAfter(kProposalLifetime, anchor_.bind([this, proposal] {
    auto it = screenProposals.find(proposal->id());
    if (it == screenProposals.end() || it->second != proposal || proposal->executing) return;
    completeScreenProposal(proposal, "rejected", kExpired);
  }));
}

// One message kind serves two purposes. With the id of a waiting proposal and a decision it is a
// verdict; otherwise it is read as a request for a new proposal, and ignored unless it names an
// action and an agent.
void TovikSession::reviewScreenProposal(const Json& message) {
  if (!message.is_object()) return;
  auto id = jsonString(message, "id");
  auto decision = jsonString(message, "decision");
  auto pending = id ? screenProposals.find(*id) : screenProposals.end();
  if (pending != screenProposals.end() && decision) {
    std::shared_ptr<NativeScreenProposal> proposal = pending->second;
    // Once approved, further verdicts are ignored: a second allow cannot execute the action twice,
    // and a late deny changes nothing.
    if (proposal->executing) return;
    if (*decision == "allow") {
      // Time passes between proposal and approval, so a voice proposal is checked again here. If
      // the session differs or the call is no longer pending, it ends as cancelled without being
      // executed. Page proposals have no session and skip this.
      if (const auto& session = proposal->fields().session) {
        RealtimeVoice& engine = voice();
        if (*session != engine.sessionID().upper() || !engine.pendingAnalysis(proposal->fields().callID.value_or("")))
          return completeScreenProposal(proposal, "cancelled", kTurnChanged);
      }
      // Set before execute starts, because this flag is what holds off repeated verdicts and the
      // expiry timer.
      proposal->executing = true;
      screenExecutor_->execute(proposal,
                               anchor_.bind([this, proposal](const std::string& status, const std::string& detail) {
                                 // cancelScreenProposals has already completed this proposal, so
                                 // reporting again would send a second result and receipt.
                                 if (proposal->cancelled) return;
                                 completeScreenProposal(proposal, status, detail);
                               }));
    } else if (*decision == "deny") {
      completeScreenProposal(proposal, "rejected", kDeclined);
    }
    // A decision other than allow or deny leaves the proposal waiting until it expires or is
    // cancelled.
    return;
  }
  // Not a decision on the pending proposal: a workspace page asking for one for its agent.
  auto action = jsonString(message, "action");
  auto agent = jsonString(message, "agent_id");
  if (!action || !agent) return;
  // Only an agent in the current workspace list may ask. An unknown ID is dropped without a reply.
  bool known = false;
  Json agents = workspaceAgents();
  if (const Json* list = jsonArray(agents, "agents"))
    for (const auto& entry : *list)
      if (entry.is_object() && jsonString(entry, "id") == *agent) known = true;
  if (!known) return;
  int32_t pid = 0;
  if (host_) pid = static_cast<int32_t>(needs_->ask(op::WorkspaceTargetPID{}).value_or(0));
  makeScreenProposal(*agent, graphemePrefix(jsonString(message, "run_id").value_or(""), kRequestRunIDChars),
                     std::nullopt, std::nullopt, pid, *action,
                     graphemePrefix(jsonString(message, "target").value_or(""), kRequestTargetChars),
                     graphemePrefix(jsonString(message, "text").value_or(""), kRequestTextChars));
}

void TovikSession::completeScreenProposal(const std::shared_ptr<NativeScreenProposal>& proposal,
                                          const std::string& status, const std::string& detail) {
  // Erased before anything is reported, so whoever reacts to the result can already propose again.
  screenProposals.erase(proposal->id());
  // A guidance timer may still be running from an earlier highlight, so it stops together with the
  // overlay.
  guidanceTimer_.cancel();
  if (host_) needs_->perform(op::HideGuidance{});
  const auto& f = proposal->fields();
  sendScreenMessage(Json{{"type", "screen-result"},
                         {"id", proposal->id()},
                         {"agent_id", f.agentID},
                         {"run_id", f.runID},
                         {"status", status},
                         {"detail", detail}});
  RealtimeVoice& engine = voice();
  // The tool call is answered only if the same session still has it pending. After a changed turn,
  // the pages and the receipt still get the cancelled status, but the voice model gets nothing. Of
  // all statuses only "verified" counts as ok.
  if (f.session && *f.session == engine.sessionID().upper() && f.callID && engine.pendingAnalysis(*f.callID))
    resolveTovikTool(
        *f.callID,
        Json{{"ok", status == "verified"}, {"status", status}, {"detail", detail}, {"action", proposal->action()}});
  if (!f.agentID.empty()) {
    Json receipt{{"agent_id", f.agentID},
                 {"proposal_id", proposal->id()},
                 {"action", proposal->action()},
                 {"status", status},
                 {"detail", detail}};
    // Voice proposals have an empty run ID, and the field is then left out rather than sent empty.
    if (!f.runID.empty()) receipt["run_id"] = f.runID;
    postScreenReceipt(receipt);
  }
}

// No list means cancel everything. With a list, only proposals whose call ID appears in it are
// cancelled; a page proposal has none and is compared as an empty string.
void TovikSession::cancelScreenProposals(const std::optional<std::vector<std::string>>& callIDs) {
  // Collected first because completeScreenProposal erases from the map, which would invalidate the
  // iterator of a loop over it.
  std::vector<std::shared_ptr<NativeScreenProposal>> selected;
  for (const auto& [id, proposal] : screenProposals) {
    std::string call = proposal->fields().callID.value_or("");
    if (!callIDs || std::find(callIDs->begin(), callIDs->end(), call) != callIDs->end()) selected.push_back(proposal);
  }
  for (const auto& proposal : selected) {
    // Set before completing, so that a result arriving later from the executor is dropped. The
    // executing flag stays set after approval and selects the wording that tells the user the
    // action may have had an effect.
    proposal->cancelled = true;
    completeScreenProposal(proposal, "cancelled", proposal->executing ? kCancelledExecuting : kCancelled);
  }
}

}  // namespace qv
