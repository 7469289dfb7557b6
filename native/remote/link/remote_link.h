#pragma once
// The Mac end of the phone link: keeps a signed-in Mac registered with the relay, holds its
// realtime doorbell, pulls and acknowledges its relay mailbox, follows revocations, reports
// its presence, follows the user's switches and publishes the link's state.
//
// Every member runs on the link's serial queue `q`, except the entry points the application
// calls (start, stop, the switches, the account changes, snapshot), which post their work
// there. Replies of the relay, the socket and the backend hop back to `q` before they touch
// state. Callbacks to the application go through `deps.callback`.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json.h"
#include "native/remote/link/remote_cloud.h"
#include "native/remote/link/remote_local.h"
#include "native/remote/link/remote_session.h"
#include "native/remote/link/remote_socket.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_link_state.h"
#include "native/remote/protocol/remote_pairing_claim.h"
#include "native/remote/protocol/remote_trust_store.h"

namespace qv {

class RemoteCore;
class RemoteSecretStore;
struct RemoteEnvelope;
struct RemoteInbound;
struct RemoteTrustedDevice;
class RemoteScreenMedia;
class ScreenSessionMachine;
struct ScreenMediaEvent;
struct ScreenOffer;
struct ScreenMediaError;
class UserDefaults;

// One period during which the link was off or paused.
struct RemoteVoidWindow {
  double start = 0;
  std::optional<double> end;
  friend bool operator==(const RemoteVoidWindow&, const RemoteVoidWindow&) = default;
};

// What a read of the stored account session gave: a failed read is not "no session".
struct RemoteSessionRead {
  std::shared_ptr<const Json> session;  // null when none is stored
  bool failed = false;
};

class RemoteLink {
 public:
  using Time = double;  // seconds since 1970; distantPast is due at once
  static constexpr Time distantPast = -std::numeric_limits<double>::infinity();

  struct Dependencies {
    UserDefaults& defaults;
    RemoteSecretStore& secrets;
    std::function<RemoteSessionRead()> readSession;
    std::function<std::shared_ptr<RemoteCloud>()> cloud;
    std::shared_ptr<RemoteLocal> local;
    // Absent: no socket is ever opened.
    std::function<std::shared_ptr<RemoteSocket>(Executor&)> makeSocket;
    const Clock& clock;
    bool allowEnclave = true;
    std::function<std::string()> macName;
    std::function<std::string()> arrowColor;
    std::string appVersion = "1.0.0";
    // False: no tick timer and no answer time-out; the tick then runs only when called.
    bool timers = true;
    // How every callback to the application is delivered (the main queue in the app).
    std::function<void(Task)> callback;
    // The link's serial queue "com.quorvel.remote-link".
    Executor& q;
  };

  explicit RemoteLink(Dependencies deps);
  ~RemoteLink();
  RemoteLink(const RemoteLink&) = delete;
  RemoteLink& operator=(const RemoteLink&) = delete;

  // Callbacks to the application; set before start().
  std::function<void(const RemoteLinkSnapshot&)> onStateChange;
  std::function<void(const RemotePairingOffer&)> onPairingOffer;
  std::function<void(const RemotePairingRequest&)> onPairingRequest;
  std::function<void(const std::string& pairingId, const std::string& reason)> onPairingCancelled;
  std::function<void(const std::vector<RemoteDeviceInfo>&)> onUnapprovedDevices;
  std::function<void(const std::string&)> onRemoteCommand;
  // Asks the application for a fresh account session; the argument runs once it has one or
  // gave up, and the link then reads the session itself.
  std::function<void(std::function<void()>)> refreshSession;

  // Any thread.
  bool enabled() const;
  bool paused() const;
  bool screenEnabled() const;
  RemoteLinkSnapshot snapshot() const;
  void start();
  void stop();
  void setEnabled(bool on);
  void setPaused(bool paused);
  void setScreenEnabled(bool on);
  void refresh();
  void accountDidChange();
  void accountWillSignOut();
  // System notifications: sleep and wake post to `q`; quit blocks the caller for at most
  // 1.5 s while `q` reports "offline".
  void systemWillSleep();
  void systemDidWake();
  void willTerminate();

