#pragma once
// The assistant session coordinator: joins the companion, the voice engine, screen context,
// deep analysis and the voice model's tools. Main queue only; stale replies are told apart
// by the session generation, the voice session id and the engine's pending calls.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/automation/screen_executor.h"
#include "native/base/executor.h"
#include "native/base/json.h"
#include "native/base/uuid.h"
#include "native/bridge/app_host.h"
#include "native/companion/tovik_session_values.h"
#include "native/platform/geometry.h"
#include "native/session/tovik_screen.h"

namespace qv {

class RealtimeVoice;
class TovikComposer;

// What the coordinator reads of the companion and asks of it.
class TovikCompanionView {
 public:
  virtual ~TovikCompanionView() = default;
  virtual bool visible() const = 0;
  // The talk hold is active and its keys are still held.
  virtual bool isHolding() const = 0;
  // The application the companion works for.
  virtual int32_t targetPID() const = 0;
  virtual std::optional<uint32_t> displayID() const = 0;
  // The companion's own panels and overlays.
  virtual std::vector<int64_t> excludedWindowIDs() const = 0;
  virtual std::string colorID() const = 0;
  virtual Color color() const = 0;
  // The circling stroke, top-left global points.
  virtual std::vector<Point> mark() const = 0;
  // One page message to the companion page.
  virtual void forward(const Json& payload) = 0;
  virtual void cancelHold() = 0;
  virtual void hide(bool animated) = 0;
  virtual bool onboarding() const = 0;
  // Presentation, for typed questions and the return to onboarding.
  virtual bool collapsed() const = 0;
  virtual void show(TovikActivationSource source) = 0;
  virtual void expand(bool passive) = 0;
  virtual void setOnboarding(bool on) = 0;
};

class TovikSession final : public AppSubsystem {
 public:
  static constexpr double kSnapshotLifetime = 120;
  static constexpr double kAnalysisTimeout = 105;
  static constexpr double kStatusTimeout = 5;
  static constexpr double kCancelTimeout = 5;

  // `voice` is the engine the session drives; it lives as long as the application.
  explicit TovikSession(std::function<RealtimeVoice*()> voice);
  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

  // The companion, once it exists; null hides every companion step.
  void setCompanion(TovikCompanionView* companion) { tovik_ = companion; }

  // Session state.
  void stopTovikSession(bool cancelHold = true);
  void clearTovikSnapshot(const std::string& detail = "");
  void cancelTovikAnalysis(const std::optional<std::vector<std::string>>& callIDs);

  // Voice setup check; with a generation it also decides the armed hold of that generation.
  void refreshTovikState(std::optional<Uuid> activationGeneration);

  // Every companion action message.
  void handleTovikMessage(const Json& message);

  // Every voice engine event.
  void handleTovikVoice(const Json& event);

  // Screen sharing.
  void shareTovikScreen();
  void shareCircledRegion(const std::vector<Point>& points);

  // Deep analysis.
  void beginTovikAnalysis(const Json& event);

  // Transcripts.
  void recordTovikTranscript(const Json& event);
  void flushTovikTranscripts();

  // Tool results and agent delegation.
  void resolveTovikTool(const std::string& callID, const Json& result);
  void delegateTovikAgent(const Json& event);

  void refreshVoiceInstructions();

  // Holds, typed questions and the return to onboarding.
  void beginTovikHold();
  void startTovikHoldIfStillHeld();
  void toggleTovikComposer();
  // False when the question was not taken; the page has been told.
  bool sendTovikText(const std::string& text);
  void returnFromArrowOnboarding(const std::string& step);
  // The typed-question composer, once it exists.
  void setComposer(TovikComposer* composer) { composer_ = composer; }

  // ---- Screen tools: guidance highlights and reviewed screen actions ----
  static constexpr double kProposalLifetime = 30;
  static constexpr double kGuidanceRecheck = 0.2;
  static constexpr double kGuidanceLifetime = 8;
  void proposeTovikScreen(const Json& event);
  void guideTovikScreen(const Json& event);
  // `callID` and `session` belong to a voice tool call; page requests have neither.
  void makeScreenProposal(const std::string& agentID, const std::string& runID, std::optional<std::string> callID,
                          std::optional<Uuid> session, int32_t pid, const std::string& action,
                          const std::string& target, const std::string& text);
  // A decision on the pending proposal, or a workspace page's request for one.
  void reviewScreenProposal(const Json& message);
  void completeScreenProposal(const std::shared_ptr<NativeScreenProposal>& proposal, const std::string& status,
                              const std::string& detail);
  // Every pending proposal when `callIDs` is absent.
  void cancelScreenProposals(const std::optional<std::vector<std::string>>& callIDs);
  std::map<std::string, std::shared_ptr<NativeScreenProposal>> screenProposals;

