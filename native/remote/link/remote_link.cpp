// The service object, its lifecycle and tick, switches, heartbeat, snapshot and account
// changes. The relay-facing steps (session, registration, connection, mailbox,
// revocations) are in remote_link_relay.cpp.
#include "native/remote/link/remote_link.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/stored_file.h"
#include "native/base/text.h"
#include "native/platform/user_defaults.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"
#include "native/remote/share_commands/remote_screen_media.h"
#include "native/remote/share_commands/screen_session.h"

namespace qv {

namespace {

constexpr std::string_view screenEnabledKey = "qv.remote.screen_enabled";
constexpr std::string_view arrowColorKey = "TovikColor";
// Seconds a closed window is kept after its end: 93,600 / 3,600 = 26 hours.
constexpr double voidKeep = 93'600;
constexpr size_t voidCap = 50;
constexpr size_t auditCap = 50;

// The JSON text stored as data under `key`, or why it cannot be read.
Result<Json, std::string> storedJsonData(const UserDefaults& defaults, std::string_view key) {
  auto data = defaults.data(key);
  if (!data) return Failure{std::string("not data")};
  return parseStoredJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

// The sort is stable, so entries with equal times keep their input order. Sorting comes before the
// cut, so the entries dropped beyond 50 are the oldest.
std::vector<RemoteAuditEntry> newestFirst(std::vector<RemoteAuditEntry> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  if (list.size() > auditCap) list.resize(auditCap);
  return list;
}

}  // namespace

// Runs on the caller's thread and fills the cached snapshot directly, so snapshot() has the saved
// switches and audit entries before start() or any publish().
RemoteLink::RemoteLink(Dependencies d) : deps(std::move(d)), screenMachine_(std::make_unique<ScreenSessionMachine>()) {
  if (deps.defaults.exists(RemoteWire::auditKey)) {
    auto json = storedJsonData(deps.defaults, RemoteWire::auditKey);
    auto list = json ? RemoteAuditEntry::listFromJson(*json) : std::nullopt;
    if (list) {
      // Keeps the tail of the stored list: with 70 entries, from is 20 and entries 20 to 69 stay.
      size_t from = list->size() > auditCap ? list->size() - auditCap : 0;
      localAudit_.assign(list->begin() + static_cast<std::ptrdiff_t>(from), list->end());
    } else {
      // The next entry recorded would write over it.
      deps.defaults.keepUnreadable(RemoteWire::auditKey, json ? std::string("not an audit list") : json.error());
    }
  }
  cachedSnapshot_.enabled = enabled();
  cachedSnapshot_.paused = paused();
  cachedSnapshot_.connection = "off";
  cachedSnapshot_.arrowColor = deps.arrowColor ? deps.arrowColor() : "purple";
  cachedSnapshot_.audit = newestFirst(localAudit_);
  cachedSnapshot_.removed = deps.defaults.boolValue(RemoteWire::removedKey).value_or(false);
  cachedSnapshot_.screenEnabled = screenEnabled();
  onQueue_ = anchor_.hop(deps.q);
}

RemoteLink::~RemoteLink() = default;

RemoteLink::Time RemoteLink::now() const { return deps.clock.now(); }

bool RemoteLink::enabled() const { return deps.defaults.boolValue(RemoteWire::enabledKey).value_or(false); }
bool RemoteLink::paused() const { return deps.defaults.boolValue(RemoteWire::pausedKey).value_or(false); }
bool RemoteLink::screenEnabled() const { return deps.defaults.boolValue(screenEnabledKey).value_or(false); }
// Tests that the key exists, not its value: a link switched on once and then off still counts as
// used, which keeps account cleanup and local backend posts going.
bool RemoteLink::everUsed() const { return deps.defaults.exists(RemoteWire::enabledKey); }

std::string RemoteLink::savedArrowColor(const UserDefaults& defaults) {
  auto stored = defaults.string(arrowColorKey).value_or("");
  const auto& colors = RemoteWire::arrowColors();
  return std::find(colors.begin(), colors.end(), stored) != colors.end() ? stored : "purple";
}

void RemoteLink::deliver(Task task) {
  if (deps.callback) deps.callback(std::move(task));
}

// ---- lifecycle ----

void RemoteLink::start() {
  onQueue_([this] {
    running_ = true;
    reconcile();
  });
}

void RemoteLink::stop() {
  onQueue_([this] { stopOnQueue(); });
}

// The heartbeat goes out while running_ is still true, because ready() depends on it. The final
// publish comes after the flag drops, so the snapshot it sends reads "off".
void RemoteLink::stopOnQueue() {
  endScreen("signed_out");
  if (ready()) heartbeat("offline", nullptr);
  running_ = false;
  teardown("closed");
  publish(true);
}

// Brings the client and timer in line with running_ and the enabled switch. It can be called
// repeatedly: the client and the timer are created only when absent, and the off branch tears down
// again without harm.
void RemoteLink::reconcile() {
  if (running_ && enabled()) {
    if (!cloudClient_ && deps.cloud) cloudClient_ = deps.cloud();
    if (!timer_.active() && deps.timers) {
      timer_ = deps.q.repeat(1.0, anchor_.bind([this] { tick(); }));
    }
    tick();
  } else {
    teardown("closed");
    if (running_ && everUsed()) refreshSessionIfNeeded(false);
  }
  publish(false);
}

// Runs once a second from the timer, and directly from reconcile() and wakeOnQueue(). Each stage
// needs the one before: a session, trust core and client first, then registration, and only then
// connecting, polling and heartbeats.
void RemoteLink::tick() {
  if (!(running_ && enabled())) return;
  if (auto reason = screenMachine_->due(uptime())) endScreen(*reason);
  if (asleep_) return;
  refreshSessionIfNeeded(false);
  if (!session_ || !core_ || !cloudClient_) {
    publish(false);
    return;
  }
  // Asks for a new session in the last two minutes before expiry. An expiresAt of 0 or below never
  // triggers this.
  if (session_->expiresAt > 0 && session_->expiresAt - now() < 120) askRefresh(nullptr);
  if (registered()) {
    // At most one of connecting and polling starts per tick. While a reconnect is being held back
    // by reconnectAt_, the second branch can still poll the mailbox, so messages do not depend on
    // the connection alone.
    if (!connected_ && !connecting_ && !syncing_ && now() >= reconnectAt_) {
      connect();
    } else if (!connecting_ && now() >= nextPoll_) {
      sync(false, nullptr);
    }
    if (now() >= nextHeartbeat_) {
      // Moved forward before the call is sent, so a slow or failed reply does not cause another
      // heartbeat on the next tick.
      nextHeartbeat_ = now() + 60;
      heartbeat("online", nullptr);
    }
    pollEvents();
    tickPairing();
    publish(false);
    return;
  }
  if (!registering_ && now() >= registerRetryAt_) ensureRegistered([](const Registration&) {});
  publish(false);
}

void RemoteLink::systemWillSleep() {
  onQueue_([this] { sleepOnQueue(); });
}
void RemoteLink::systemDidWake() {
  onQueue_([this] { wakeOnQueue(); });
}

// Both messages are handed over before the socket closes and asleep_ is set. After that ready() is
// false and tick() stops right after its screen deadline check, until wakeOnQueue() clears the
// flag.
void RemoteLink::sleepOnQueue() {
  endScreen("asleep");
  if (!ready()) return;
  heartbeat("asleep", nullptr);
  sendRuntime(false, true);
  asleep_ = true;
  closeSocket();
  connected_ = false;
  publish(false);
}

// Clears asleep_ even if the link is off, so a later switch-on is not held back. Setting the times
// to distantPast makes the session read, the heartbeat and the reconnect or poll due at once
// instead of waiting out delays set before sleep.
void RemoteLink::wakeOnQueue() {
  asleep_ = false;
  if (!(running_ && enabled())) return;
  reconnectAt_ = distantPast;
  reconnectDelay_ = 2;
  nextPoll_ = nextHeartbeat_ = sessionReadAt_ = distantPast;
  publish(false);
  tick();
}

// Blocks the caller for up to 1.5 seconds so the last messages can leave. The gate is shared with
// the queued task, so a reply arriving after the wait has ended still finds it alive; call_once
// guards the promise, which would throw if set twice.
void RemoteLink::willTerminate() {
  struct Gate {
    std::promise<void> promise;
    std::once_flag once;
    void open() {
      std::call_once(once, [this] { promise.set_value(); });
    }
  };
  auto gate = std::make_shared<Gate>();
  auto opened = gate->promise.get_future();
  onQueue_([this, gate] {
    endScreen("quit");
    if (ready()) {
      sendRuntime(true, false);
      heartbeat("offline", [gate] { gate->open(); });
    } else {
      gate->open();
    }
  });
  opened.wait_for(std::chrono::milliseconds(1500));
}

// Stops the activity but keeps the session, trust core and client, so reconcile() can start again
// from them. connecting_ must be cleared here: while it is true, tick() neither connects nor
// polls.
void RemoteLink::teardown(const std::string& reason) {
  timer_.cancel();
  endPairing(reason, true);
  closeSocket();
  connected_ = false;
  connecting_ = false;
}

bool RemoteLink::ready() const { return running_ && enabled() && !asleep_ && session_ && cloudClient_ && registered(); }

// Registration holds for one account and one session. After a new sign-in by the same user the
// stored session id no longer matches, so tick() registers again. A session without an id is
// compared as "-".
bool RemoteLink::registered() const {
  if (!session_ || !core_) return false;
  const auto& store = core_->store();
  if (!store.macId || !store.ownerId || *store.ownerId != session_->userId) return false;
  return store.registeredSession && *store.registeredSession == session_->sessionId.value_or("-");
}

// ---- switches ----

void RemoteLink::patchSnapshot(const std::function<void(RemoteLinkSnapshot&)>& change) {
  std::lock_guard lock(snapshotLock_);
  change(cachedSnapshot_);
}

// The switch is saved before the task is queued, because recordVoidState() and reconcile() read it
// back from the defaults. The cached snapshot is patched on the caller's thread, so snapshot()
// shows the new value without waiting for the queue.
void RemoteLink::setEnabled(bool on) {
  deps.defaults.set(RemoteWire::enabledKey, on);
  if (on && deps.defaults.exists(RemoteWire::removedKey)) deps.defaults.remove(RemoteWire::removedKey);
  patchSnapshot([on](RemoteLinkSnapshot& s) {
    s.enabled = on;
    if (on) {
      s.removed = false;
    } else {
      s.connection = "off";
    }
  });
  onQueue_([this, on] {
    if (!on) endScreen("paused");
    recordVoidState();
    // enabled() already reads false here, so ready() would refuse; heartbeat() looks only at
    // registration and client and can still report "offline".
    if (!on && running_) heartbeat("offline", nullptr);
    reconcile();
    publish(true);
  });
}

// Pausing leaves the timer and connection running, unlike switching off. On resume the event
// cursor is dropped and the next event poll is due at once, so polling does not continue from the
// position held before.
void RemoteLink::setPaused(bool value) {
  deps.defaults.set(RemoteWire::pausedKey, value);
  patchSnapshot([value](RemoteLinkSnapshot& s) { s.paused = value; });
  onQueue_([this, value] {
    if (value) endScreen("paused");
    recordVoidState();
    if (everUsed()) localPost("pause", {{"paused", value}}, 10, nullptr);
    if (!value) {
      eventCursor_.reset();
      nextEventPoll_ = distantPast;
    }
    publish(true);
  });
}

void RemoteLink::setScreenEnabled(bool on) {
  deps.defaults.set(screenEnabledKey, on);
  patchSnapshot([on](RemoteLinkSnapshot& s) { s.screenEnabled = on; });
  onQueue_([this, on] {
    if (!on) endScreen("sharing_off");
    // Phones learn the switch from a fresh snapshot.
    for (const auto& phone : viewers()) sendSnapshot(phone.deviceId);
    publish(true);
  });
}

// All or nothing: one bad item rejects the whole list. An end that is absent or null marks a
// window still open, so [{"start":100,"end":160},{"start":200}] gives one closed and one open
// window.
std::optional<std::vector<RemoteVoidWindow>> RemoteLink::decodeVoid(const Json& stored) {
  std::vector<RemoteVoidWindow> out;
  if (!stored.is_array()) return std::nullopt;
  for (const auto& item : stored) {
    if (!item.is_object()) return std::nullopt;
    auto start = jsonNumber(item, "start");
    if (!start) return std::nullopt;
    RemoteVoidWindow w{*start, std::nullopt};
    if (auto it = item.find("end"); it != item.end() && !it->is_null()) {
      auto end = asNumber(*it);
      if (!end) return std::nullopt;
      w.end = *end;
    }
    out.push_back(w);
  }
  return out;
}

Result<std::vector<RemoteVoidWindow>, std::string> RemoteLink::readVoid() const {
  // An absent key is an empty list, not an error. recordVoidState() relies on the difference,
  // since only a failure makes it set the old data aside.
  if (!deps.defaults.exists(RemoteWire::voidKey)) return std::vector<RemoteVoidWindow>{};
  auto json = storedJsonData(deps.defaults, RemoteWire::voidKey);
  if (!json) return Failure{json.error()};
  auto windows = decodeVoid(*json);
  if (!windows) return Failure{std::string("not a list of windows")};
  return *std::move(windows);
}

std::vector<RemoteVoidWindow> RemoteLink::loadVoid() const {
  return readVoid().valueOr(std::vector<RemoteVoidWindow>{});
}

// Keeps the times when the link was disabled or paused, with at most one open window, at the end.
// Switched off at 1000, paused at 1100, switched on at 1200 and resumed at 1300, it stores a
// single window from 1000 to 1300, because one of the two conditions held throughout.
void RemoteLink::recordVoidState() {
  auto stored = readVoid();
  auto windows = stored.valueOr(std::vector<RemoteVoidWindow>{});
  const double t = now();
  const bool off = !enabled() || paused();
  const bool open = !windows.empty() && !windows.back().end;
  if (off && !open) {
    windows.push_back({t, std::nullopt});
  } else if (!off && open) {
    windows.back().end = t;
  } else {
    return;
  }
  // Open windows stay whatever their age. With t = 200,000 the limit is 106,400: a window that
  // ended at 106,400 is dropped, one that ended at 106,401 stays.
  std::erase_if(windows, [t](const RemoteVoidWindow& w) { return w.end && !(t - voidKeep < *w.end); });
  if (windows.size() > voidCap) windows.erase(windows.begin(), windows.end() - voidCap);
  Json list = Json::array();
  for (const auto& w : windows) {
    Json item = {{"start", w.start}};
    if (w.end) item["end"] = *w.end;
    list.push_back(std::move(item));
  }
  std::string text = dumpJson(list);
  // The new list takes the key: what could not be read there is kept first.
  if (!stored) deps.defaults.keepUnreadable(RemoteWire::voidKey, stored.error());
  deps.defaults.setData(RemoteWire::voidKey, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Start is included and end is not: for a window from 1000 to 1300, times 1000 and 1299 are voided
// and 1300 is not. An open window covers everything from its start.
bool RemoteLink::voided(int64_t t) const {
  const double x = static_cast<double>(t);
  for (const auto& w : loadVoid()) {
    if (w.start <= x && (!w.end || x < *w.end)) return true;
  }
  return false;
}

// op and arrow_color overwrite fields of the same name in the body. Without a backend the
// completion runs before this returns, so callers must be ready for both a direct and a later
// call.
void RemoteLink::localPost(const std::string& op, Json body, double timeout, RemoteLocal::Completion completion) {
  if (!body.is_object()) body = Json::object();
  body["op"] = op;
  body["arrow_color"] = deps.arrowColor ? deps.arrowColor() : "purple";
  if (!deps.local) {
    if (completion) completion(Failure{std::string("no backend")});
    return;
  }
  deps.local->request("/api/remote", body, timeout, anchor_.bindPost(deps.q, [completion](RemoteLocalResult reply) {
    if (completion) completion(std::move(reply));
  }));
}

// ---- heartbeat and runtime report ----

std::optional<std::string> RemoteLink::appVersion() const {
  // Cut to 32 bytes first, then refused whole if any remaining character is outside the set:
  // "2.4.1 (318)" passes, "2.4/beta" gives nothing and is sent as a JSON null.
  std::string text = deps.appVersion.substr(0, 32);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    const bool allowed =
        std::isalnum(static_cast<unsigned char>(c)) || std::string_view(".+_ ()-").find(c) != std::string_view::npos;
    if (!allowed) return std::nullopt;
  }
  return text;
}

// The completion runs on every path: at once when nothing can be sent, otherwise after the reply,
// good or bad. willTerminate() waits on that.
void RemoteLink::heartbeat(const std::string& state, std::function<void()> completion) {
  if (!registered() || !session_ || !core_ || !core_->store().macId || !cloudClient_) {
    if (completion) completion();
    return;
  }
  auto version = appVersion();
  Json params = {{"p_mac_id", *core_->store().macId},
                 {"p_state", state},
                 {"p_app_version", version ? Json(*version) : Json(nullptr)}};
  call(*cloudClient_, "qv_remote_heartbeat", params, session_->token, [this, completion](RemoteCloudResult r) {
    if (r.ok()) {
      cloudOK();
      // A revoked flag in the reply makes the mailbox poll due, so the next tick that reaches that
      // step syncs without waiting for its interval.
      if (cloudValue(r) && cloudValue(r)->is_object() && jsonBool(*cloudValue(r), "revoked") == true)
        nextPoll_ = distantPast;
    } else {
      cloudFailed(r.error());
    }
    if (completion) completion();
  });
}

void RemoteLink::sendRuntime(bool awake, bool appOpen) {
  if (!core_) return;
  Json body = {{"awake", awake},
               {"app_open", appOpen},
               {"network_available", !relayFailing_},
               {"heartbeat_fresh", false},
               {"cloud_session", "ok"},
               {"arrow_color", deps.arrowColor ? deps.arrowColor() : "purple"},
               {"paused", paused()}};
  // Only phones past their pending stage and holding the "view" scope are told. The ids are copied
  // out first, so no iterator into the device map is held while send() runs.
  std::vector<std::string> phones;
  for (const auto& [id, device] : core_->store().devices) {
    if (!device.pendingUntil && std::count(device.scopes.begin(), device.scopes.end(), "view")) phones.push_back(id);
  }
  for (const auto& id : phones) send(id, "evt", "evt.runtime", body, 600);
}

// ---- snapshot ----

std::string RemoteLink::iso(Time time) { return isoTimestamp(time); }

std::string RemoteLink::isoFractional(Time time) {
  const double whole = std::floor(time);
  int millis = static_cast<int>(std::llround((time - whole) * 1000));
  double base = whole;
  // Rounding can reach a full second: 12.9996 gives 1000 ms, which becomes 13 and ".000Z" instead
  // of a four-digit fraction.
  if (millis >= 1000) {
    millis -= 1000;
    base += 1;
  }
  std::string text = iso(base);
  std::string fraction = std::to_string(millis);
  return text.substr(0, text.size() - 1) + "." + std::string(3 - fraction.size(), '0') + fraction + "Z";
}

// The order decides: a failing relay reads "offline" even with a joined socket. Without a joined
// socket, "online" needs a connection and a relay success less than 90 seconds old.
std::string RemoteLink::connectionState() const {
  if (!running_ || !enabled()) return "off";
  if (!session_ || !cloudClient_ || asleep_ || relayFailing_) return "offline";
  if (socketJoined_) return "online";
  if (connected_ && now() - relayOK_ < 90) return "online";
  return "connecting";
}

// Merges the local trust store with the relay's device list. The relay's last-seen time wins over
// the stored one, and either side can mark a phone as finishing setup. Trusted phones come first
// by pairing time, followed by the rows awaiting approval.
RemoteLinkSnapshot RemoteLink::buildSnapshot() {
  RemoteLinkSnapshot snap;
  if (core_) {
    std::map<std::string, std::optional<std::string>> lastSeen;
    std::set<std::string> finishing;
    for (const auto& d : serverDevices_) {
      lastSeen.emplace(d.id, d.lastSeenAt);
      if (d.finishingSetup) finishing.insert(d.id);
    }
    std::vector<const RemoteTrustedDevice*> phones;
    for (const auto& [id, device] : core_->store().devices) phones.push_back(&device);
    std::stable_sort(phones.begin(), phones.end(), [](auto* a, auto* b) { return a->pairedAt < b->pairedAt; });
    for (const auto* d : phones) {
      RemoteDeviceInfo info{
          d->deviceId, d->name,      d->platform, d->pairedVia == "scan_signin" ? "scan_signin" : "pair",
          d->scopes,   std::nullopt, "active"};
      if (auto it = lastSeen.find(d->deviceId); it != lastSeen.end() && it->second) {
        info.lastSeenAt = it->second;
      } else if (d->lastSeenAt) {
        info.lastSeenAt = iso(static_cast<double>(*d->lastSeenAt));
      }
      if (d->pendingUntil || finishing.count(d->deviceId)) info.status = "finishing_setup";
      snap.devices.push_back(std::move(info));
    }
    for (auto& row : core_->unapproved(serverDevices_)) snap.devices.push_back(std::move(row));
  }
  std::vector<RemoteAuditEntry> audit = localAudit_;
  // Local entries go in first, so the stable sort lists them ahead of backend entries with the
  // same time.
  audit.insert(audit.end(), pythonAudit_.begin(), pythonAudit_.end());
  snap.audit = newestFirst(std::move(audit));
  snap.enabled = enabled();
  snap.paused = paused();
  snap.connection = connectionState();
  snap.macName = running_ && (enabled() || everUsed()) ? macName() : "";
  snap.arrowColor = deps.arrowColor ? deps.arrowColor() : "purple";
  snap.removed = deps.defaults.boolValue(RemoteWire::removedKey).value_or(false);
  snap.screenEnabled = screenEnabled();
  if (const auto& live = screenMachine_->session()) {
    snap.screenSession = RemoteScreenLive{live->deviceId, live->deviceName, live->control};
  }
  return snap;
}

// screenGuard() runs before the snapshot is built, so any change it makes is already included. The
// callback gets its own copy and is delivered after the lock is released, so it can call
// snapshot() without deadlocking.
void RemoteLink::publish(bool force) {
  screenGuard();
  auto snap = buildSnapshot();
  bool changed;
  {
    std::lock_guard lock(snapshotLock_);
    changed = !(snap == cachedSnapshot_);
    cachedSnapshot_ = snap;
  }
  if ((changed || force) && onStateChange) deliver([cb = onStateChange, snap] { cb(snap); });
}

RemoteLinkSnapshot RemoteLink::snapshot() const {
  std::lock_guard lock(snapshotLock_);
  return cachedSnapshot_;
}

// ---- account changes ----

void RemoteLink::refresh() {
  onQueue_([this] {
    sessionReadAt_ = distantPast;
    if (connected_) {
      // With connected_ cleared and reconnectAt_ in the past, the tick() inside reconcile()
      // reconnects at once if no connect or sync is under way.
      connected_ = false;
      reconnectAt_ = distantPast;
    }
    reconcile();
    publish(true);
  });
}

void RemoteLink::accountDidChange() {
  onQueue_([this] {
    sessionReadAt_ = distantPast;
    if (running_) reconcile();
  });
}

void RemoteLink::accountWillSignOut() {
  onQueue_([this] {
    endScreen("signed_out");
    std::optional<std::string> owner;
    if (core_ && core_->store().ownerId) {
      owner = core_->store().ownerId;
    } else if (session_) {
      owner = session_->userId;
    }
    // True only when a readable session names another user than the owner: owner A with a session
    // for B gives "user_switched", and wipe() then deletes A's keys. A failed or unparsable read
    // counts as a plain sign-out, which leaves the keys in place.
    bool switched = false;
    if (core_) {
      auto read = deps.readSession ? deps.readSession() : RemoteSessionRead{};
      if (!read.failed) {
        auto parsed = RemoteSession::parse(read.session.get());
        if (parsed && owner) switched = parsed->userId != *owner;
      }
    }
    // These calls must precede wipe(), which clears the session token and Mac id they carry. Their
    // replies are ignored, so the wipe does not wait for the relay.
    if (registered() && session_ && core_->store().macId && cloudClient_) {
      const std::string mac = *core_->store().macId;
      auto version = appVersion();
      call(*cloudClient_, "qv_remote_pair_cancel",
           {{"p_mac_id", mac}, {"p_reason", switched ? "user_switched" : "signed_out"}}, session_->token,
           [](RemoteCloudResult) {});
      call(*cloudClient_, "qv_remote_heartbeat",
           {{"p_mac_id", mac}, {"p_state", "signed_out"}, {"p_app_version", version ? Json(*version) : Json(nullptr)}},
           session_->token, [](RemoteCloudResult) {});
    }
    wipe(switched ? owner : std::nullopt);
  });
}

// Screen and pairing end first, while the session and core still exist. A failed removal is only
// logged and the rest is still cleared. The enabled and paused switches and the void windows stay
// as they were.
void RemoteLink::wipe(const std::optional<std::string>& deleteKeysOf) {
  endScreen("signed_out");
  endPairing("signed_out", false);
  if (core_) {
    if (!core_->reset(std::nullopt)) logIgnored("phone link: resetting the trust store");
  } else if (everUsed()) {
    // With no core loaded, a trust item from earlier use may still be stored, so it is removed
    // directly.
    if (!deps.secrets.remove("trust")) logIgnored("phone link: removing the trust item");
  }
  dropTrustCopies();
  if (everUsed()) localPost("reset", Json::object(), 10, nullptr);
  if (deleteKeysOf) RemoteKeyLoader::remove(deps.secrets, *deleteKeysOf);
  core_.reset();
  session_.reset();
  knownMacId_.reset();
  closeSocket();
  connected_ = false;
  connecting_ = false;
  serverDevices_.clear();
  lastUnapproved_.reset();
  eventCursor_.reset();
  pythonAudit_.clear();
  localAudit_.clear();
  deps.defaults.remove(RemoteWire::auditKey);
  publish(true);
}

}  // namespace qv
