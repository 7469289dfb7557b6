/*
 * Connects the phone link, the pairing window, the notice about unapproved phones and the
 * workspace page. attach() routes the link's events to the two windows, offers operations that
 * close the one and reset the other, and registers the page actions that act on the link. A
 * finished removal and a refused scope change both have the remote state sent again. A scope
 * change goes from the main queue to the link's queue and back, because the stored scopes are read
 * on one and the user is asked on the other.
 */
#include "native/remote/app/remote_pairing_wiring.h"

#include <algorithm>

#include "native/base/json.h"
#include "native/bridge/page_actions.h"
#include "native/bridge/page_calls.h"
#include "native/platform/dialogs.h"
#include "native/remote/app/remote_link_wiring.h"
#include "native/remote/app/remote_scope_confirmation.h"
#include "native/remote/pairing/remote_pairing_policy.h"
#include "native/remote/protocol/remote_core.h"

namespace qv {

namespace {

constexpr std::string_view removalFailedNotice = "That phone wasn't removed. Check your connection and try again.";

}  // namespace

RemotePairingSubsystem::RemotePairingSubsystem(RemoteLinkSubsystem& links) : links_(links) {}

RemotePairingSubsystem::~RemotePairingSubsystem() = default;

// Dereferences host_, which is null until attach() has set it, so attach() must come first.
RemotePairingController& RemotePairingSubsystem::pairing() {
  if (!pairing_) pairing_ = std::make_unique<RemotePairingController>(*links_.link(), *host_);
  return *pairing_;
}

void RemotePairingSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) {
  host_ = &host;
  // The local copy is what the callbacks below capture by value; needs_ keeps another for
  // setRemoteScopes().
  Needs needs = needs_.emplace(host.operations().need<Needs>("phone pairing"));
  RemoteLink& link = *links_.link();
  // The link delivers these on the main queue.
  link.onPairingOffer = anchor_.bind([this](const RemotePairingOffer& offer) { pairing().receive(offer); });
  link.onPairingRequest = anchor_.bind([this](const RemotePairingRequest& request) { pairing().receive(request); });
  link.onPairingCancelled =
      anchor_.bind([this](const std::string& id, const std::string& reason) { pairing().cancelled(id, reason); });

  alert_ = std::make_unique<RemoteUnapprovedAlert>(host.platform(), host.mainQueue());
  link.onUnapprovedDevices =
      anchor_.bind([this](const std::vector<RemoteDeviceInfo>& devices) { alert_->present(devices); });
  alert_->onRemove = [&link](const std::string& id, std::function<void(RemoteUnapprovedAlert::Removed)> done) {
    link.revoke(id, std::move(done));
  };
  // The phone settings live in the workspace page.
  alert_->onReview = [needs] { needs.perform(op::OpenWorkspace{.view = "settings", .section = "phone"}); };

  // Tests pairing_ itself instead of calling pairing(), so closing at sign-out or quit doesn't
  // build a controller just to close it. The operation and the quit step share this one closure.
  auto closePairing = [this] {
    if (pairing_) pairing_->close();
  };
  host.operations().offer<op::ClosePairing>(anchor_.bind([closePairing](const op::ClosePairing&) { closePairing(); }));
  // At sign-out: the next account's phones are all new to it.
  host.operations().offer<op::ResetRemoteAlert>(anchor_.bind([this](const op::ResetRemoteAlert&) { alert_->reset(); }));
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::closePairing, "closePairing",
                anchor_.bind(closePairing));

  auto sendState = [needs] { needs.perform(op::SendRemoteState{}); };
  actions.set("remote_set_enabled",
              anchor_.bind([this, &link](const Json& body, const std::string&, const ScriptMessage&) {
                auto enabled = jsonBool(body, "enabled");
                // A message without a usable "enabled" value changes nothing; it is not taken as
                // false.
                if (!enabled) return;
                // Turning the link off first takes down both windows, since what they offer
                // depends on the link.
                if (!*enabled) {
                  pairing().close();
                  alert_->hide();
                }
                link.setEnabled(*enabled);
              }));
  actions.set("remote_open_pairing", anchor_.bind([this, &link](const Json&, const std::string&, const ScriptMessage&) {
    // Opening the pairing window also turns the link on, and does so before open() runs.
    if (!link.enabled()) link.setEnabled(true);
    pairing().open();
  }));
  actions.set("remote_remove_device", anchor_.bind([this, needs, &link, sendState](const Json& body, const std::string&,
                                                                                   const ScriptMessage&) {
    // The member's address is taken only once the body is known to be an object that has it;
    // otherwise deviceID() gets null and the action ends at the check below.
    auto id =
        RemotePairingPolicy::deviceID(body.is_object() && body.contains("device_id") ? &body["device_id"] : nullptr);
    if (!id) return;
    link.revoke(*id, anchor_.bind([needs, sendState](Result<void, RemoteLinkError> removed) {
      // A failed removal adds a notice for the page. If the notice can't be encoded it is skipped,
      // but the state is still sent, as it is after a success.
      if (!removed) {
        Json notice{{"type", "notice"}, {"detail", std::string(removalFailedNotice)}};
        if (auto text = PageCalls::encode(notice)) {
          needs.perform(op::EvaluateWorkspaceScript{.script = PageCalls::onboardingScript("nativeWorkspace", *text)});
        }
      }
      sendState();
    }));
  }));
  actions.set("remote_set_scopes", anchor_.bind([this](const Json& body, const std::string&, const ScriptMessage&) {
    const Json* idMember = body.is_object() && body.contains("device_id") ? &body["device_id"] : nullptr;
    const Json* scopesMember = body.is_object() && body.contains("scopes") ? &body["scopes"] : nullptr;
    auto id = RemotePairingPolicy::deviceID(idMember);
    auto scopes = RemotePairingPolicy::scopes(scopesMember);
    // Both members must pass the policy; a valid id with unusable scopes changes nothing.
    if (id && scopes) setRemoteScopes(*id, *scopes);
  }));
  actions.set("remote_set_paused", [&link](const Json& body, const std::string&, const ScriptMessage&) {
    if (auto paused = jsonBool(body, "paused")) link.setPaused(*paused);
  });
  actions.set("remote_set_screen_enabled", [&link](const Json& body, const std::string&, const ScriptMessage&) {
    if (auto enabled = jsonBool(body, "enabled")) link.setScreenEnabled(*enabled);
  });
  // Desktop sessions belong to the phone commands; with none running there is nothing to stop.
}

