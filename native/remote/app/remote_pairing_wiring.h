#pragma once
// The application's side of pairing: the pairing window on the phone link's pairing traffic,
// the workspace page's eight phone link actions, scope confirmation before a phone gains
// scopes, and the pairing window's close at sign-out and termination.

#include <memory>
#include <optional>

#include "native/bridge/app_host.h"
#include "native/remote/app/remote_pairing_controller.h"
#include "native/remote/app/remote_unapproved_alert.h"

namespace qv {

class RemoteLinkSubsystem;

class RemotePairingSubsystem final : public AppSubsystem {
 public:
  // `links` owns the phone link and outlives this subsystem.
  explicit RemotePairingSubsystem(RemoteLinkSubsystem& links);
  ~RemotePairingSubsystem() override;

  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

  // Made on first use.
  RemotePairingController& pairing();
  // The page's scope change: added scopes need the user's confirmation.
  void setRemoteScopes(const std::string& deviceId, const std::vector<std::string>& scopes);

 private:
  friend struct RemotePairingSubsystemTestAccess;

  RemoteLinkSubsystem& links_;
  AppHost* host_ = nullptr;
  using Needs = AppNeeds<op::OpenWorkspace, op::SendRemoteState, op::EvaluateWorkspaceScript>;
  std::optional<Needs> needs_;  // set with host_
  std::unique_ptr<RemotePairingController> pairing_;
  std::unique_ptr<RemoteUnapprovedAlert> alert_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
