#pragma once
// The workspace controller: shows the workspace page in a notch panel at the top centre of a
// display, drives every notch panel from one 60 Hz tick, polls the backend's agents every 5 s,
// reports the runtime state every 30 s, queues toasts, acts on deep links, wires integration
// suggestions to the workspace and runs the onboarding panel. One subsystem attached to the
// application; everything runs on the main queue.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json.h"
#include "native/bridge/app_host.h"
#include "native/companion/shortcut_recorder.h"
#include "native/companion/workspace_companion.h"
#include "native/links/integration_suggestion_monitor.h"
#include "native/links/native_deep_link_queue.h"
#include "native/notch/native_agent_selection.h"
#include "native/notch/native_workspace_presentation.h"
#include "native/notch/notch_dwell_ring.h"
#include "native/notch/notch_hover_gate.h"
#include "native/notch/notch_menu_bar_probe.h"
#include "native/notch/notch_surface.h"
#include "native/platform/key_events.h"

namespace qv {

class WorkspaceController final : public AppSubsystem {
 public:
  // Seconds from 1970 to the reference date 2001-01-01, the time base of the notch tick.
  static constexpr double referenceDateOffset = 978307200;
  static constexpr double tickInterval = 1.0 / 60;
  static constexpr double pollInterval = 5;
  static constexpr double heartbeatInterval = 30;
  static constexpr size_t maxQueuedEvents = 6;
  static constexpr size_t maxPendingToasts = 5;
  static constexpr double pendingOpenLifetime = 120;
  static constexpr const char* signInNotice =
      "Sign in to finish connecting that app, then try again from Settings \u2192 Integrations.";
  static constexpr const char* connectFailedNotice =
      "That app couldn't be connected right now. Try again from Settings \u2192 Integrations.";

  WorkspaceController();
  ~WorkspaceController() override;

  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;
  // The companion controller, once it exists; null again when it goes away.
  void setCompanion(WorkspaceCompanion* companion) { tovik_ = companion; }

  // ---- Panel presentation ----
  void showWorkspace(bool expanded = false, bool passive = false,
                     std::optional<NativeWorkspacePresentation> presentation = std::nullopt);
  void hideWorkspace(bool suppressHover = false, bool idle = true);
  struct RestingShape {
    NotchSilhouette shape;
    NotchMetrics metrics;
  };
  std::optional<RestingShape> workspaceRestingShape();
  void positionWorkspace(bool animated = false);
  void sendWorkspaceGeometry(const NotchSilhouette& silhouette, const NotchMetrics& metrics);

  // ---- Page messages and shortcut recording ----
  void sendWorkspace(const Json& payload);
  Json workspaceState() const;
  void sendWorkspaceState();
  void refreshWorkspaceState();
  void sendShortcuts();
  std::string talkKeys() const;
  void shortcutsChanged();
  void startShortcutRecording(ShortcutSlot slot);
  void recordShortcutKey(const KeyDownEvent& event);
  void saveRecordedShortcut(const ShortcutTrigger& trigger, ShortcutSlot slot);
  void stopShortcutRecording();

  // ---- Monitoring and the tick ----
  void startWorkspaceMonitoring();
  void saveWorkspaceSize();
  void tickWorkspace();
  double tickOnboardingHover(Point pointer, double now);
  void followPointerDisplay(Point pointer);
  void restoreOnboardingNotch();
  void frontmostAppChanged();
  // Runs `body` with the notch panels lowered below modal windows.
  void belowModal(const std::function<void()>& body);
  void lowerPanelsForModal();
  void restorePanelsAfterModal();
  void stopWorkspaceTimers();

  // ---- Agents and runtime ----
  void refreshAgentState();
  void postAgentRuntime(const std::string& action, bool appOpen = true);
  void workspaceWillSleep();
  void workspaceDidWake();

  // ---- Deep links and navigation ----
  // The system's open-URLs callback.
  void openURLs(const std::vector<std::string>& urls);
  void handleDeepLink(const NativeDeepLink& link);
  void releaseDeepLinks();
  void completeIntegrationCallback(const Json& body, int attempt);
  void openWorkspace(const std::string& view, const std::optional<std::string>& section = std::nullopt,
                     const std::optional<std::string>& notice = std::nullopt);
  void sendWorkspaceOrQueue(const Json& payload);
  void flushPendingWorkspaceOpen();
  void receiveIntegrationUpdates(const Json& reply);

  // ---- Toasts ----
  void enqueueToast(const Json& toast, double duration);
  void pumpToasts();
  void endToast();
  void handleToastAction(const std::string& action, const Json& toast, const std::optional<std::string>& requested);

  // ---- Integration suggestions ----
  IntegrationSuggestionMonitor& suggestions();
  void configureSuggestions();
  IntegrationSuggestionContext suggestionContext();
  void connectSuggestedIntegration(const std::string& id);

  // ---- Onboarding panel ----
  void showOnboarding(bool resume = false);
  void collapseOnboarding();
  void hideOnboarding();
  void positionOnboarding(bool animated = false);
  void sendOnboardingGeometry(const NotchSilhouette& silhouette, const NotchMetrics& metrics);