  static std::string savedArrowColor(const UserDefaults& defaults);
  // ISO 8601 in UTC, whole seconds ("2025-03-01T09:30:00Z").
  static std::string iso(Time time);
  // The same with milliseconds.
  static std::string isoFractional(Time time);

  struct Revocations {
    std::optional<std::string> serverTime;
    bool macRevoked = false;
    std::vector<std::string> revoked;
    std::optional<std::vector<RemoteServerDevice>> devices;
  };
  // Never fails: a reply that is not an object gives nothing.
  [[nodiscard]] static Revocations parseRevocations(const Json& reply);
  // The void windows' test: `t` lies in a stored window.
  bool voided(int64_t t) const;
  // Nothing when `stored` is not a list of windows.
  [[nodiscard]] static std::optional<std::vector<RemoteVoidWindow>> decodeVoid(const Json& stored);

  // On `q`; exposed so that tests drive the loop on virtual time.
  void tick();
  bool ready() const;
  bool registered() const;
  const RemoteCore* core() const { return core_.get(); }
  std::string connectionState() const;
  // Runs a mailbox sync with a completion; on `q`. A sync fails with the store's reason when
  // the trust store could not be written, and as unavailable otherwise.
  using Synced = Result<void, RemoteLinkError>;
  void sync(bool connect, std::function<void(Synced)> completion);

  // Desktop sharing (remote_link_screen.cpp). The media host; set before start. Setting it
  // installs the host's event handler, which hops to `q`.
  void setScreen(std::shared_ptr<RemoteScreenMedia> media);
  // Replaces the relay's TURN credential fetch: the access token and a completion with the
  // ICE server list. Set before start.
  std::function<void(const std::string&, std::function<void(std::vector<Json>)>)> screenTurn;
  // Ends the live desktop session as stopped on this Mac; any thread.
  void stopScreen();
  static std::string screenSummary(const std::string& type);
  static std::string screenEndSummary(const std::string& reason);

  // Phone commands and events (remote_link_commands.cpp).
  struct LocalAck {
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> message;
    std::optional<Json> result;
    std::optional<std::string> toast;
  };
  // The backend's answer to a delivered command, or none when it cannot be used.
  static std::optional<LocalAck> localAck(const Json* answer, const std::string& id);
  // Seconds an event lives, by its type and body; `nowSeconds` for approvals' expiry.
  static int64_t eventLifetime(const std::string& type, const Json& body, int64_t nowSeconds);
  // Pairing and trusted phones (remote_link_pairing.cpp). The public calls may come from
  // any thread; their completions go through `deps.callback`.
  using OfferResult = Result<RemotePairingOffer, RemoteLinkError>;
  using Done = std::function<void(Result<void, RemoteLinkError>)>;
  void beginPairing(std::function<void(OfferResult)> completion);
  void cancelPairing(const std::string& pairingId);
  void approve(const RemotePairingRequest& request, Done completion, std::vector<std::string> scopes = {});
  void reject(const RemotePairingRequest& request);
  void revoke(const std::string& deviceId, Done completion);
  void setScopes(const std::string& deviceId, const std::vector<std::string>& scopes);
  static std::vector<std::string> cleanScopes(const std::vector<std::string>& scopes);
  static std::string cancelReason(const std::string& status, const std::optional<std::string>& cancelReason);
  static bool finishingSetup(const Json& row);
  static Json mirror(const RemoteTrustedDevice& device);
  // On `q`.
  void handlePairingRow(const std::string& pairingId, const Json& row);

 private:
  friend struct RemoteLinkTestAccess;
  Time now() const;
  bool everUsed() const;
  void reconcile();
  void teardown(const std::string& reason);
  void stopOnQueue();
  void sleepOnQueue();
  void wakeOnQueue();

  // Relay transport.
  void cloud(const std::function<void(RemoteCloud&, const std::string&)>& body);
  void cloudOK();
  void cloudFailed(const RemoteCloudError& error);
  // Runs `rpc` and hands its result to `done` on `q` while the link lives.
  void call(RemoteCloud& client, const std::string& name, const Json& params, const std::string& token,
            std::function<void(RemoteCloudResult)> done);