  struct Snapshot {
    std::string image;
    std::string summary;
    double capturedAt = 0;  // wall clock
  };
  struct Analysis {
    std::string requestID;
    TaskHandle task;
  };

  // State, readable by tests.
  std::optional<Snapshot> tovikSnapshot;
  TaskHandle tovikSnapshotExpiry;
  int32_t tovikSnapshotPID = 0;
  Uuid tovikGeneration = Uuid::random();
  Uuid tovikHoldGeneration = Uuid::random();
  TovikVoiceActivationIntent tovikVoiceActivation;
  std::map<std::string, Analysis> tovikAnalysis;
  std::string tovikAgentID;
  TovikVoiceDestination tovikVoiceDestination;
  std::string tovikTranscriptSession;
  std::map<std::string, std::string> tovikTranscripts;
  // Pending answers and records dropped because their bounds were reached.
  size_t tovikTranscriptsDropped = 0;
  static constexpr size_t kMaxPendingTranscripts = 64;
  static constexpr size_t kMaxQueuedTranscripts = 256;
  std::map<std::string, TaskHandle> tovikToolTasks;

 private:
  friend struct TovikSessionTestAccess;

  RealtimeVoice& voice() const;
  void forward(const Json& payload);
  std::string talkKeys() const;
  bool desktopRunning() const;
  // `began` places the turn in the conversation: the order its record goes out in.
  void persistTovikTranscript(const std::string& role, const std::string& text, const std::string& turnID,
                              uint64_t began);
  void addPendingTranscript(const std::string& key, const std::string& delta);
  std::optional<uint64_t> forgetPendingTranscript(const std::string& key);
  void sendTranscripts();
  struct PendingTurn {
    std::string key;  // of tovikTranscripts
    uint64_t began = 0;
  };
  std::deque<PendingTurn> transcriptOrder_;  // oldest first
  struct QueuedTranscript {
    uint64_t began = 0;
    Json record;
  };
  std::deque<QueuedTranscript> transcriptOutbox_;  // by the order the turns began
  uint64_t transcriptTurns_ = 0;                   // turns begun so far
  bool transcriptSending_ = false;
  void refreshAgentState();
  Json workspaceAgents() const;
  // A backend reply: its status, and its body when that is a JSON object. A failure is the
  // transport's own short text.
  struct BackendReply {
    int status = 0;
    std::optional<Json> body;
  };
  using BackendResult = Result<BackendReply, std::string>;
  std::optional<TaskHandle> backend(const std::string& method, const std::string& path, std::optional<Json> body,
                                    double timeout, std::function<void(BackendResult)> done);
  std::vector<int64_t> exclusions(bool snapshot) const;
  TovikScreenServices screenServices() const;
  void analysisReplied(const std::string& callID, const std::string& requestID, const Uuid& generation,
                       const Uuid& session, const BackendResult& replied);

  void refuseScreenProposal(const std::string& agentID, const std::string& runID,
                            const std::optional<std::string>& callID, const std::string& sentence);
  void sendScreenMessage(const Json& message);
  void showHighlight(const Rect& frame, const std::string& label);
  void checkGuidance(const std::shared_ptr<NativeScreenProposal>& record, std::optional<int64_t> overlay);
  void postScreenReceipt(const Json& receipt);
  std::unique_ptr<NativeScreenExecutor> screenExecutor_;
  ScopedTask guidanceTimer_;
  // The hold whose circled region is being captured; renewed with every capture.
  Uuid circledHold_ = Uuid::random();

  std::function<RealtimeVoice*()> voice_;
  AppHost* host_ = nullptr;
  // What the session performs and asks of the others, set with host_.
  using Needs =
      AppNeeds<op::HideGuidance, op::TalkKeys, op::DesktopRunning, op::WorkspaceAgents, op::RefreshAgentState,
               op::DictationWindowID, op::SessionWindowIDs, op::EvaluateWorkspaceScript, op::ShowDesktopHighlight,
               op::GuidanceOverlay, op::WorkspaceTargetPID, op::DictationRunning, op::StopSpeech,
               op::SetOnboardingDismissed, op::ShowOnboarding, op::NavigateOnboarding, op::RequestPermission>;
  std::optional<Needs> needs_;
  TovikCompanionView* tovik_ = nullptr;

  // Holds, typed questions and the return to onboarding.
  void attachHolds(AppHost& host);
  bool routeHoldAction(const std::string& action, const Json& message);
  std::string workspaceSelectedAgentID() const;
  TovikComposer* composer_ = nullptr;

  WeakAnchor anchor_;  // last member
};

}  // namespace qv