  // ---- State (the application's workspace properties) ----
  Panel* workspacePanel() const { return workspaceSurface_ ? &workspaceSurface_->panel() : nullptr; }
  Panel* onboardingPanel() const { return onboardingSurface_ ? &onboardingSurface_->panel() : nullptr; }
  const std::string& workspaceSelectedAgentID() const { return workspaceAgentSelection_.agentID; }

  // The sum of the agents' integer "unread_count", held within what a page's number carries
  // exactly (2^53 - 1 either way), so large counts never wrap.
  static int64_t unreadTotal(const std::vector<Json>& agents);

 private:
  friend struct WorkspaceControllerTestAccess;
  const Platform& platform() const { return host_->platform(); }
  double referenceNow() const;
  std::optional<ScreenInfo> barScreen() const;
  std::optional<ScreenInfo> screenForDisplay(std::optional<DisplayID> id) const;
  NotchSurface::Services surfaceServices() const;
  void onKeyChange(bool becameKey);
  void runBarScript(const std::string& script);
  bool reduceMotion() const;
  bool companionVisible() const { return tovik_ && tovik_->visible(); }
  bool onboardingVisible() const { return onboardingSurface_ && onboardingSurface_->isVisible(); }
  void fillActions(PageActions& actions);
  void offerOperations(AppOperations& ops);
  void workspaceReadyAction();

  NativeWorkspaceCoordinator workspaceCoordinator_;
  bool workspaceVisible_ = false;
  bool workspaceExpanded_ = false;
  bool workspaceReady_ = false;
  bool workspaceAvailable_ = false;
  std::map<std::string, std::string> workspaceProfile_;
  Json workspacePermissions_ = Json::object();
  std::string workspacePermissionError_;
  std::optional<DisplayID> workspaceDisplayID_;
  Rect workspaceRestingHover_;
  Size workspaceDesiredSize_{875, 559};
  int32_t workspaceTargetPID_ = 0;
  std::optional<ShortcutRecorder> shortcutRecorder_;
  std::optional<int> shortcutKeyMonitor_;

  std::vector<Json> workspaceAgents_;
  NativeAgentSelection workspaceAgentSelection_;
  int64_t workspaceUnread_ = 0;
  bool workspaceAgentPollInFlight_ = false;
  bool runtimeAwake_ = true;
  bool runtimeNetworkAvailable_ = true;

  NativeDeepLinkQueue deepLinks_;
  struct PendingOpen {
    std::string view;
    std::optional<std::string> section;
    std::optional<std::string> notice;
    double at = 0;
  };
  std::optional<PendingOpen> pendingWorkspaceOpen_;
  std::deque<Json> queuedWorkspaceEvents_;
  Json integrationPill_ = Json::object();
  std::optional<int64_t> integrationRevision_;
  int64_t notchEventSeq_ = 0;
  double lastAccountTokenRefresh_ = 0;
  struct PendingToast {
    Json toast;
    double at = 0;
    double duration = 0;
  };
  std::deque<PendingToast> pendingToasts_;
  std::optional<Json> activeToast_;
  bool suggestionConnectInFlight_ = false;

  NotchHoverGate onboardingHover_;
  std::optional<Rect> onboardingRestingHover_;
  bool onboardingDismissed_ = false;
  bool onboardingCollapsed_ = false;
  std::optional<DisplayID> onboardingDisplayID_;

  AppHost* host_ = nullptr;
  // What the workspace performs and asks of the others, from attach on.
  using Needs = AppNeeds<op::StopTovikSession, op::SetVoiceTalkKeys, op::DictationRunning, op::EscapeDictation,
                         op::StopDesktop, op::CancelScreenProposals, op::CancelDictation, op::CloseComposer,
                         op::ClosePairing, op::RefreshVoiceInstructions, op::VoiceActive, op::SendRemoteState,
                         op::ReviewScreenProposal, op::TovikAgent>;
  std::optional<Needs> needs_;
  WorkspaceCompanion* tovik_ = nullptr;
  std::unique_ptr<NotchMenuBarProbe> notchMenuProbe_;
  std::unique_ptr<NotchDwellRing> notchRing_;
  std::unique_ptr<IntegrationSuggestionMonitor> suggestions_;
  std::shared_ptr<NotchSurface> workspaceSurface_;
  std::shared_ptr<WebView> workspaceWeb_;
  std::vector<int> workspaceFocusObservers_;
  std::shared_ptr<NotchSurface> onboardingSurface_;
  std::shared_ptr<WebView> onboardingWeb_;
  std::optional<int> onboardingScreenObserver_;
  std::vector<int> systemObservers_;
  ScopedTask workspaceClock_;
  ScopedTask agentPoll_;
  ScopedTask runtimeHeartbeat_;
  bool networkMonitorStarted_ = false;
  // The running poll's number, its request and its deadline.
  uint64_t pollNumber_ = 0;
  TaskHandle pollRequest_;
  ScopedTask pollDeadline_;
  bool loggedPoll_ = false;
  std::set<std::string> loggedReports_;
  std::vector<std::pair<Panel*, int>> loweredForModal_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