  // Session.
  void refreshSessionIfNeeded(bool force);
  void askRefresh(std::function<void()> completion);
  void applySession(std::optional<RemoteSession> s);

  // Registration.
  void loadCore(const std::string& owner);
  // Undecodable trust stores are kept aside (RemoteSecretStore::keepUnreadable) until the
  // sign-out wipe.
  void dropTrustCopies();
  // Registered, or why not: the last attempt's failure (unavailable when it left none).
  using Registration = Result<void, RemoteLinkError>;
  void ensureRegistered(std::function<void(Registration)> completion);
  void finishRegistration(bool registered);
  std::string macName();
  void macRemoved();

  // Connection.
  void connect();
  void openSocket();
  void socketEvent(const RemoteSocketEvent& event);
  void closeSocket();

  // Mailbox.
  void finishSync(const Synced& result, std::function<void(Synced)> completion);
  void drain(int round, std::function<void()> completion);
  // Hands the rows on one by one; `carryOn` is false when the pull stops early (a row stays
  // in the mailbox, or the link stopped), which is no failure of the sync.
  void processRows(std::shared_ptr<std::vector<Json>> rows, size_t next,
                   std::shared_ptr<std::vector<std::pair<std::string, std::string>>> acks,
                   std::function<void(bool carryOn)> completion);
  void transportAck(const std::vector<std::pair<std::string, std::string>>& acks, std::function<void()> completion);
  // The command intake: one mailbox row. Calls back with the row's mailbox status, or with
  // none when the row stays in the mailbox and the pull stops.
  using RowDone = std::function<void(std::optional<std::string> mailboxStatus)>;
  void process(const Json& row, RowDone completion);

  // Revocations.
  void pullRevocations(std::function<void(Synced)> completion);
  void compareDevices(const std::vector<RemoteServerDevice>& devices);

  // Switches.
  void patchSnapshot(const std::function<void(RemoteLinkSnapshot&)>& change);
  void recordVoidState();
  // The stored windows, none when nothing is stored, or why the stored value cannot be read.
  [[nodiscard]] Result<std::vector<RemoteVoidWindow>, std::string> readVoid() const;
  [[nodiscard]] std::vector<RemoteVoidWindow> loadVoid() const;
  void localPost(const std::string& op, Json body, double timeout, RemoteLocal::Completion completion);

  // Heartbeat.
  void heartbeat(const std::string& state, std::function<void()> completion);
  void sendRuntime(bool awake, bool appOpen);
  // The one gate of every envelope sealed for a phone; `completion` runs once on `q`.
  void send(const std::string& to, const std::string& cls, const std::string& type, const Json& body, int64_t lifetime,
            const std::optional<Json>& oversize = std::nullopt, const std::optional<Json>& leaked = std::nullopt,
            std::function<void()> completion = nullptr);

  // Snapshot.
  void publish(bool force);
  RemoteLinkSnapshot buildSnapshot();

  // Account.
  void wipe(const std::optional<std::string>& deleteKeysOf);
  std::optional<std::string> appVersion() const;

  // Pairing (remote_link_pairing.cpp).
  void endPairing(const std::string& reason, bool cancelRemote);
  void requestOffer(std::function<void(OfferResult)> completion);
  void createOffer(std::function<void(OfferResult)> completion);
  void rotate(bool force);
  void notifyCancelled(const std::string& pairingId, const std::string& reason);
  void tickPairing();
  void checkClaims(const std::vector<std::string>& ids);
  void badProof(const std::string& pairingId);
  void lockPairing(const std::optional<std::string>& pairingId);
  void finished(const RemoteClaim& claim, const RemoteTrustedDevice& device, const std::string& status, Done done);
  void notFinished(const RemoteClaim& claim, const RemoteTrustedDevice& device,
                   const std::optional<RemoteCloudError>& error, Done done);
  void forget(const RemoteTrustedDevice& device);
  void afterClaimEnded(const std::string& pairingId);
  void tickWatches();
  void confirmPaired(const RemoteTrustedDevice& device);
  void record(const std::string& device, const std::string& command, const std::string& summary);
  void mirrorAll();

  void deliver(Task task);

