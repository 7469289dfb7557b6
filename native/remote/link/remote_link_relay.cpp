// The relay-facing steps of the phone link: the account session, registration and the
// trust store, the realtime connection, the mailbox and the revocations.
#include <algorithm>
#include <cmath>

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/stored_file.h"
#include "native/base/text.h"
#include "native/platform/user_defaults.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_relay_date.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

namespace {

// Name of the secret that holds the trust store. It also forms the prefix by which dropTrustCopies
// finds the copies set aside as unreadable, so a changed name would leave both behind and make
// loadCore start with an empty store.
constexpr const char* trustAccount = "trust";
// A drain asks for up to 50 rows a round and stops after 10 rounds, so one sync asks for at most
// 500 rows. What is left waits for a later sync.
constexpr int pullLimit = 50;
constexpr int maxRounds = 10;
constexpr size_t ackBatch = 100;

// The span borrows the string's memory. In loadCore the temporary JSON text lives until the write
// call's full expression ends, which is just long enough.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---- relay transport ----

void RemoteLink::cloud(const std::function<void(RemoteCloud&, const std::string&)>& body) {
  // Without a client or a session the body is skipped silently, so a caller that needs an answer
  // has to check for both itself.
  if (cloudClient_ && session_) body(*cloudClient_, session_->token);
}

// Replies come back through deps.q, and by then the account or the core may have changed. That is
// why the handlers that touch the trust store compare the core they were sent with against the
// current one.
void RemoteLink::call(RemoteCloud& client, const std::string& name, const Json& params, const std::string& token,
                      std::function<void(RemoteCloudResult)> done) {
  client.rpc(name, params, token,
             anchor_.bindPost(deps.q, [done = std::move(done)](RemoteCloudResult r) { done(std::move(r)); }));
}

void RemoteLink::cloudOK() {
  relayOK_ = now();
  relayFailing_ = false;
}

void RemoteLink::cloudFailed(const RemoteCloudError& error) {
  // Status 0 only marks the relay as failing. No session is refreshed or forgotten because of it.
  if (error.status == 0) {
    relayFailing_ = true;
    return;
  }
  // Resetting sessionReadAt_ makes the next refreshSessionIfNeeded read the session even without
  // force.
  if (error.code == "unauthorized" || error.code == "not_signed_in" || error.code == "session_gone") {
    askRefresh(nullptr);
    sessionReadAt_ = distantPast;
  } else if (error.code == "not_mac_session") {
    // Only the session marker goes. The desktop's id and the trusted phones stay, so registering
    // again under the same id keeps the pairings.
    if (core_ && !core_->update([](RemoteTrustStore& s) { s.registeredSession.reset(); }))
      logIgnored("phone link: forgetting the registered session");
  } else if (error.code == "revoked") {
    // Makes a poll due at once and opens a two-minute window in which sync() polls every 2 seconds
    // while no socket is joined.
    burstUntil_ = now() + 120;
    nextPoll_ = distantPast;
  }
}

// ---- account session ----

void RemoteLink::refreshSessionIfNeeded(bool force) {
  const double elapsed = now() - sessionReadAt_;
  // An unforced read happens at most every 30 seconds with a session and every 3 seconds without
  // one. The time is noted before reading, so a failed read counts too.
  if (!(force || elapsed >= 30 || (!session_ && elapsed >= 3))) return;
  sessionReadAt_ = now();
  if (!deps.readSession) return;
  auto read = deps.readSession();
  // A failed read does not mean signed out. Passing it on as an empty session would make
  // applySession wipe the link.
  if (read.failed) return;
  applySession(RemoteSession::parse(read.session.get()));
}

// The completion runs even when nothing is asked: at once if there is no refresh handler or the
// last ask is too recent, otherwise after the answer.
void RemoteLink::askRefresh(std::function<void()> completion) {
  const double elapsed = now() - lastRefreshAsk_;
  if (!refreshSession) {
    if (completion) completion();
    return;
  }
  // Both kinds of caller share one timestamp. With the last ask 200 seconds ago, a caller with a
  // completion carries on without asking, while one without a completion asks again.
  const double interval = completion ? 300 : 60;
  if (elapsed < interval) {
    if (completion) completion();
    return;
  }
  lastRefreshAsk_ = now();
  // The answer can arrive twice, from the refresh handler and from the 10-second timer. The flag
  // lets the first one through and drops the other.
  auto answered = std::make_shared<bool>(false);
  std::function<void()> answer = anchor_.bindPost(deps.q, [this, answered, completion = std::move(completion)] {
    if (*answered) return;
    *answered = true;
    // Without this reset the unforced read on the next line could be held back by the 30-second
    // limit and miss the refreshed session.
    sessionReadAt_ = distantPast;
    refreshSessionIfNeeded(false);
    if (completion) completion();
  });
  deliver([ask = refreshSession, answer] { ask(answer); });
  // Keeps a handler that never answers from holding the completion forever. connect() would
  // otherwise stay in its connecting state.
  if (deps.timers) deps.q.postAfter(10, answer);
}

void RemoteLink::applySession(std::optional<RemoteSession> s) {
  if (!s) {
    // Wipes only when there is something to wipe, so repeated reads while signed out do not wipe
    // again.
    if (session_ || core_) wipe(std::nullopt);
    session_.reset();
    publish(false);
    return;
  }
  // The core belongs to one user id. loadCore can leave core_ empty while the session is still set
  // below, so later code has to check both.
  if (!core_ || core_->store().ownerId != s->userId) loadCore(s->userId);
  auto previous = std::move(session_);
  session_ = s;
  // A new token is handed to the open socket, which stays open. A new session id marks the link as
  // not connected instead.
  if (socket_ && (!previous || previous->token != s->token)) socket_->updateToken(s->token);
  if (previous && previous->sessionId != s->sessionId) connected_ = false;
}

// ---- trust store and registration ----

void RemoteLink::loadCore(const std::string& owner) {
  // The old owner's pairing and socket end whatever happens to the new owner's store.
  if (core_ && core_->store().ownerId != owner) {
    endPairing("signed_out", false);
    closeSocket();
    connected_ = false;
  }
  auto loaded = RemoteKeyLoader::load(deps.secrets, owner, deps.allowEnclave);
  if (!loaded) {
    core_.reset();
    return;
  }
  RemoteTrustStore store{std::optional<std::string>(owner)};
  bool fresh = true;
  auto read = deps.secrets.read(trustAccount);
  if (!read) {
    // An unreadable store is not an empty one: stay without a core, so nothing is saved
    // over it, and try again at the next session read.
    core_.reset();
    return;
  }
  const std::optional<Bytes>& item = *read;
  if (item) {
    std::optional<RemoteTrustStore> decoded;
    auto json = parseStoredJson(std::string_view(reinterpret_cast<const char*>(item->data()), item->size()));
    if (json) decoded = RemoteTrustStore::fromJson(*json);
    // A store that decodes but names another owner takes neither branch: it is not set aside,
    // fresh stays true and this owner's empty store is saved over it.
    if (decoded && decoded->ownerId == owner) {
      store = std::move(*decoded);
      fresh = false;
    } else if (!decoded) {
      // Keep the undecodable store aside before a fresh one replaces it; when that fails,
      // replace nothing.
      if (!deps.secrets.keepUnreadable(trustAccount, json ? std::string("not a trust store") : json.error())) {
        core_.reset();
        return;
      }
    }
  }
  RemoteSecretStore& secrets = deps.secrets;
  // The core keeps this function and it holds deps.secrets by reference, so the secrets must
  // outlive the core. A failed write becomes the keychain error.
  auto persist = [&secrets](const RemoteTrustStore& s) -> Result<void, RemoteLinkError> {
    if (!secrets.write(trustAccount, bytesOf(s.jsonText()))) return Failure{RemoteLinkError::keychain};
    return {};
  };
  core_ = std::make_shared<RemoteCore>(store, loaded->keys, deps.clock, persist);
  // The store's id wins, and the one kept by the key loader is the fallback. It lets
  // ensureRegistered name the same desktop to the relay even after the store was started afresh.
  knownMacId_ = store.macId ? store.macId : loaded->macId;
  // These caches describe the previous core. A leftover lastUnapproved_, for one, could make
  // compareDevices hold back a notice because its keys match the old list.
  serverDevices_.clear();
  lastUnapproved_.reset();
  eventCursor_.reset();
  pythonAudit_.clear();
  if (fresh) {
    if (!core_->save()) logIgnored("phone link: saving the new trust store");
    localAudit_.clear();
    pythonAudit_.clear();
    deps.defaults.remove(RemoteWire::auditKey);
    if (everUsed()) localPost("reset", Json::object(), 10, nullptr);
  }
  if (enabled() && paused()) localPost("pause", {{"paused", true}}, 10, nullptr);
  if (enabled()) mirrorAll();
}

void RemoteLink::dropTrustCopies() {
  auto names = deps.secrets.accounts();
  if (!names) return logIgnored("phone link: dropping the trust copies");
  // Stops at the first copy that cannot be removed, leaving the remaining ones in place until the
  // method is called again.
  for (const auto& name : *names) {
    if (name.starts_with(unreadablePrefix(trustAccount)) && !deps.secrets.remove(name))
      return logIgnored("phone link: dropping the trust copies");
  }
}

std::string RemoteLink::macName() {
  // The name is read once and then served from the cache, so a renamed computer shows its old name
  // for as long as the cache is kept. A name that is empty after cleaning becomes "Mac".
  if (macNameCache_) return *macNameCache_;
  std::string name = RemoteCore::cleanName(deps.macName ? deps.macName() : "");
  if (name.empty()) name = "Mac";
  macNameCache_ = name;
  return name;
}

void RemoteLink::finishRegistration(bool registered) {
  const Registration result =
      registered ? Registration{} : Registration{Failure{registerError_.value_or(RemoteLinkError::unavailable)}};
  // The list is emptied before the callbacks run, because a waiter may call ensureRegistered again
  // and add to it during the loop.
  auto waiters = std::move(registerWaiters_);
  registerWaiters_.clear();
  for (auto& w : waiters) w(result);
}

// Answers at once when a part is missing or the desktop is already registered. Otherwise the
// caller joins the waiters, so callers that arrive during a request share its result.
void RemoteLink::ensureRegistered(std::function<void(Registration)> completion) {
  if (!core_ || !session_ || !cloudClient_) {
    completion(Failure{registerError_.value_or(RemoteLinkError::unavailable)});
    return;
  }
  if (registered()) {
    completion(Registration{});
    return;
  }
  registerWaiters_.push_back(std::move(completion));
  if (registering_) return;
  // Inside the retry window no request is sent and the waiters get the last error. After a rate
  // limit that means rateLimited for 600 seconds.
  if (now() < registerRetryAt_) {
    finishRegistration(false);
    return;
  }
  auto proof = core_->keys().registerProof();
  if (!proof) {
    finishRegistration(false);
    return;
  }
  registering_ = true;
  // A failure reported from here on is this attempt's, never an older one's.
  registerError_.reset();
  std::optional<std::string> macId = core_->store().macId ? core_->store().macId : knownMacId_;
  auto version = appVersion();
  Json params = {{"p_name", macName()},
                 {"p_sign_pub", core_->keys().ms()},
                 {"p_kx_pub", core_->keys().mx()},
                 {"p_app_version", version ? Json(*version) : Json(nullptr)},
                 {"p_mac_proof", *proof}};
  if (macId) params["p_mac_id"] = *macId;
  // The weak pointer identifies the core without keeping it alive. Once that core is gone lock()
  // gives null, which would equal an empty core_, hence the separate check for !core_ in the
  // reply.
  std::weak_ptr<RemoteCore> callCore = core_;
  const RemoteSession callSession = *session_;
  const bool sentMacId = macId.has_value();
  call(*cloudClient_, "qv_remote_mac_register", params, session_->token,
       [this, callCore, callSession, sentMacId](RemoteCloudResult r) {
         registering_ = false;
         // An answer for another account or core must not be recorded, or this store would take on
         // an id that belongs to a different registration. A new token for the same user is
         // accepted.
         if (callCore.lock() != core_ || !core_ || !session_ || session_->userId != callSession.userId) {
           finishRegistration(false);
           return;
         }
         if (r.ok()) {
           cloudOK();
           std::optional<std::string> id;
           std::optional<std::string> serverTime;
           if (cloudValue(r) && cloudValue(r)->is_object()) {
             if (auto text = jsonString(*cloudValue(r), "mac_id")) id = toLower(*text);
             serverTime = jsonString(*cloudValue(r), "server_time");
           }
           if (!id || !RemoteCrypto::isUUID(*id)) {
             finishRegistration(false);
             return;
           }
           // The marker names the session that sent the request, since session_ may have moved on
           // for the same user. A session without an id is recorded as "-".
           const std::string marker = callSession.sessionId.value_or("-");
           auto recorded = core_->update([&](RemoteTrustStore& s) {
             // Phones, ledger, watermark and epoch belong to one desktop id, so a different id
             // starts with none of them. A first registration takes this path too, since an unset
             // id differs from the new one.
             if (s.macId != id) {
               s.devices.clear();
               s.ledger.clear();
               s.watermark.reset();
               s.trustEpoch.reset();
             }
             s.macId = id;
             s.registeredSession = marker;
             // The relay's clock sets the epoch only for a store without phones. If phones were
             // kept and the epoch is missing, pullRevocations fills it in later.
             if (s.devices.empty() && !s.trustEpoch) s.trustEpoch = serverTime;
           });
           if (!recorded) logIgnored("phone link: recording the registration");
           if (core_->store().ownerId) RemoteKeyLoader::saveMacId(deps.secrets, *core_->store().ownerId, id);
           knownMacId_ = id;
           registerError_.reset();
           // The socket's topic contains the desktop id, so an old socket cannot serve the new
           // registration. It is closed and a reconnect is made due at once.
           closeSocket();
           connected_ = false;
           reconnectAt_ = distantPast;
           // The outcome is read back through registered() after the update rather than assumed
           // from the relay's reply.
           const bool ok = registered();
           finishRegistration(ok);
           if (ok) tick();
           return;
         }
         const RemoteCloudError error = r.error();
         cloudFailed(error);
         if (error.code == "revoked") {
           macRemoved();
           finishRegistration(false);
         } else if (error.code == "not_found" && sentMacId) {
           // The relay does not know the id that was sent. It is forgotten in memory, in the key
           // loader and in the store, so the next attempt goes out without p_mac_id. No retry time
           // is set, so that attempt need not wait.
           knownMacId_.reset();
           if (core_->store().ownerId) RemoteKeyLoader::saveMacId(deps.secrets, *core_->store().ownerId, std::nullopt);
           auto cleared = core_->update([](RemoteTrustStore& s) {
             s.macId.reset();
             s.devices.clear();
             s.ledger.clear();
             s.watermark.reset();
             s.trustEpoch.reset();
           });
           if (!cleared) logIgnored("phone link: clearing the trust after a refused registration");
           finishRegistration(false);
         } else if (error.code == "rate_limited") {
           registerError_ = RemoteLinkError::rateLimited;
           registerRetryAt_ = now() + 600;
           finishRegistration(false);
         } else {
           registerError_ = RemoteLinkError::unavailable;
           // Waits 15 seconds after a status of 0 and 60 seconds after other errors not handled
           // above.
           registerRetryAt_ = now() + (error.status == 0 ? 15 : 60);
           finishRegistration(false);
         }
       });
}

void RemoteLink::macRemoved() {
  // Must come before the trust reset: the closing event looks the phone up in the trust store and
  // is dropped when the phone is not there.
  endScreen("revoked");
  endPairing("closed", false);
  if (core_ && core_->store().ownerId) {
    // Copied because reset() replaces the contents of the store this string lives in.
    const std::string owner = *core_->store().ownerId;
    if (!core_->reset(owner)) logIgnored("phone link: resetting the trust of a removed desktop");
    RemoteKeyLoader::saveMacId(deps.secrets, owner, std::nullopt);
  }
  knownMacId_.reset();
  serverDevices_.clear();
  lastUnapproved_.reset();
  localPost("reset", Json::object(), 10, nullptr);
  deps.defaults.set(RemoteWire::enabledKey, false);
  deps.defaults.set(RemoteWire::removedKey, true);
  recordVoidState();
  patchSnapshot([](RemoteLinkSnapshot& s) {
    s.enabled = false;
    s.connection = "off";
    s.removed = true;
  });
  teardown("closed");
  publish(true);
}

// ---- connection ----

void RemoteLink::connect() {
  // Stays set until the sync has answered or the else branch gives up, so both paths have to clear
  // it.
  connecting_ = true;
  askRefresh([this] {
    refreshSessionIfNeeded(true);
    // A sync that is already running would only repeat itself with connect set to false and so
    // never open the socket. In that case connecting is tried again a second later.
    if (ready() && !syncing_) {
      sync(true, [this](const Synced& synced) {
        connecting_ = false;
        if (!synced) {
          // The relay's failures show in the link's state; a store that could not be written
          // shows nowhere else.
          if (synced.error() != RemoteLinkError::unavailable)
            logLine("phone link: connecting failed (" + synced.error().code() + ")");
          // The current delay is used first and then doubled up to 60. Starting from 2, failures
          // wait 2, 4, 8, 16, 32 and then 60 seconds. A joined socket sets it back to 2.
          reconnectAt_ = now() + reconnectDelay_;
          reconnectDelay_ = std::min(2 * reconnectDelay_, 60.0);
        }
      });
    } else {
      connecting_ = false;
      reconnectAt_ = now() + 1;
    }
  });
}

void RemoteLink::openSocket() {
  // Does nothing if a socket exists or a part is missing. The link then goes on without broadcasts
  // and relies on polling.
  if (socket_ || !deps.makeSocket || !cloudClient_ || !core_ || !core_->store().macId || !session_) return;
  auto url = cloudClient_->realtimeURL();
  if (!url) return;
  socket_ = deps.makeSocket(deps.q);
  if (!socket_) return;
  socketJoined_ = false;
  // The handler holds the socket weakly, so the socket does not keep itself alive. An event
  // already posted by a replaced socket fails the comparison and is dropped.
  std::weak_ptr<RemoteSocket> weak = socket_;
  socket_->onEvent = anchor_.bindPost(deps.q, [this, weak](RemoteSocketEvent event) {
    auto current = weak.lock();
    if (!current || current != socket_) return;
    socketEvent(event);
  });
  socket_->open(*url, "qv-remote:mac:" + *core_->store().macId, session_->token);
}

void RemoteLink::socketEvent(const RemoteSocketEvent& event) {
  switch (event.kind) {
    case RemoteSocketEvent::Kind::joined:
      socketJoined_ = true;
      reconnectDelay_ = 2;
      // Broadcasts now announce new mail, so polling slows to once a minute as a fallback.
      nextPoll_ = now() + 60;
      publish(false);
      break;
    case RemoteSocketEvent::Kind::closed:
      closeSocket();
      connected_ = false;
      reconnectAt_ = now() + reconnectDelay_;
      reconnectDelay_ = std::min(2 * reconnectDelay_, 60.0);
      // Broadcasts may have been missed while the socket was down, so a poll is due at once
      // instead of after the reconnect delay.
      nextPoll_ = distantPast;
      publish(false);
      break;
    case RemoteSocketEvent::Kind::broadcast:
      if (event.event == "pair_claimed" || event.event == "pair_contested" || event.event == "pair_cancelled") {
        std::vector<std::string> ids;
        // A pairing event without an id is taken to concern every open offer. Pairing events go to
        // checkClaims and start no mailbox sync.
        if (auto id = event.payload ? jsonString(*event.payload, "pairing_id") : std::nullopt) {
          ids.push_back(toLower(*id));
        } else {
          for (const auto& [id, offer] : pairing_.offers) ids.push_back(id);
        }
        checkClaims(ids);
        break;
      }
      // The content of other broadcasts is not used. They only prompt a sync, which fetches from
      // the relay itself.
      burstUntil_ = now() + 120;
      sync(false, nullptr);
      break;
  }
}

void RemoteLink::closeSocket() {
  if (socket_) {
    // Cleared before closing so that close() cannot report a closed event, which would schedule a
    // reconnect for a socket dropped on purpose.
    socket_->onEvent = nullptr;
    socket_->close();
  }
  socket_.reset();
  socketJoined_ = false;
}

// ---- mailbox ----

void RemoteLink::sync(bool connect, std::function<void(Synced)> completion) {
  if (!ready()) {
    if (completion) completion(Failure{RemoteLinkError::unavailable});
    return;
  }
  // One sync runs at a time. The running one may already be past the point where the new change
  // would show, so the caller waits for a repeat.
  if (syncing_) {
    syncAgain_ = true;
    if (completion) syncWaiters_.push_back(std::move(completion));
    return;
  }
  syncing_ = true;
  // 60 seconds with a joined socket, 2 during a burst window, otherwise 15.
  nextPoll_ = now() + (socketJoined_ ? 60 : now() < burstUntil_ ? 2 : 15);
  // Revocations come before mail, so a command from a phone that was just revoked is not handled
  // under its old trust. If they cannot be pulled, no mail is read.
  pullRevocations([this, connect, completion](const Synced& pulled) {
    if (!pulled || !ready()) {
      finishSync(pulled ? Synced{Failure{RemoteLinkError::unavailable}} : pulled, completion);
      return;
    }
    if (connect) {
      connected_ = true;
      eventCursor_.reset();
      nextEventPoll_ = distantPast;
      // Opened before the mailbox is drained. A broadcast that arrives during the drain sets
      // syncAgain_ and brings another sync.
      openSocket();
    }
    drain(0, [this, completion] { finishSync(Synced{}, completion); });
  });
}

void RemoteLink::finishSync(const Synced& result, std::function<void(Synced)> completion) {
  // Cleared before the completion runs, so a completion that calls sync() starts one instead of
  // being queued behind this finished one.
  syncing_ = false;
  if (completion) completion(result);
  publish(false);
  auto waiters = std::move(syncWaiters_);
  syncWaiters_.clear();
  // The waiters asked while this sync was running, so they get the result of the repeat and not
  // this one.
  if (syncAgain_) {
    syncAgain_ = false;
    sync(false, [waiters](const Synced& again) {
      for (const auto& w : waiters) w(again);
    });
  } else {
    for (const auto& w : waiters) w(result);
  }
}

void RemoteLink::drain(int round, std::function<void()> completion) {
  // Ends without an error, as do the failures below. Those are reported through cloudFailed, and
  // the sync that called still counts as done.
  if (!core_ || !core_->store().macId || !session_ || !cloudClient_ || round >= maxRounds) {
    completion();
    return;
  }
  std::weak_ptr<RemoteCore> callCore = core_;
  call(*cloudClient_, "qv_remote_pull", {{"p_mac_id", *core_->store().macId}, {"p_limit", pullLimit}}, session_->token,
       [this, callCore, round, completion](RemoteCloudResult r) {
         // The mail was fetched for a core that is no longer current, so its rows are neither
         // processed nor acknowledged.
         if (callCore.lock() != core_ || !core_) {
           if (!r.ok()) cloudFailed(r.error());
           completion();
           return;
         }
         if (!r.ok()) {
           cloudFailed(r.error());
           completion();
           return;
         }
         if (!cloudValue(r) || !cloudValue(r)->is_object()) {
           completion();
           return;
         }
         cloudOK();
         auto rows = std::make_shared<std::vector<Json>>();
         if (const Json* mail = jsonArray(*cloudValue(r), "mail")) {
           for (const auto& row : *mail) {
             if (row.is_object()) rows->push_back(row);
           }
         }
         if (rows->empty()) {
           completion();
           return;
         }
         const bool more = jsonBool(*cloudValue(r), "more") == true;
         auto acks = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
         // Rows handled before a stop are still acknowledged. The next round waits for those
         // acknowledgements, so its pull does not overlap with them.
         processRows(rows, 0, acks, [this, acks, more, round, completion](bool carryOn) {
           transportAck(*acks, [this, carryOn, more, round, completion] {
             if (carryOn && more) {
               drain(round + 1, completion);
             } else {
               completion();
             }
           });
         });
       });
}

void RemoteLink::processRows(std::shared_ptr<std::vector<Json>> rows, size_t next,
                             std::shared_ptr<std::vector<std::pair<std::string, std::string>>> acks,
                             std::function<void(bool carryOn)> completion) {
  // Rows are handled strictly one after another: the next starts when process() has answered for
  // the current one. The shared pointers keep rows and acks alive in between.
  if (next >= rows->size()) {
    completion(true);
    return;
  }
  const Json& row = (*rows)[next];
  std::optional<std::string> id;
  if (auto text = jsonString(row, "mailbox_id")) id = toLower(*text);
  process(row, [this, rows, next, acks, id, completion](std::optional<std::string> status) {
    // No status means the row was not dealt with. It is left unacknowledged and the rows after it
    // are not started. A row without a valid id is processed but cannot be acknowledged.
    if (id && RemoteCrypto::isUUID(*id) && status) acks->emplace_back(*id, *status);
    // Handling a row can change the link itself, so readiness is checked again before the next
    // one.
    if (status && ready()) {
      processRows(rows, next + 1, acks, completion);
    } else {
      completion(false);
    }
  });
}

void RemoteLink::transportAck(const std::vector<std::pair<std::string, std::string>>& acks,
                              std::function<void()> completion) {
  if (acks.empty() || !session_ || !cloudClient_) {
    completion();
    return;
  }
  std::vector<std::pair<std::string, Json>> batches;
  // Only these two statuses are sent, and rows with another status are left out. 230 received ids
  // and one unknown_device id give batches of 100, 100, 30 and 1.
  for (const char* status : {"received", "unknown_device"}) {
    Json ids = Json::array();
    for (const auto& [id, s] : acks) {
      if (s != status) continue;
      ids.push_back(id);
      if (ids.size() == ackBatch) {
        batches.emplace_back(status, std::move(ids));
        // The array was moved into the batch, so it is made a fresh empty array before more ids go
        // in.
        ids = Json::array();
      }
    }
    if (!ids.empty()) batches.emplace_back(status, std::move(ids));
  }
  if (batches.empty()) {
    completion();
    return;
  }
  // Counts the open calls. The last answer runs the completion whether the calls succeeded or
  // failed, so a lost acknowledgement does not block the sync.
  auto pending = std::make_shared<size_t>(batches.size());
  for (auto& [status, ids] : batches) {
    call(*cloudClient_, "qv_remote_ack", {{"p_mailbox_ids", ids}, {"p_status", status}}, session_->token,
         [this, pending, completion](RemoteCloudResult r) {
           if (!r.ok()) cloudFailed(r.error());
           if (--*pending == 0) completion();
         });
  }
}

// ---- revocations ----

RemoteLink::Revocations RemoteLink::parseRevocations(const Json& reply) {
  Revocations out;
  if (!reply.is_object()) return out;
  out.macRevoked = jsonString(reply, "mac_revoked_at").has_value();
  if (const Json* revoked = jsonArray(reply, "revoked")) {
    for (const auto& item : *revoked) {
      if (!item.is_object()) continue;
      auto id = jsonString(item, "device_id");
      if (!id) continue;
      auto low = toLower(*id);
      if (RemoteCrypto::isUUID(low)) out.revoked.push_back(low);
    }
  }
  if (const Json* devices = jsonArray(reply, "devices")) {
    // An empty list and a missing one differ: with an empty list pullRevocations can drop every
    // phone that paired long enough ago, while without a list it compares nothing.
    out.devices.emplace();
    for (const auto& row : *devices) {
      if (!row.is_object()) continue;
      auto id = jsonString(row, "device_id");
      if (!id) continue;
      RemoteServerDevice d;
      d.id = toLower(*id);
      if (!RemoteCrypto::isUUID(d.id)) continue;
      d.name = RemoteCore::cleanName(jsonString(row, "name").value_or("Phone"));
      auto platform = jsonString(row, "platform").value_or("");
      // A missing or unrecognised platform counts as ios.
      d.platform = platform == "android" || platform == "web" ? platform : "ios";
      d.pairedVia = jsonString(row, "paired_via").value_or("scan");
      if (auto text = jsonString(row, "created_at")) d.createdAt = RemoteRelayDate::parseDate(*text);
      if (auto text = jsonString(row, "last_seen_at")) {
        if (auto date = RemoteRelayDate::parseDate(*text)) d.lastSeenAt = iso(*date);
      }
      d.finishingSetup = finishingSetup(row);
      out.devices->push_back(std::move(d));
    }
  }
  out.serverTime = jsonString(reply, "server_time");
  return out;
}

void RemoteLink::pullRevocations(std::function<void(Synced)> completion) {
  if (!core_ || !core_->store().macId || !session_ || !cloudClient_) {
    completion(Failure{RemoteLinkError::unavailable});
    return;
  }
  // Taken before the request goes out, so a phone that pairs while the answer is on its way is not
  // taken for a missing one.
  const int64_t requestTime = core_->nowSeconds();
  std::weak_ptr<RemoteCore> callCore = core_;
  const auto& store = core_->store();
  Json params = {{"p_mac_id", *store.macId}, {"p_since", store.watermark ? Json(*store.watermark) : Json(nullptr)}};
  call(
      *cloudClient_, "qv_remote_revocations", params, session_->token,
      [this, callCore, requestTime, completion](RemoteCloudResult r) {
        if (callCore.lock() != core_ || !core_) {
          completion(Failure{RemoteLinkError::unavailable});
          return;
        }
        if (!r.ok()) {
          cloudFailed(r.error());
          // The relay does not know this desktop or session, so the session marker is dropped
          // while the phones stay in the store.
          if (r.error().code == "not_found" && !core_->update([](RemoteTrustStore& s) { s.registeredSession.reset(); }))
            logIgnored("phone link: forgetting a session the relay no longer knows");
          completion(Failure{RemoteLinkError::unavailable});
          return;
        }
        cloudOK();
        auto parsed = parseRevocations(cloudValue(r) ? *cloudValue(r) : Json(nullptr));
        if (parsed.macRevoked) {
          macRemoved();
          completion(Failure{RemoteLinkError::unavailable});
          return;
        }
        auto revoked = core_->applyRevocations(parsed.revoked);
        // Returning here leaves the watermark where it was, so the next pull asks for the same
        // revocations again.
        if (!revoked) {
          completion(Failure{revoked.error()});
          return;
        }
        std::vector<std::string> removed = std::move(*revoked);
        if (parsed.devices) {
          std::set<std::string> listed;
          for (const auto& d : *parsed.devices) listed.insert(d.id);
          std::vector<std::string> gone;
          for (const auto& [id, device] : core_->store().devices) {
            // A phone missing from the relay's list is dropped only if it is not pending and
            // paired more than 5 seconds before the request. For a request at 1000, one paired at
            // 994 goes and one paired at 995 stays. Ids are collected first because applying them
            // changes the map being walked.
            if (!listed.count(id) && !device.pendingUntil && device.pairedAt < requestTime - 5) gone.push_back(id);
          }
          auto more = core_->applyRevocations(gone);
          if (!more) {
            completion(Failure{more.error()});
            return;
          }
          removed.insert(removed.end(), more->begin(), more->end());
        }
        if (parsed.serverTime) {
          std::string watermark = *parsed.serverTime;
          // The watermark is set 120 seconds back so that consecutive pulls overlap: a server time
          // of 12:00:00 stores 11:58:00. A time that cannot be parsed is stored as it came.
          if (auto date = RemoteRelayDate::parseDate(*parsed.serverTime)) watermark = isoFractional(*date - 120);
          const std::string serverTime = *parsed.serverTime;
          auto marked = core_->update([&](RemoteTrustStore& s) {
            s.watermark = watermark;
            if (!s.trustEpoch) s.trustEpoch = serverTime;
          });
          if (!marked) {
            completion(marked);
            return;
          }
        }
        if (!removed.empty()) {
          Json ids = Json::array();
          // The local post carries at most 500 ids. The revocations were applied to the trust
          // store above and do not depend on this list.
          for (size_t i = 0; i < removed.size() && i < 500; ++i) ids.push_back(removed[i]);
          localPost("device", {{"status", "revoked"}, {"device_ids", ids}}, 10, nullptr);
        }
        if (parsed.devices) compareDevices(*parsed.devices);
        publish(false);
        completion(Synced{});
      });
}

void RemoteLink::compareDevices(const std::vector<RemoteServerDevice>& devices) {
  if (!core_) return;
  serverDevices_ = devices;
  // A pending phone the relay already lists has redeemed its grant.
  for (const auto& d : devices) {
    auto it = core_->store().devices.find(d.id);
    // Pairings still being approved are left alone, and the phone is copied because confirming it
    // may change the store that the iterator points into.
    if (it != core_->store().devices.end() && it->second.pendingUntil && !approving_.count(it->second.pairingId)) {
      const RemoteTrustedDevice phone = it->second;
      confirmPaired(phone);
    }
  }
  auto unapproved = core_->unapproved(devices);
  std::vector<std::string> keys;
  for (const auto& d : unapproved) keys.push_back(d.deviceId + ":" + d.status);
  std::sort(keys.begin(), keys.end());
  // The keys are sorted, so only a changed set of phones or statuses is reported, not a changed
  // order. An empty set is remembered without a callback, which lets the same phone be reported
  // again if it returns.
  if (lastUnapproved_ && *lastUnapproved_ == keys) return;
  lastUnapproved_ = keys;
  if (!unapproved.empty() && onUnapprovedDevices) {
    deliver([cb = onUnapprovedDevices, unapproved] { cb(unapproved); });
  }
}

}  // namespace qv
