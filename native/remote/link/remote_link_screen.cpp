// The phone link's desktop session: the five desktop-sharing commands, the media host's
// results and events, the one way a session ends, and the guard that re-checks the session
// each time the link publishes its state. Session times are monotonic.
#include <algorithm>

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/link/screen_turn.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/share_commands/remote_screen_media.h"
#include "native/remote/share_commands/screen_session.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv {

namespace {

bool scopeHeld(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

}  // namespace

double RemoteLink::uptime() const { return deps.clock.uptime(); }

void RemoteLink::setScreen(std::shared_ptr<RemoteScreenMedia> media) {
  onQueue_([this, media] {
    // With no media host set, screenCommand refuses the sharing commands that get as far as its
    // media check with unknown_type.
    screen_ = media;
    if (screen_) {
      screen_->setOnEvent(anchor_.bindPost(deps.q, [this](ScreenMediaEvent event) { screenEvent(event); }));
    }
  });
}

void RemoteLink::stopScreen() {
  onQueue_([this] { endScreen("stopped_on_mac"); });
}

std::string RemoteLink::screenSummary(const std::string& type) {
  if (type == "screen.start") return "Started viewing this Mac";
  if (type == "screen.stop") return "Stopped viewing this Mac";
  if (type == "screen.restart") return "Reconnected to this Mac's screen";
  return "Desktop session";
}

// Reasons without a sentence of their own are shown as they are: "replaced" gives "Desktop session
// ended (replaced)".
std::string RemoteLink::screenEndSummary(const std::string& reason) {
  if (reason == "stopped_on_mac") return "Desktop session stopped on this Mac";
  if (reason == "stopped_on_phone") return "Desktop session ended on the phone";
  if (reason == "timeout") return "Desktop session timed out";
  if (reason == "connection_lost") return "Desktop session lost its connection";
  return "Desktop session ended (" + reason + ")";
}

// ---- commands ----

void RemoteLink::screenCommand(const RemoteInbound& in, std::function<void()> done) {
  // Shared because the reply and the media callbacks can outlive the reference passed in.
  auto inbound = std::make_shared<RemoteInbound>(in);
  using Then = std::function<void()>;
  // The shared ending of all sharing commands: commit the envelope, record the outcome, reply,
  // then run the follow-up step and done. Each path runs done once, so a new path must do the
  // same.
  auto answer = [this, inbound, done](const std::string& status, std::optional<std::string> reason,
                                      std::optional<std::string> message, std::optional<Json> result, Then then) {
    if (core_ && !core_->commit(inbound->envelope)) logIgnored("phone link: committing an answered sharing command");
    const std::string& type = inbound->type;
    if (status != "accepted") {
      record(inbound->device.name, type, "Refused: " + reason.value_or(status));
      // A refusal signs nothing past the phone's limit, whatever the command was.
      if (!refusalAllowed(inbound->device.deviceId)) {
        if (then) then();
        done();
        return;
      }
    } else if (type == "screen.start" || type == "screen.stop" || type == "screen.restart") {
      record(inbound->device.name, type, screenSummary(type));
    }
    reply(inbound->envelope, type, status, reason, message, result, [then, done] {
      if (then) then();
      done();
    });
  };
  // Holds answer by reference, so it may be used only while screenCommand is running and must not
  // be captured by a later callback.
  auto refuse = [&answer](const char* reason, std::optional<std::string_view> message = std::nullopt) {
    answer("rejected", std::string(reason), message ? std::optional<std::string>(std::string(*message)) : std::nullopt,
           std::nullopt, nullptr);
  };

  auto command = ScreenCommand::parse(inbound->type, inbound->body);
  if (!command) return refuse("invalid");
  const std::string& deviceId = inbound->device.deviceId;
  // Only a start needs the control scope and a step-up. The other commands are tied to a running
  // session by its id and the phone that owns it.
  if (const auto* start = command->as<ScreenCommand::Start>()) {
    if (start->start.control && !scopeHeld(inbound->device.scopes, ScreenWire::controlScope)) return refuse("scope");
    if (!inbound->stepUp) return refuse("step_up_required");
  }
  if (paused() || voided(inbound->relayCreatedAt)) return refuse("paused");
  if (!screenEnabled()) return refuse("scope", ScreenWire::sharingOffMessage);
  if (!screen_) return refuse("unknown_type");
  const double t = uptime();
  const std::string sessionId = command->sessionId();
  const Json idOnly = {{"session_id", sessionId}};

  if (const auto* start = command->as<ScreenCommand::Start>()) {
    // Screen recording and an awake Mac are required to start. Accessibility is not, as its
    // absence only takes away control.
    const ScreenPreflight ready = screen_->preflight();
    if (!ready.screenRecording) return refuse("permission", ScreenWire::permissionMessage);
    if (!ready.awake) return refuse("not_awake", ScreenWire::notAwakeMessage);
    auto admission = screenMachine_->admit(deviceId);
    if (admission.kind == ScreenAdmission::Kind::busy) return refuse("busy", ScreenWire::busyMessage);
    // The old session has to end before begin(). Ending it afterwards would end the new one.
    if (admission.kind == ScreenAdmission::Kind::replace) endScreen("replaced");
    // A phone that asks for control without accessibility still gets a session, but with control
    // false. The reason is kept in the session and offerReady sends it as control_reason.
    const bool control = start->start.control && ready.accessibility;
    std::optional<std::string> controlReason;
    if (start->start.control && !ready.accessibility) controlReason = "accessibility";
    screenMachine_->begin(start->start, deviceId, inbound->device.name, control, controlReason, t);
    publish(false);
    // The media is prepared only after the accepted reply, so the phone knows the session id
    // before the offer for it arrives.
    return answer("accepted", std::nullopt, std::nullopt, idOnly, [this, sessionId] { prepareScreen(sessionId); });
  }
  if (const auto* a = command->as<ScreenCommand::Answer>()) {
    switch (screenMachine_->answer(sessionId, deviceId, a->gen, t)) {
      case ScreenAnswerResult::notFound:
        return refuse("not_found");
      case ScreenAnswerResult::invalid:
        return refuse("invalid");
      case ScreenAnswerResult::ok:
        break;
    }
    auto media = screen_;
    return answer("accepted", std::nullopt, std::nullopt, Json{{"session_id", sessionId}, {"gen", a->gen}},
                  [this, media, sessionId, sdp = a->sdp] {
                    media->answer(
                        sessionId, sdp,
                        anchor_.bindPost(deps.q, [this, sessionId](const RemoteScreenMedia::Answered& applied) {
                          // The result can arrive after this session was replaced, so a failure
                          // ends the session only if the same one is still live.
                          const auto& live = screenMachine_->session();
                          if (!applied && live && live->sessionId == sessionId) endScreen("error");
                        }));
                  });
  }
  if (command->as<ScreenCommand::Restart>()) {
    auto gen = screenMachine_->restart(sessionId, deviceId, t);
    if (!gen) return refuse("not_found");
    auto media = screen_;
    // The new gen travels with the callback. If another restart follows, offerReady finds a
    // different gen and drops this older offer.
    return answer("accepted", std::nullopt, std::nullopt, idOnly, [this, media, sessionId, gen = *gen] {
      media->restart(sessionId, anchor_.bindPost(deps.q, [this, sessionId, gen](ScreenMediaResult result) {
        offerReady(sessionId, gen, result);
      }));
    });
  }
  if (command->as<ScreenCommand::Keepalive>()) {
    if (!screenMachine_->keepalive(sessionId, deviceId, t)) return refuse("not_found");
    return answer("accepted", std::nullopt, std::nullopt, idOnly, nullptr);
  }
  // The other kinds have returned above, so what remains is treated as a stop. The session ends
  // after the reply, so the phone sees its command accepted before the ended event.
  if (!screenMachine_->owned(sessionId, deviceId)) return refuse("not_found");
  answer("accepted", std::nullopt, std::nullopt, idOnly, [this] { endScreen("stopped_on_phone"); });
}

void RemoteLink::prepareScreen(const std::string& sessionId) {
  fetchIce(anchor_.bindPost(deps.q, [this, sessionId](std::vector<Json> ice) {
    // Fetching the servers takes time, in which the session may have ended or been replaced, so it
    // is looked up again before the media starts.
    const auto& live = screenMachine_->session();
    if (!live || live->sessionId != sessionId || !screen_) return;
    // Kept for offerReady, which sends the same servers with later offers too, since a restart
    // does not fetch new ones.
    screenIce_ = ice;
    ScreenMediaStart start{sessionId, live->displayId, live->maxWidth, live->control, ice, live->deviceName};
    screen_->start(start, anchor_.bindPost(deps.q, [this, sessionId](ScreenMediaResult result) {
      // The first offer has gen 0. If the phone restarts before it is ready, the session's gen no
      // longer matches and the offer is ignored.
      offerReady(sessionId, 0, result);
    }));
  }));
}

void RemoteLink::offerReady(const std::string& sessionId, int64_t gen, const ScreenMediaResult& result) {
  const auto& live = screenMachine_->session();
  if (!live || live->sessionId != sessionId || live->gen != gen) return;
  // A copy, because live refers to the machine's own session, which the calls below change or end.
  const ScreenSession session = *live;
  if (!result) {
    endScreen("error");
    return;
  }
  const ScreenOffer& offer = *result;
  screenMachine_->offered(sessionId, gen, uptime());
  screenMachine_->display(sessionId, offer.displayId);
  Json displays = Json::array();
  for (const auto& d : offer.displays) displays.push_back(d.json());
  Json body = {{"session_id", sessionId},
               {"kind", "offer"},
               {"gen", gen},
               {"sdp", offer.sdp},
               {"ice_servers", screenIce_},
               {"displays", displays},
               {"display_id", offer.displayId},
               {"control", session.control}};
  if (session.controlReason) body["control_reason"] = *session.controlReason;
  sendScreenEvent(session.deviceId, body);
  publish(false);
}

// ---- media events, ends and the guard ----

void RemoteLink::screenEvent(const ScreenMediaEvent& event) {
  const double t = uptime();
  // Ice, activity and display events carry a session id for the machine to match. The two ending
  // kinds are applied to whichever session is live. A system reason that is not a known end reason
  // is sent as "error".
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ScreenMediaEvent::Ice>) {
          screenMachine_->ice(e.sessionId, e.state, t);
        } else if constexpr (std::is_same_v<E, ScreenMediaEvent::Activity>) {
          screenMachine_->input(e.sessionId, t);
        } else if constexpr (std::is_same_v<E, ScreenMediaEvent::Display>) {
          screenMachine_->display(e.sessionId, e.displayId);
        } else if constexpr (std::is_same_v<E, ScreenMediaEvent::SystemEnded>) {
          endScreen(ScreenWire::isEndReason(e.reason) ? e.reason : "error");
        } else {
          endScreen("stopped_on_mac");
        }
      },
      event.value);
  publish(false);
}

