// The phone link's command intake, its sealed sends and acknowledgements, the backend's
// event feed to the phones and the push requests of its events.
#include <algorithm>
#include <cmath>

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/text.h"
#include "native/platform/user_defaults.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/link/remote_sanitizer.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_relay_date.h"
#include "native/remote/protocol/remote_wire.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv {

namespace {

// Seconds an acknowledgement stays valid, one full day. Events get shorter lives from
// eventLifetime.
constexpr int64_t ackLifetime = 86'400;
// Measured in bytes on the cleaned plaintext before it is sealed, so the envelope that goes out is
// larger than this.
constexpr size_t maxPlaintext = 380'000;
// Tested for events alone, but each sealed envelope to the phone counts towards it. With 20
// acknowledgements in the last minute, 90 events still fit.
constexpr size_t eventsPerMinute = 110;
// Refusals answered to one phone within a minute; past it refusals are still committed and
// acknowledged in the mailbox, but nothing more is signed for that phone.
constexpr size_t refusalsPerMinute = 30;
// Text of the fallback acknowledgement built in reply(). It is a constant, so it carries nothing
// from the backend's answer that was withheld.
constexpr const char* fallbackMessage = "Your Mac couldn't do that right now. Open Quorvel on your Mac.";
// Three dot-separated groups of 1 to 18 digits: "12.0.345" passes, "12.345" does not. pollEvents
// puts the cursor into a query string unescaped, so nothing but digits and dots may get through.
constexpr const char* cursorPattern = "[0-9]{1,18}\\.[0-9]{1,18}\\.[0-9]{1,18}";

bool holdsScope(const RemoteTrustedDevice& device, std::string_view scope) {
  return std::find(device.scopes.begin(), device.scopes.end(), scope) != device.scopes.end();
}

// Counts graphemes, not bytes, so a cut does not split an accented letter or an emoji.
std::string cutText(std::string_view text, size_t characters) { return graphemePrefix(text, characters); }

}  // namespace

// ---- intake ----

void RemoteLink::process(const Json& row, RowDone completion) {
  // Completing with no status leaves the row in the mailbox and stops the pull, while "received"
  // lets the pull go on to the next row. Each path below must complete exactly once, or the sync
  // that waits on it hangs.
  if (!core_) {
    completion(std::nullopt);
    return;
  }
  // The row may hold the envelope as a JSON object or as a string of JSON text; both forms are
  // read.
  std::optional<RemoteEnvelope> envelope;
  if (const Json* object = jsonObject(row, "envelope")) {
    envelope = RemoteEnvelope::read(*object);
  } else if (auto text = jsonString(row, "envelope")) {
    envelope = RemoteEnvelope::read(std::string_view(*text));
  }
  // An unreadable envelope would be just as unreadable on the next pull. It is marked received,
  // because leaving it would stop every later pull at this row.
  if (!envelope) {
    completion("received");
    return;
  }
  // The relay's own time for the row, floored to whole seconds. It stays empty when the field is
  // missing or does not parse, and open() is then called without it.
  std::optional<int64_t> createdAt;
  if (auto text = jsonString(row, "created_at")) {
    if (auto date = RemoteRelayDate::parseDate(*text)) createdAt = static_cast<int64_t>(std::floor(*date));
  }
  auto result = core_->open(*envelope, createdAt);
  auto received = [completion] { completion("received"); };

  if (!result) {
    const RemoteRejection& refused = result.error();
    // Only an envelope proven to come from its phone is committed and audited; a forged one must
    // not change the stored state. Duplicates are committed but left out of the audit list, since
    // the first copy has been handled already.
    if (refused.authenticated) {
      if (!core_->commit(*envelope)) logIgnored("phone link: committing a refused command");
      if (refused.status != "duplicate") {
        auto it = core_->store().devices.find(envelope->dev);
        record(it == core_->store().devices.end() ? "" : it->second.name, refused.type,
               "Refused: " + refused.reason.value_or(refused.status));
      }
    }
    // Only a phone that signed the envelope is answered: an unauthenticated one could make
    // the Mac sign for anybody's envelopes.
    if (refused.replyable && refused.authenticated && refusalAllowed(envelope->dev)) {
      reply(*envelope, refused.type, refused.status, refused.reason, std::nullopt, std::nullopt, received);
      return;
    }
    // Reached when no answer is sent, including when the phone has used up its refusals for this
    // minute. The relay is told of an unknown device by name; other refusals just count as
    // received.
    completion(refused.reason == "unknown_device" ? "unknown_device" : "received");
    return;
  }

  auto inbound = std::make_shared<RemoteInbound>(*std::move(result));
  // Desktop sharing branches off before the pause test and the commit below, so neither is applied
  // to its commands here.
  if (ScreenWire::isCommand(inbound->type)) {
    screenCommand(*inbound, received);
    return;
  }
  // The relay's timestamp matters as well as the switch: a command sent during a pause is refused
  // even if it is pulled after the link was resumed. It is committed first, so it cannot run
  // later.
  if (paused() || voided(inbound->relayCreatedAt)) {
    if (!core_->commit(inbound->envelope)) logIgnored("phone link: committing a command while paused");
    record(inbound->device.name, inbound->type, "Refused: paused");
    if (!refusalAllowed(inbound->device.deviceId)) {
      received();
      return;
    }
    reply(inbound->envelope, inbound->type, "rejected", "paused", std::nullopt, std::nullopt, received);
    return;
  }
  // For two minutes after a command pollAnswered schedules polls 3 seconds apart instead of 15, so
  // the phone sees the effects of its command soon.
  burstUntil_ = now() + 120;
  // Remembers which core opened the command. If the core is replaced while the backend works,
  // delivered() sees the difference and does not commit into the wrong store.
  std::shared_ptr<RemoteCore> opener = core_;
  deliver(*inbound, false, [this, inbound, opener, completion](RemoteLocalResult answer) {
    delivered(*inbound, opener, answer, completion);
  });
}

