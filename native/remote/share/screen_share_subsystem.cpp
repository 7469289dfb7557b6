/*
 * Builds the sharing host on the application's main queue at attach and registers its shutdown for
 * quitting.
 */
#include "native/remote/share/screen_share_subsystem.h"

#include "native/remote/share/screen_share.h"

namespace qv::share {

ScreenShareSubsystem::ScreenShareSubsystem() = default;
ScreenShareSubsystem::~ScreenShareSubsystem() = default;

void ScreenShareSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions&) {
  share_ = std::make_shared<ScreenShare>(host.platform(), host.mainQueue(), host.clock());
  // The callback captures this, so the subsystem must still exist when the quit phase runs.
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::stopDesktopSharing, "stopDesktopSharing",
                [this] { share_->appWillTerminate(); });
}

}  // namespace qv::share
