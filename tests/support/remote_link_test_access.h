/*
 * Reads the link's private members and calls its inner steps through static functions, so a test
 * holds no state here and passes the link each time. The simple flags, times and the delay come
 * back as copies, and `core` shares ownership, while the other getters return references into the
 * link. Such a reference changes as the link runs and dies with it, so copy the value on the queue
 * before using it elsewhere.
 */
#pragma once
// The phone link's one test peer: its inner state and the steps the tests drive directly.
// Everything runs on the link's queue, as the link's own members do.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/base/json.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/share_commands/remote_screen_media.h"

namespace qv {

struct RemoteLinkTestAccess {
  using Time = RemoteLink::Time;

  static std::shared_ptr<RemoteCore> core(RemoteLink& l) { return l.core_; }
  static const std::vector<RemoteAuditEntry>& audit(RemoteLink& l) { return l.localAudit_; }
  static const std::optional<RemoteSession>& session(const RemoteLink& l) { return l.session_; }
  static bool connected(const RemoteLink& l) { return l.connected_; }
  static const RemotePairingState& pairing(const RemoteLink& l) { return l.pairing_; }
  static const std::set<std::string>& approving(const RemoteLink& l) { return l.approving_; }
  static bool socketJoined(const RemoteLink& l) { return l.socketJoined_; }
  static bool syncing(const RemoteLink& l) { return l.syncing_; }
  static double reconnectDelay(const RemoteLink& l) { return l.reconnectDelay_; }
  static bool relayFailing(const RemoteLink& l) { return l.relayFailing_; }
  static const std::optional<RemoteLinkError>& registerError(const RemoteLink& l) { return l.registerError_; }
  static const std::optional<std::string>& eventCursor(const RemoteLink& l) { return l.eventCursor_; }
  static Time nextEventPoll(const RemoteLink& l) { return l.nextEventPoll_; }
  static Time lockedUntil(const RemoteLink& l) { return l.lockedUntil_; }

  // The message type follows the class: `cls` "ack" is sent as type "ack", and any other class
  // goes out as "evt.message". A test of another type needs a new parameter here.
  static void send(RemoteLink& l, const std::string& to, const std::string& cls, const Json& body,
                   std::optional<Json> oversize, std::optional<Json> leaked, std::function<void()> done) {
    l.send(to, cls, cls == "ack" ? "ack" : "evt.message", body, 60, oversize, leaked, std::move(done));
  }
  static void push(RemoteLink& l, const Json& event) { l.push(event); }
  // The flag is fixed at false, so tests cannot reach the true case through this.
  static void publish(RemoteLink& l) { l.publish(false); }
  static void screenEvent(RemoteLink& l, const ScreenMediaEvent& e) { l.screenEvent(e); }
  static void sleep(RemoteLink& l) { l.sleepOnQueue(); }
};

}  // namespace qv