// A sliding window per phone. Times 60 seconds old or older are dropped, then a free place is
// taken at once, so call this only when a refusal is really about to be answered: the 31st call
// within a minute gives false.
bool RemoteLink::refusalAllowed(const std::string& deviceId) {
  auto& times = refusals_[deviceId];
  const double t = now();
  std::erase_if(times, [t](double x) { return !(t - x < 60); });
  if (times.size() >= refusalsPerMinute) return false;
  times.push_back(t);
  return true;
}

// Posts the opened command to the backend and hands its answer on uncommitted; delivered() decides
// on the commit. The phone and step-up facts come from the opened envelope, not from the command's
// body.
void RemoteLink::deliver(const RemoteInbound& in, bool retried, RemoteLocal::Completion completion) {
  Json command = {{"device_id", in.device.deviceId},
                  {"envelope_id", in.envelope.id},
                  {"type", in.type},
                  {"body", in.body},
                  {"step_up", in.stepUp},
                  {"relay_created_at", in.relayCreatedAt},
                  {"ts", in.envelope.ts},
                  {"exp", in.envelope.exp}};
  // Seconds to wait for the backend. Deciding an approval gets five times as long as any other
  // command.
  const double timeout = in.type == "approval.decide" ? 150 : 30;
  auto inbound = std::make_shared<RemoteInbound>(in);
  localPost("command", std::move(command), timeout, [this, inbound, retried, completion](RemoteLocalResult answer) {
    // Only a first attempt that the backend rejected for an unknown device qualifies. The second
    // delivery passes `retried` as true, so a backend that keeps forgetting the phone cannot cause
    // an endless loop.
    const bool unknownHere = !retried && answer && answer->status == 200 && answer->object &&
                             jsonString(*answer->object, "status") == "rejected" &&
                             jsonString(*answer->object, "reason") == "unknown_device";
    const RemoteTrustedDevice* phone = nullptr;
    // The phone is looked up again because it may have been revoked while the backend was
    // answering; in that case it must not be registered there anew.
    if (unknownHere && core_) {
      auto it = core_->store().devices.find(inbound->device.deviceId);
      if (it != core_->store().devices.end()) phone = &it->second;
    }
    if (!phone) {
      completion(std::move(answer));
      return;
    }
    // The backend lost the phone: tell it again, then deliver once more.
    localPost("device", mirror(*phone), 10, [this, inbound, answer, completion](RemoteLocalResult posted) {
      if (posted && posted->status == 200) {
        deliver(*inbound, true, completion);
      } else {
        // Registering the phone failed, so the backend's first answer stands and the command ends
        // as rejected.
        completion(answer);
      }
    });
  });
}

