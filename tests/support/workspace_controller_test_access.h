#pragma once
// The workspace controller's one test peer: the surfaces and pages it holds, and the state
// its tests read back.

#include "native/notch/notch_dwell_ring.h"
#include "native/notch/notch_surface.h"
#include "native/platform/web_view.h"
#include "native/workspace/workspace_controller.h"

namespace qv {

struct WorkspaceControllerTestAccess {
  static NotchSurface* workspaceSurface(const WorkspaceController& w) { return w.workspaceSurface_.get(); }
  static NotchSurface* onboardingSurface(const WorkspaceController& w) { return w.onboardingSurface_.get(); }
  static WebView* workspaceWeb(const WorkspaceController& w) { return w.workspaceWeb_.get(); }
  static WebView* onboardingWeb(const WorkspaceController& w) { return w.onboardingWeb_.get(); }
  static NotchDwellRing* notchRing(const WorkspaceController& w) { return w.notchRing_.get(); }

  static const NativeWorkspaceCoordinator& coordinator(const WorkspaceController& w) { return w.workspaceCoordinator_; }
  static bool visible(const WorkspaceController& w) { return w.workspaceVisible_; }
  static bool available(const WorkspaceController& w) { return w.workspaceAvailable_; }
  static const std::map<std::string, std::string>& profile(const WorkspaceController& w) { return w.workspaceProfile_; }
  static std::optional<DisplayID> displayID(const WorkspaceController& w) { return w.workspaceDisplayID_; }
  static Size desiredSize(const WorkspaceController& w) { return w.workspaceDesiredSize_; }
  static bool recordingShortcut(const WorkspaceController& w) { return w.shortcutRecorder_.has_value(); }
  static const std::vector<Json>& agents(const WorkspaceController& w) { return w.workspaceAgents_; }
  static int64_t unread(const WorkspaceController& w) { return w.workspaceUnread_; }
  static bool agentPollInFlight(const WorkspaceController& w) { return w.workspaceAgentPollInFlight_; }
  static size_t heldDeepLinks(const WorkspaceController& w) { return w.deepLinks_.pending.size(); }
  // The view of the navigation kept until the workspace is available; none when none is kept.
  static std::optional<std::string> pendingOpenView(const WorkspaceController& w) {
    if (!w.pendingWorkspaceOpen_) return std::nullopt;
    return w.pendingWorkspaceOpen_->view;
  }
  static const std::deque<Json>& queuedEvents(const WorkspaceController& w) { return w.queuedWorkspaceEvents_; }
  static int64_t notchEventSeq(const WorkspaceController& w) { return w.notchEventSeq_; }
  static size_t pendingToasts(const WorkspaceController& w) { return w.pendingToasts_.size(); }
  static const std::optional<Json>& activeToast(const WorkspaceController& w) { return w.activeToast_; }
  // A toast on screen, as if it had been shown.
  static void setActiveToast(WorkspaceController& w, Json toast) { w.activeToast_ = std::move(toast); }
  static bool suggestionConnectInFlight(const WorkspaceController& w) { return w.suggestionConnectInFlight_; }
  static bool onboardingCollapsed(const WorkspaceController& w) { return w.onboardingCollapsed_; }
};

}  // namespace qv
