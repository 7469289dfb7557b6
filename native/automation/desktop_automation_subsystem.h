#pragma once
// Attaches desktop automation to the application: the bar page's seven desktop actions drive
// the runner, its events go to the pages as "nativeDesktop", its highlight goes through the
// page services' operations, and it stops silently when the application terminates.

#include <memory>

#include "native/automation/desktop_automation.h"
#include "native/bridge/app_host.h"

namespace qv {

class DesktopAutomationSubsystem final : public AppSubsystem {
 public:
  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

  // Present once attached.
  DesktopAutomation* desktop() const { return desktop_.get(); }

 private:
  std::unique_ptr<DesktopAutomation> desktop_;
};

}  // namespace qv