// Turns the backend's answer into a commit, an acknowledgement and the row's status. The commit
// comes before the reply: once the backend has taken the command, a failed send must not lead to a
// second run.
void RemoteLink::delivered(const RemoteInbound& in, const std::shared_ptr<RemoteCore>& opener,
                           const RemoteLocalResult& answer, RowDone completion) {
  // Reset or signed out meanwhile, or the backend did not take it: the row stays in the
  // mailbox and the command is opened anew when it is pulled again.
  if (core_ != opener || !core_ || !answer || (answer->status != 200 && answer->status != 400)) {
    completion(std::nullopt);
    return;
  }
  if (!core_->commit(in.envelope)) logIgnored("phone link: committing a delivered command");
  auto received = [completion] { completion("received"); };
  // A 400 means the backend refused the request itself. It is treated like a 200 with an unusable
  // answer: the command is used up and the phone is told "invalid".
  auto ack = answer->status == 200 ? localAck(answer->object.get(), in.envelope.id) : std::nullopt;
  if (!ack) {
    reply(in.envelope, in.type, "rejected", "invalid", std::nullopt, std::nullopt, received);
    return;
  }
  // The backend knows of a revocation this Mac has not applied yet. It is applied before the
  // reply, so the reply is sent under the new trust state.
  if (ack->reason == "revoked") {
    if (!core_->applyRevocations({in.device.deviceId})) logIgnored("phone link: revoking a phone the backend refused");
    publish(false);
  }
  auto result = ack->result;
  if (in.type == "state.sync") result = withScreenFlag(std::move(result));
  // Runs once the send has ended, whether or not the relay took it, so a lost acknowledgement does
  // not keep the row in the mailbox. Clearing the poll time makes the next tick fetch the
  // command's events at once.
  auto after = [this, status = ack->status, toastText = ack->toast, received] {
    if (status == "accepted") toast(toastText);
    nextEventPoll_ = distantPast;
    received();
  };
  reply(in.envelope, in.type, ack->status, ack->reason, ack->message, result, after);
}

std::optional<RemoteLink::LocalAck> RemoteLink::localAck(const Json* answer, const std::string& id) {
  if (!answer || !answer->is_object()) return std::nullopt;
  static const std::set<std::string, std::less<>> statuses = {"accepted", "rejected", "duplicate", "expired",
                                                              "conflict"};
  auto status = jsonString(*answer, "status");
  if (!status || !statuses.count(*status)) return std::nullopt;
  // The echoed id is optional, but one that differs belongs to another command, and the whole
  // answer is dropped.
  if (auto echoed = jsonString(*answer, "id"); echoed && *echoed != id) return std::nullopt;
  LocalAck ack;
  ack.status = *status;
  if (auto reason = jsonString(*answer, "reason")) {
    // The phone sees only reasons from the wire's fixed list; any other text becomes "invalid".
    ack.reason = RemoteWire::ackReasons().count(*reason) ? *reason : "invalid";
  }
  if (auto message = jsonString(*answer, "message")) ack.message = cutText(*message, 300);
  if (auto it = answer->find("result"); it != answer->end()) ack.result = *it;
  ack.toast = jsonString(*answer, "toast");
  return ack;
}

// The backend's snapshot lacks this Mac's screen switch, so it is added here. A result without a
// snapshot object passes through unchanged.
std::optional<Json> RemoteLink::withScreenFlag(std::optional<Json> result) const {
  if (result && result->is_object()) {
    auto it = result->find("snapshot");
    if (it != result->end() && it->is_object()) (*it)["screen_enabled"] = screenEnabled();
  }
  return result;
}