// Compares the requested scopes with the stored ones on the link's queue, then decides on the main
// queue. With A stored and A and B requested, B is added and the user is asked; with A and B
// stored and only A requested, nothing is added and the change is applied at once.
void RemotePairingSubsystem::setRemoteScopes(const std::string& deviceId, const std::vector<std::string>& scopes) {
  RemoteLink& link = *links_.link();
  // The added scopes come from the trust store on the link's queue, not from a snapshot that
  // may be behind it.
  // Only the lookup runs there: this object lives on the main queue.
  auto confirm = anchor_.bindPost(
      host_->mainQueue(),
      [this, &link, deviceId, scopes](const std::string& name, const std::vector<std::string>& added) {
        // Starts as allowed for a change that adds nothing. Once a scope is added it turns false,
        // and only the user's Allow makes it true again, so having no dialogs refuses the change.
        bool allowed = true;
        if (!added.empty()) {
          Dialogs* dialogs = host_->platform().dialogs;
          allowed = false;
          if (dialogs)
            host_->belowModal([&] {
              allowed = RemoteScopeConfirmation::confirm(*dialogs, host_->platform().application, name, added);
            });
        }
        if (allowed) {
          link.setScopes(deviceId, scopes);
        } else {
          // A refusal leaves the link's scopes alone; the state is sent so the page hears what
          // still holds.
          needs_->perform(op::SendRemoteState{});
        }
      });
  link.deps.q.post([&link, deviceId, scopes, confirm] {
    const RemoteCore* core = link.core();
    // Without a core, for an unknown phone or for one with pendingUntil set, the request ends
    // here: no question is asked and no scope changes.
    if (!core) return;
    auto it = core->store().devices.find(deviceId);
    if (it == core->store().devices.end() || it->second.pendingUntil) return;
    confirm(it->second.name, RemotePairingPolicy::addedScopes(it->second.scopes, scopes));
  });
}

}  // namespace qv
