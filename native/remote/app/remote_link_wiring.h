#pragma once
// The application's side of the phone link: the backend endpoint at launch, the start once
// an account is signed in, the account changes, the fresh-session requests answered through
// the bar page, system sleep and wake, the offline report at quit, the link's state to the
// workspace page, toasts for phone commands and the status item while a phone views the Mac.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/asio_executor.h"
#include "native/base/json_fwd.h"
#include "native/bridge/app_host.h"
#include "native/remote/link/remote_link.h"

namespace qv {

class HttpClient;
class RemoteKeychainStore;

class RemoteLinkSubsystem final : public AppSubsystem {
 public:
  // `readSession` reads the stored account session (the application's account store).
  RemoteLinkSubsystem(std::function<RemoteSessionRead()> readSession, std::string appVersion);
  ~RemoteLinkSubsystem() override;

  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

  // Main thread.
  void configureRemoteLink();
  void startRemoteLinkIfSignedIn();
  void remoteAccountStored(const Json& session);
  void stopRemoteLink();
  // `ended` runs once the bar page stored a session, or gave up; the link reads the session
  // itself either way.
  void refreshRemoteSession(std::function<void()> ended);
  void finishRemoteSessionRefreshes();
  void sendRemoteState(const RemoteLinkSnapshot& snapshot);
  void updateScreenIndicator(const std::optional<RemoteScreenLive>& live);
  void stopScreenSharing();

  static constexpr int stopSharingTag = 23570;
  static constexpr int stopSharingSeparatorTag = 23571;

  RemoteLink* link() const { return link_.get(); }

  static constexpr double refreshTimeout = 20;

 private:
  friend struct RemoteLinkSubsystemTestAccess;

  std::function<RemoteSessionRead()> readSession_;
  std::string appVersion_;
  AppHost* host_ = nullptr;
  using Needs = AppNeeds<op::EnqueueToast, op::EvaluateWorkspaceScript, op::ClosePairing, op::ResetRemoteAlert>;
  std::optional<Needs> needs_;  // set with host_
  std::unique_ptr<SerialQueue> queue_;
  // The link's own client, so that its answers stop before its queue goes.
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<RemoteKeychainStore> secrets_;
  std::unique_ptr<RemoteLink> link_;
  std::optional<std::string> remoteAccountUserID_;
  std::vector<std::function<void()>> remoteSessionRefreshes_;
  uint64_t remoteSessionRefreshID_ = 0;
  std::vector<int> observers_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