void RemoteLink::toast(const std::optional<std::string>& text) {
  if (!onRemoteCommand || !text) return;
  std::string trimmed = trimWhitespace(*text);
  if (trimmed.empty()) return;
  deliver([cb = onRemoteCommand, shown = cutText(trimmed, 120)] { cb(shown); });
}

// ---- acknowledgements and sealed sends ----

void RemoteLink::reply(const RemoteEnvelope& envelope, const std::string& type, const std::string& status,
                       const std::optional<std::string>& reason, const std::optional<std::string>& message,
                       const std::optional<Json>& result, std::function<void()> completion) {
  Json body = {{"id", envelope.id}, {"type", type}, {"status", status}};
  if (reason) body["reason"] = *reason;
  if (message) body["message"] = *message;
  // Copied before the result is added, so the oversize version keeps id, status, reason and
  // message and only replaces the result with a truncated marker. Without a result it equals the
  // body.
  Json oversize = body;
  if (result && !result->is_null()) {
    body["result"] = *result;
    oversize["result"] = {{"truncated", true}};
  }
  // Last resort when neither version may be sent. It reports "rejected" even for an accepted
  // command, so that the phone is not left waiting without an answer.
  Json fallback = {
      {"id", envelope.id}, {"type", type}, {"status", "rejected"}, {"reason", "invalid"}, {"message", fallbackMessage}};
  send(envelope.dev, "ack", "ack", body, ackLifetime, oversize, fallback, std::move(completion));
}

void RemoteLink::send(const std::string& to, const std::string& cls, const std::string& type, const Json& body,
                      int64_t lifetime, const std::optional<Json>& oversize, const std::optional<Json>& leaked,
                      std::function<void()> completion) {
  // Holds `completion` by reference, so it may be used only until `completion` is moved into the
  // relay call at the end. Each early return goes through it, which keeps the promise of one
  // completion.
  auto finish = [&completion] {
    if (completion) completion();
  };
  if (!core_ || !session_ || !cloudClient_) return finish();
  auto phone = core_->store().devices.find(to);
  if (phone == core_->store().devices.end()) return finish();
  // A phone whose pairing is still pending gets acknowledgements but no events.
  if (phone->second.pendingUntil && cls != "ack") return finish();
  auto& times = sends_[to];
  const double t = now();
  std::erase_if(times, [t](double x) { return !(t - x < 60); });
  if (cls == "evt" && times.size() >= eventsPerMinute) return finish();

  // The live credentials of the backend and the account. Every version of the body is searched for
  // them before sealing, so that none can reach a phone inside a message.
  const auto endpoint = RemoteLocalConfig::localEndpoint();
  const std::vector<std::string> secrets = {endpoint.token, endpoint.qvToken, session_->token,
                                            session_->refreshToken.value_or("")};
  std::string reason;
  // Cleans, encodes and checks one version of the body, and leaves in `reason` why it failed. The
  // leak search runs on the final plaintext, and before the size test, so a body that is both too
  // large and leaking is reported as a leak.
  auto encode = [&](const Json& value) -> std::optional<Bytes> {
    auto cleaned = RemoteSanitizer::clean(value);
    if (!cleaned) {
      reason = "invalid";
      return std::nullopt;
    }
    auto plain = RemoteCrypto::plaintext(type, *cleaned);
    if (!plain) {
      reason = "invalid";
      return std::nullopt;
    }
    if (RemoteSanitizer::leaks(*plain, secrets)) {
      reason = "leak";
      return std::nullopt;
    }
    if (plain->size() > maxPlaintext) {
      reason = "size";
      return std::nullopt;
    }
    reason.clear();
    return std::move(*plain);
  };
  auto bytes = encode(body);
  // The smaller version helps only against size; a 400,000-byte body is retried with its result
  // truncated. The fallback covers whatever still fails, be it size, leak or invalid content.
  if (!bytes && reason == "size" && oversize) bytes = encode(*oversize);
  if (!bytes && leaked) bytes = encode(*leaked);
  if (!bytes) {
    // Logs the type and the reason alone, because the content may hold the very secret that
    // stopped it.
    if (!reason.empty()) logLine("RemoteLink withheld a " + type + " envelope (" + reason + ")");
    return finish();
  }
  auto envelope = core_->seal(to, cls, *bytes, lifetime);
  if (!envelope) return finish();
  // Counted only after sealing succeeded, so withheld envelopes do not use up the phone's
  // allowance.
  times.push_back(t);
  call(*cloudClient_, "qv_remote_send", {{"p_envelope", envelope->json()}}, session_->token,
       [this, completion = std::move(completion)](RemoteCloudResult r) {
         if (r.ok()) {
           cloudOK();
         } else {
           cloudFailed(r.error());
         }
         if (completion) completion();
       });
}

