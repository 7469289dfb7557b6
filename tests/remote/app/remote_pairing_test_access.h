#pragma once
// Test peers of the pairing window, the unapproved-phones alert and their subsystem: what
// they show and hold, read on the main queue as their own members do.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/platform/windows.h"
#include "native/remote/app/remote_pairing_controller.h"
#include "native/remote/app/remote_pairing_wiring.h"
#include "native/remote/app/remote_unapproved_alert.h"

namespace qv {

struct RemotePairingControllerTestAccess {
  using Phase = RemotePairingController::Phase;
  using Body = RemotePairingController::Body;

  static bool isOpen(const RemotePairingController& c) { return c.flow_.isOpen; }
  static const Phase& phase(const RemotePairingController& c) { return c.phase_; }
  static const Body& body(const RemotePairingController& c) { return c.body_; }
  static Panel* panel(const RemotePairingController& c) { return c.panel_.get(); }
  static const RemoteQRView& qrView(const RemotePairingController& c) { return *c.qrView_; }
  static const RemotePairingFlow& flow(const RemotePairingController& c) { return c.flow_; }
  // The sheet on screen: its pairing id and alert.
  static const std::optional<std::pair<std::string, Alert>>& sheet(const RemotePairingController& c) {
    return c.sheet_;
  }
};

struct RemoteUnapprovedAlertTestAccess {
  static Panel* panel(const RemoteUnapprovedAlert& a) { return a.panel_.get(); }
  static const std::vector<RemoteDeviceInfo>& devices(const RemoteUnapprovedAlert& a) { return a.devices_; }
  static const std::string& body(const RemoteUnapprovedAlert& a) { return a.body_; }
};

// The shown button of the panel whose title is `title`, found among its views; null when none.
inline Button* findButton(const Panel& panel, const std::string& title) {
  std::function<Button*(View&)> find = [&](View& view) -> Button* {
    if (view.isHidden()) return nullptr;
    if (auto* button = dynamic_cast<Button*>(&view); button && button->title() == title) return button;
    for (auto& sub : view.subviews())
      if (Button* found = find(*sub)) return found;
    return nullptr;
  };
  return panel.contentView() ? find(*panel.contentView()) : nullptr;
}

// A mouse click in the middle of that button; false when the panel shows no such button.
inline bool click(const Panel& panel, const std::string& title) {
  Button* button = findButton(panel, title);
  if (!button) return false;
  const Rect frame = button->frameInWindow();
  const MouseEvent event{Point{frame.midX(), frame.midY()}};
  button->mouseDown(event);
  button->mouseUp(event);
  return true;
}

struct RemotePairingSubsystemTestAccess {
  static RemoteUnapprovedAlert& alert(RemotePairingSubsystem& s) { return *s.alert_; }
};

}  // namespace qv
