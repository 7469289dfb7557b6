#pragma once
// The application's one desktop sharing media host: made at attach on the platform the
// application runs on, torn down in the termination sequence.

#include <memory>

#include "native/bridge/app_host.h"

namespace qv::share {

class ScreenShare;

class ScreenShareSubsystem final : public AppSubsystem {
 public:
  ScreenShareSubsystem();
  ~ScreenShareSubsystem() override;
  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;
  // The host the phone link drives; null before attach.
  const std::shared_ptr<ScreenShare>& share() const { return share_; }

 private:
  std::shared_ptr<ScreenShare> share_;
};

}  // namespace qv::share