void RemoteLink::endScreen(const std::string& reason) {
  // Taking the session out of the machine first makes a second call harmless: it finds nothing and
  // returns, so the phone is told once and one record is written.
  auto ended = screenMachine_->end();
  if (!ended) return;
  // Stopping the media releases every key and button the phone still holds.
  if (screen_) screen_->stop(ended->sessionId);
  sendScreenEvent(ended->deviceId, {{"session_id", ended->sessionId}, {"kind", "ended"}, {"reason", reason}});
  record(ended->deviceName, "screen.end", screenEndSummary(reason));
  publish(false);
}

void RemoteLink::screenGuard() {
  // Ending a session publishes, and publishing runs this guard again. The flag stops that inner
  // run, and the destructor clears it on every way out.
  if (!screenMachine_->session() || screenGuarding_) return;
  struct Guarding {
    bool& flag;
    explicit Guarding(bool& f) : flag(f) { flag = true; }
    ~Guarding() { flag = false; }
  } guarding(screenGuarding_);
  // Copied because ending or downgrading changes the machine's session while its id, phone and
  // display are still needed below.
  const ScreenSession session = *screenMachine_->session();
  // Left unset when there is no core or the phone is unknown or still pending. That differs from
  // an empty list, which is a trusted phone without scopes.
  std::optional<std::vector<std::string>> scopes;
  if (core_) {
    auto it = core_->store().devices.find(session.deviceId);
    if (it != core_->store().devices.end() && !it->second.pendingUntil) scopes = it->second.scopes;
  }
  ScreenPolicyInput input;
  input.signedIn = session_ && core_;
  input.enabled = enabled();
  input.paused = paused();
  input.sharing = screenEnabled();
  input.scopes = scopes;
  // A view-only session does not need accessibility, so it counts as granted and the preflight is
  // not run for it.
  input.accessibility = !session.control || (screen_ && screen_->preflight().accessibility);
  auto action = screenMachine_->policy(input);
  if (action.kind == ScreenPolicyAction::Kind::end) {
    endScreen(action.reason);
  } else if (action.kind == ScreenPolicyAction::Kind::downgrade) {
    // If the phone still holds the control scope, the missing part is accessibility; otherwise the
    // scope itself was taken away.
    const std::string reason = scopes && scopeHeld(*scopes, ScreenWire::controlScope) ? "accessibility" : "scope";
    screenMachine_->downgrade(reason);
    // The media host stops accepting control before the phone is told, so the state event
    // describes what already applies.
    if (screen_) screen_->setControl(session.sessionId, false);
    sendScreenEvent(session.deviceId, {{"session_id", session.sessionId},
                                       {"kind", "state"},
                                       {"control", false},
                                       {"control_reason", reason},
                                       {"display_id", session.displayId ? Json(*session.displayId) : Json(nullptr)}});
  }
}

// Picks the first available source: the screenTurn function if set, then the Supabase client's own
// connection. Without a session or with another kind of client it answers at once with the
// fallback servers.
void RemoteLink::fetchIce(std::function<void(std::vector<Json>)> completion) {
  if (!session_) return completion(ScreenTurn::fallback());
  const std::string token = session_->token;
  if (screenTurn) return screenTurn(token, std::move(completion));
  if (auto* relay = dynamic_cast<RemoteSupabase*>(cloudClient_.get())) {
    return ScreenTurn::fetch(relay->http(), relay->replies(), relay->base(), relay->key(), token,
                             std::move(completion));
  }
  completion(ScreenTurn::fallback());
}

void RemoteLink::sendScreenEvent(const std::string& to, const Json& body) {
  if (!core_) return;
  auto it = core_->store().devices.find(to);
  // A phone that is no longer trusted or is still pending gets no event, and the caller is not
  // told. An ended event after the phone was removed from the store is therefore dropped.
  if (it == core_->store().devices.end() || it->second.pendingUntil) return;
  const RemoteTrustedDevice phone = it->second;
  sendEvent({{"type", "evt.screen"}, {"body", body}}, phone, true);
}

}  // namespace qv