  // Phone commands and events (remote_link_commands.cpp).
  void deliver(const RemoteInbound& inbound, bool retried, RemoteLocal::Completion completion);
  void delivered(const RemoteInbound& inbound, const std::shared_ptr<RemoteCore>& opener,
                 const RemoteLocalResult& answer, RowDone completion);
  bool refusalAllowed(const std::string& deviceId);
  std::optional<Json> withScreenFlag(std::optional<Json> result) const;
  void toast(const std::optional<std::string>& text);
  void reply(const RemoteEnvelope& envelope, const std::string& type, const std::string& status,
             const std::optional<std::string>& reason, const std::optional<std::string>& message,
             const std::optional<Json>& result, std::function<void()> completion);
  void pollEvents();
  void pollAnswered(const RemoteLocalResult& reply, const std::shared_ptr<RemoteCore>& polled, bool withCursor);
  void absorbState(const Json& state);
  void sendSnapshot(const std::string& deviceId);
  void sendEvent(const Json& event, const RemoteTrustedDevice& device, bool fromMac = false);
  std::vector<RemoteTrustedDevice> viewers() const;
  void push(const Json& event);

  // Desktop sharing (remote_link_screen.cpp).
  void screenCommand(const RemoteInbound& inbound, std::function<void()> done);
  void prepareScreen(const std::string& sessionId);
  void offerReady(const std::string& sessionId, int64_t gen, const Result<ScreenOffer, ScreenMediaError>& result);
  void screenEvent(const ScreenMediaEvent& event);
  void endScreen(const std::string& reason);
  void screenGuard();
  void fetchIce(std::function<void(std::vector<Json>)> completion);
  void sendScreenEvent(const std::string& to, const Json& body);
  double uptime() const;

 public:
  const Dependencies deps;

 private:
  mutable std::mutex snapshotLock_;
  RemoteLinkSnapshot cachedSnapshot_;

  bool running_ = false;
  bool asleep_ = false;
  std::shared_ptr<RemoteCloud> cloudClient_;
  std::shared_ptr<RemoteCore> core_;
  std::optional<std::string> knownMacId_;
  std::optional<RemoteSession> session_;
  Time sessionReadAt_ = distantPast;
  Time lastRefreshAsk_ = distantPast;
  Time relayOK_ = distantPast;
  bool relayFailing_ = false;

  std::shared_ptr<RemoteSocket> socket_;
  bool socketJoined_ = false;
  bool connected_ = false;
  bool connecting_ = false;
  Time reconnectAt_ = distantPast;
  double reconnectDelay_ = 2;

  Time nextPoll_ = distantPast;
  Time nextHeartbeat_ = distantPast;
  Time burstUntil_ = distantPast;

  bool registering_ = false;
  Time registerRetryAt_ = distantPast;
  std::optional<RemoteLinkError> registerError_;
  std::vector<std::function<void(Registration)>> registerWaiters_;

  bool syncing_ = false;
  bool syncAgain_ = false;
  std::vector<std::function<void(Synced)>> syncWaiters_;

  std::vector<RemoteServerDevice> serverDevices_;
  std::optional<std::vector<std::string>> lastUnapproved_;

  RemotePairingState pairing_;
  std::set<std::string> approving_;
  bool creatingOffer_ = false;
  std::vector<std::function<void(OfferResult)>> offerWaiters_;
  Time lockedUntil_ = distantPast;
  std::vector<Time> badProofs_;
  Time lastWatchPoll_ = distantPast;

  std::optional<std::string> eventCursor_;
  Time nextEventPoll_ = distantPast;
  std::vector<RemoteAuditEntry> pythonAudit_;
  std::vector<RemoteAuditEntry> localAudit_;
  std::map<std::string, std::vector<Time>> sends_;
  bool eventsBusy_ = false;
  std::vector<std::string> pushed_;
  std::map<std::string, std::vector<Time>> refusals_;

  std::shared_ptr<RemoteScreenMedia> screen_;
  std::unique_ptr<ScreenSessionMachine> screenMachine_;
  std::vector<Json> screenIce_;
  bool screenGuarding_ = false;

  ScopedTask timer_;
  std::optional<std::string> macNameCache_;

  // Made in the constructor: the entry points post through it, so other threads bind nothing.
  std::function<void(Task)> onQueue_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