// ---- backend events ----

std::vector<RemoteTrustedDevice> RemoteLink::viewers() const {
  std::vector<RemoteTrustedDevice> out;
  if (!core_) return out;
  for (const auto& [id, device] : core_->store().devices) {
    if (!device.pendingUntil && holdsScope(device, "view")) out.push_back(device);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pairedAt < b.pairedAt; });
  return out;
}

void RemoteLink::pollEvents() {
  // `eventsBusy_` allows one poll at a time; two at once would carry the same cursor and send the
  // same events twice.
  if (!ready() || !connected_ || eventsBusy_ || now() < nextEventPoll_) return;
  if (viewers().empty() || !deps.local) return;
  eventsBusy_ = true;
  const bool withCursor = eventCursor_.has_value();
  std::string path = "/api/remote/state";
  if (eventCursor_) path += "?since=" + *eventCursor_;
  std::shared_ptr<RemoteCore> polled = core_;
  deps.local->request(path, std::nullopt, 15,
                      anchor_.bindPost(deps.q, [this, polled, withCursor](RemoteLocalResult reply) {
                        pollAnswered(reply, polled, withCursor);
                      }));
}

void RemoteLink::pollAnswered(const RemoteLocalResult& answer, const std::shared_ptr<RemoteCore>& polled,
                              bool withCursor) {
  // Cleared before the core is compared, since a return that left it set would stop all further
  // polls.
  eventsBusy_ = false;
  if (core_ != polled) return;
  const Json* reply = answer && answer->status == 200 ? answer->object.get() : nullptr;
  if (!reply || reply->contains("error")) {
    // A 400 is taken as a refused cursor. Without it the next poll, 15 seconds later, asks for the
    // state from the start.
    if (answer && answer->status == 400) eventCursor_.reset();
    nextEventPoll_ = now() + 15;
    return;
  }
  // Must come before viewers() is read, because it may apply revocations that change which phones
  // get these events.
  absorbState(*reply);
  if (auto cursor = jsonString(*reply, "cursor"); cursor && fullMatch(cursorPattern, *cursor)) eventCursor_ = cursor;
  std::vector<Json> events;
  if (const Json* list = jsonArray(*reply, "events")) {
    for (const auto& e : *list)
      if (e.is_object()) events.push_back(e);
  }
  auto phones = viewers();
  for (const auto& phone : phones) {
    for (const auto& e : events) sendEvent(e, phone);
  }
  // A poll without a cursor has no earlier point to compare with, so its events may be old news:
  // phones receive them, but no alerts are raised. While paused, alerts are held back too.
  if (withCursor && !phones.empty() && !paused()) {
    for (const auto& e : events) push(e);
  }
  // 3 seconds while a command is recent or events are flowing, otherwise 15.
  nextEventPoll_ = now() + (now() < burstUntil_ || !events.empty() ? 3 : 15);
  publish(false);
}

