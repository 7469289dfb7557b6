#pragma once
// The small dark notice at the top centre of the screen about phones that are signed in to the
// account but were never approved on this Mac: remove them, review them, or not now. Each
// phone is announced once per sign-in. Main thread only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/result.h"
#include "native/platform/platform.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_link_state.h"

namespace qv {

class Button;
class Panel;

class RemoteUnapprovedAlert {
 public:
  static constexpr size_t maxListed = 20;
  static constexpr double width = 380;

  RemoteUnapprovedAlert(const Platform& platform, Executor& main);
  ~RemoteUnapprovedAlert();

  // Asks the owner to remove one phone; `done` reports the outcome, exactly once.
  using Removed = Result<void, RemoteLinkError>;
  std::function<void(const std::string& deviceId, std::function<void(Removed)> done)> onRemove;
  std::function<void()> onReview;

  void present(const std::vector<RemoteDeviceInfo>& devices);
  void hide();
  void reset();
  static std::string message(const std::vector<RemoteDeviceInfo>& devices);

 private:
  friend struct RemoteUnapprovedAlertTestAccess;

  void place();
  void setButtonsEnabled(bool enabled);
  // The buttons.
  void remove();
  void review();
  void later();

  const Platform& platform_;
  Executor& main_;
  std::shared_ptr<Panel> panel_;
  std::vector<RemoteDeviceInfo> devices_;
  std::set<std::string> alerted_;
  ScopedTask hideWork_;
  std::string body_;
  std::shared_ptr<Button> removeButton_;
  std::shared_ptr<Button> reviewButton_;
  std::shared_ptr<Button> laterButton_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
