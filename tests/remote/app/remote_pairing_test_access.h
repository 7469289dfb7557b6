#pragma once
// Test peers of the pairing window, the unapproved-phones alert and their subsystem: what
// they show and hold, read on the main queue as their own members do.

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  static const std::string& removeTitle(const RemoteUnapprovedAlert& a) { return a.removeTitle_; }
  static bool buttonsEnabled(const RemoteUnapprovedAlert& a) { return a.buttonsEnabled_; }
};

struct RemotePairingSubsystemTestAccess {
  static RemoteUnapprovedAlert& alert(RemotePairingSubsystem& s) { return *s.alert_; }
};

}  // namespace qv