// Brings Mac and backend into line after each good poll. The Mac's switch decides on pausing and
// its trust store on which phones are known, while a revocation on either side wins.
void RemoteLink::absorbState(const Json& state) {
  pythonAudit_.clear();
  if (const Json* rows = jsonArray(state, "audit")) {
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      auto at = jsonString(row, "at");
      if (!at) continue;
      pythonAudit_.push_back(RemoteAuditEntry{
          cutText(*at, 40), cutText(jsonString(row, "device_name").value_or(""), 40),
          cutText(jsonString(row, "command").value_or(""), 64), cutText(jsonString(row, "summary").value_or(""), 120)});
    }
  }
  // On a difference the backend is told the Mac's value; its own is not adopted. A missing flag
  // changes nothing.
  if (auto backendPaused = jsonBool(state, "paused"); backendPaused && *backendPaused != paused()) {
    localPost("pause", {{"paused", paused()}}, 10, nullptr);
  }
  const Json* devices = jsonArray(state, "devices");
  // Without a device list nothing can be compared; going on would treat every trusted phone as
  // missing from the backend.
  if (!core_ || !devices) return;
  std::set<std::string> seen;
  std::vector<std::string> strangers;
  for (const auto& item : *devices) {
    if (!item.is_object()) continue;
    auto id = jsonString(item, "device_id");
    if (!id) continue;
    seen.insert(*id);
    const bool trusted = core_->store().devices.count(*id) != 0;
    const auto status = jsonString(item, "status");
    // Active there but not trusted here: the backend is told to revoke it below. Revoked there but
    // trusted here: the trust is dropped on this Mac.
    if (status == "active" && !trusted) strangers.push_back(*id);
    if (status == "revoked" && trusted && !core_->applyRevocations({*id}))
      logIgnored("phone link: revoking a phone the relay lists as revoked");
  }
  if (!strangers.empty()) {
    // Limits one request to 500 ids. The rest can be picked up from a later answer that still
    // lists them as active.
    if (strangers.size() > 500) strangers.resize(500);
    localPost("device", {{"status", "revoked"}, {"device_ids", strangers}}, 10, nullptr);
  }
  // Phones trusted here that the backend did not list at all are registered again. One listed with
  // any status is in `seen` and skipped.
  for (const auto& [id, phone] : core_->store().devices) {
    if (!seen.count(id)) localPost("device", mirror(phone), 10, nullptr);
  }
}

// Sends the full state to a single phone. It asks without a cursor and leaves `eventCursor_`
// alone, so the shared feed of the other phones is not disturbed.
void RemoteLink::sendSnapshot(const std::string& deviceId) {
  if (!ready() || !deps.local) return;
  deps.local->request("/api/remote/state", std::nullopt, 15,
                      anchor_.bindPost(deps.q, [this, deviceId](RemoteLocalResult reply) {
                        if (!reply || reply->status != 200 || !reply->object || !core_) return;
                        const Json* r = reply->object.get();
                        // Up to 15 seconds may have passed, so the phone is looked up by id again:
                        // it may have been revoked meanwhile.
                        auto it = core_->store().devices.find(deviceId);
                        if (it == core_->store().devices.end() || it->second.pendingUntil) return;
                        const RemoteTrustedDevice phone = it->second;
                        const Json* events = jsonArray(*r, "events");
                        if (!events) return;
                        for (const auto& e : *events)
                          if (e.is_object()) sendEvent(e, phone);
                      }));
}

// Lets through a fixed set of event types and drops all others. `fromMac` marks events made by the
// link itself, which skip the "view" test and are the only ones that may be of type evt.screen.
void RemoteLink::sendEvent(const Json& event, const RemoteTrustedDevice& device, bool fromMac) {
  // The backend's events are for phones that may view them.
  if (!fromMac && !holdsScope(device, "view")) return;
  auto type = jsonString(event, "type");
  if (!type || !type->starts_with("evt.") || type->size() > 40) return;
  Json body = event.contains("body") ? event["body"] : Json(nullptr);
  const std::string color = deps.arrowColor ? deps.arrowColor() : "purple";
  if (*type == "evt.snapshot" || *type == "evt.runtime") {
    if (!body.is_object()) return;
    // The Mac's own values overwrite whatever the backend put in these fields.
    body["arrow_color"] = color;
    body["paused"] = paused();
    if (*type == "evt.snapshot") {
      auto version = appVersion();
      body["mac"] = {{"mac_id", core_ && core_->store().macId ? *core_->store().macId : ""},
                     {"name", macName()},
                     {"app_version", version.value_or("")}};
      body["you"] = {{"device_id", device.deviceId}, {"scopes", device.scopes}};
      body["screen_enabled"] = screenEnabled();
    }
  } else if (*type == "evt.notice") {
    auto kind = body.is_object() ? jsonString(body, "kind") : std::nullopt;
    if (!kind || !RemoteWire::noticeKinds().count(*kind)) return;
    // Rebuilt from two fields, so anything else the backend put in a notice stays on the Mac.
    body = {{"kind", *kind}, {"name", cutText(jsonString(body, "name").value_or("App"), 80)}};
  } else if (*type == "evt.screen") {
    if (!fromMac) return;
  } else if (*type != "evt.message" && *type != "evt.run" && *type != "evt.approval") {
    return;
  }
  send(device.deviceId, "evt", *type, body, eventLifetime(*type, body, static_cast<int64_t>(std::floor(now()))));
}

