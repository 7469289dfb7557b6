#pragma once
// The workspace controller's one test peer: the surfaces and pages it holds.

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
};

}  // namespace qv