int64_t RemoteLink::eventLifetime(const std::string& type, const Json& body, int64_t nowSeconds) {
  if (type == "evt.snapshot" || type == "evt.runtime") return 600;
  if (type == "evt.screen") return ScreenWire::lifetime;
  if (type != "evt.approval") return 3600;
  const Json* approval = body.is_object() ? jsonObject(body, "approval") : nullptr;
  if (!approval || jsonString(*approval, "status") != "pending") return 3600;
  auto expires = jsonNumber(*approval, "expires_at");
  if (!expires || !std::isfinite(*expires)) return 3600;
  // A pending approval lives until it expires, but between 1 and 30 minutes: 300 seconds left
  // gives 300, 10 gives 60 and 7,200 gives 1,800. An infinite or NaN expiry was turned away above.
  const double left = std::clamp(*expires - static_cast<double>(nowSeconds), 60.0, 1800.0);
  return static_cast<int64_t>(left);
}

// ---- push requests ----

void RemoteLink::push(const Json& event) {
  if (!core_ || !core_->store().macId) return;
  auto type = jsonString(event, "type");
  const Json* body = jsonObject(event, "body");
  if (!type || !body) return;
  std::vector<std::pair<std::string, std::string>> alerts;
  if (*type == "evt.approval") {
    if (const Json* approval = jsonObject(*body, "approval")) {
      auto id = jsonString(*approval, "id");
      // The key names what the alert is about, so the same pending approval seen in several polls
      // alerts once.
      if (jsonString(*approval, "status") == "pending" && id) alerts.emplace_back("approval:" + *id, "approval");
    }
  } else if (*type == "evt.run") {
    static const std::map<std::string, std::string, std::less<>> kinds = {{"completed", "run_finished"},
                                                                          {"failed", "run_failed"},
                                                                          {"interrupted", "run_failed"},
                                                                          {"awaiting_permission", "needs_you"}};
    if (const Json* runs = jsonArray(*body, "runs")) {
      for (const auto& run : *runs) {
        // Only runs started remotely raise alerts.
        if (!run.is_object() || jsonString(run, "origin") != "remote") continue;
        auto id = jsonString(run, "id");
        auto status = jsonString(run, "status");
        if (!id || !status) continue;
        auto kind = kinds.find(*status);
        // The status is part of the key: run 7 gives "run:7:awaiting_permission" and later
        // "run:7:completed", two separate alerts.
        if (kind != kinds.end()) alerts.emplace_back("run:" + *id + ":" + *status, kind->second);
      }
    }
  }
  const std::string macId = *core_->store().macId;
  for (const auto& [key, kind] : alerts) {
    if (std::find(pushed_.begin(), pushed_.end(), key) != pushed_.end()) continue;
    // Noted before the request goes out, so a failed alert is not tried again.
    pushed_.push_back(key);
    // At 501 keys the oldest 100 go and 401 stay. This bounds the memory while recent keys still
    // stop repeats.
    if (pushed_.size() > 500) pushed_.erase(pushed_.begin(), pushed_.begin() + 100);
    cloud([&, kind = kind](RemoteCloud& client, const std::string& token) {
      call(client, "qv_remote_notify", {{"p_mac_id", macId}, {"p_kind", kind}}, token, [this](RemoteCloudResult r) {
        if (!r.ok()) cloudFailed(r.error());
      });
    });
  }
}

}  // namespace qv
