/*
 * Builds the phone link with its queue, HTTP client and key store, and connects it to the rest of
 * the application. attach() creates these and registers the operations, page actions, lifecycle
 * steps and sleep observers; configureRemoteLink() then sets the link's callbacks. The link works
 * on its own queue, and its callbacks are posted to the main queue, where this object's state is
 * kept. remoteAccountUserID_ records the account the link was started for, and decides whether a
 * stored session starts the link, restarts it or just informs it.
 */
#include "native/remote/app/remote_link_wiring.h"

#include <future>

#include "native/base/json.h"
#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"
#include "native/links/native_toast.h"
#include "native/net/http_client.h"
#include "native/platform/application.h"
#include "native/platform/status_bar.h"
#include "native/platform/system_events.h"
#include "native/platform/user_defaults.h"
#include "native/platform/web_view.h"
#include "native/remote/pairing/remote_page_bridge.h"
#include "native/remote/pairing/remote_pairing_policy.h"
#include "native/remote/protocol/remote_secret_store.h"

namespace qv {

namespace {

// The menu bar's red, which marks the status item while a phone views the Mac.
constexpr Color systemRed{1, 59 / 255.0, 48 / 255.0, 1};

// Gives the id at user.id, or nothing when the session is null, is not an object, or has a missing
// or empty id. Callers can therefore treat a result as a usable account.
std::optional<std::string> userIdOf(const Json* session) {
  if (!session || !session->is_object()) return std::nullopt;
  const Json* user = jsonObject(*session, "user");
  if (!user) return std::nullopt;
  auto id = jsonString(*user, "id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

}  // namespace

RemoteLinkSubsystem::RemoteLinkSubsystem(std::function<RemoteSessionRead()> readSession, std::string appVersion)
    : readSession_(std::move(readSession)), appVersion_(std::move(appVersion)) {}

RemoteLinkSubsystem::~RemoteLinkSubsystem() {
  // host_ is still null if attach() never ran. The observers capture a bare this, so they must be
  // removed before the members they use go away.
  if (host_ && host_->platform().systemEvents) {
    for (int token : observers_) host_->platform().systemEvents->removeObserver(token);
  }
  // The link goes on its own queue, which its socket and its answers post to; then the
  // client and the queue stop.
  if (queue_ && link_) {
    // The wait keeps this object and the local promise alive until the queue has destroyed the
    // link. It would deadlock if the destructor ran on that same queue.
    std::promise<void> gone;
    queue_->executor().post([this, &gone] {
      link_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
  http_.reset();
  queue_.reset();
}

void RemoteLinkSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) {
  host_ = &host;
  needs_.emplace(host.operations().need<Needs>("phone link"));
  // The handlers registered from here on use link_, which is created further down, so they must
  // not run before attach() has finished.
  host.operations().offer<op::RemoteAccountStored>(anchor_.bind([this](const op::RemoteAccountStored& a) {
    if (a.session && a.session->is_object()) remoteAccountStored(*a.session);
  }));
  host.operations().offer<op::StopRemoteLink>(anchor_.bind([this](const op::StopRemoteLink&) { stopRemoteLink(); }));
  actions.set("remote_refresh", anchor_.bind([this](const Json&, const std::string&, const ScriptMessage&) {
    // The page gets the state already at hand first, without waiting for the refresh.
    sendRemoteState(link_->snapshot());
    link_->refresh();
  }));
  actions.set("remote_stop_screen",
              anchor_.bind([this](const Json&, const std::string&, const ScriptMessage&) { stopScreenSharing(); }));
  host.operations().offer<op::SendRemoteState>(
      anchor_.bind([this](const op::SendRemoteState&) { sendRemoteState(link_->snapshot()); }));
  const Platform& platform = host.platform();
  // The queue, key store and client come before the link because its dependencies hold references
  // to them; the destructor takes them down in the opposite direction.
  queue_ = std::make_unique<SerialQueue>("com.quorvel.remote-link");
  secrets_ = std::make_unique<RemoteKeychainStore>(*platform.secrets);
  Executor& q = queue_->executor();
  http_ = std::make_unique<HttpClient>();
  HttpClient& http = *http_;
  UserDefaults& defaults = *platform.defaults;
  std::filesystem::path resources = platform.application ? platform.application->resourceFolder() : "";
  Application* application = platform.application;
  Executor& main = host.mainQueue();
  RemoteLink::Dependencies deps{.defaults = defaults,
                                .secrets = *secrets_,
                                .readSession = readSession_,
                                .cloud = [resources, &http, &q]() -> std::shared_ptr<RemoteCloud> {
                                  // The folder is captured by value, while the client and executor
                                  // are references into members that outlive the link.
                                  return RemoteSupabase::fromBundle(resources, http, q);
                                },
                                .local = std::make_shared<RemoteLocalHTTP>(http, q),
                                .makeSocket = [](Executor& queue) -> std::shared_ptr<RemoteSocket> {
                                  return std::make_shared<RemoteRealtimeSocket>(queue);
                                },
                                .clock = host.clock(),
                                .allowEnclave = true,
                                .macName =
                                    [application] {
                                      // Without an application object or a host name, the Mac is
                                      // called "Mac", so the name is not empty.
                                      std::string name = application ? application->hostName() : "";
                                      return name.empty() ? std::string("Mac") : name;
                                    },
                                .arrowColor = [&defaults] { return RemoteLink::savedArrowColor(defaults); },
                                .appVersion = appVersion_,
                                .timers = true,
                                .callback = [&main](Task task) { main.post(std::move(task)); },
                                .q = q};
  link_ = std::make_unique<RemoteLink>(std::move(deps));

  lifecycle.add(AppPhase::launchAfterBackend, LaunchAfterBackendOrder::configureRemoteLink, "configureRemoteLink",
                [this] { configureRemoteLink(); });
  lifecycle.add(AppPhase::readyAfterBarPage, ReadyAfterBarPageOrder::startRemoteLink, "startRemoteLinkIfSignedIn",
                [this] { startRemoteLinkIfSignedIn(); });
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::remoteLinkWillTerminate, "remoteLinkWillTerminate",
                [this] { link_->willTerminate(); });
  if (platform.systemEvents) {
    // The tokens are kept so that the destructor can remove these observers.
    observers_.push_back(
        platform.systemEvents->addObserver(SystemEvent::willSleep, [this] { link_->systemWillSleep(); }));
    observers_.push_back(platform.systemEvents->addObserver(SystemEvent::didWake, [this] { link_->systemDidWake(); }));
  }
}

void RemoteLinkSubsystem::configureRemoteLink() {
  LocalService& local = host_->localService();
  // The link is given the local backend's port and tokens here, so the local service must already
  // have them.
  RemoteLocalConfig::configure(local.port(), local.remoteToken(), local.token());
  // The link calls these on its queue: everything they bind is bound here, on the main queue.
  Executor& main = host_->mainQueue();
  // bindPost moves the call from the link's queue to the main queue, where the page and the status
  // item may be touched.
  link_->onStateChange = anchor_.bindPost(main, [this](const RemoteLinkSnapshot& snapshot) {
    sendRemoteState(snapshot);
    updateScreenIndicator(snapshot.screenSession);
  });
  link_->onRemoteCommand = anchor_.bindPost(main, [this](const std::string& text) {
    // A command for which no toast is made is passed over silently.
    if (auto toast = NativeToast::remoteCommand(text, host_->clock().now())) {
      needs_->perform(op::EnqueueToast{.toast = std::make_shared<const Json>(std::move(*toast)),
                                       .duration = NativeToast::noticeDuration});
    }
  });
  // Once the application is gone, the waiting request is answered at once.
  auto ask = anchor_.bind([this](const std::function<void()>& completion) { refreshRemoteSession(completion); });
  link_->refreshSession = [ask, &main](std::function<void()> completion) {
    // refreshRemoteSession changes main-queue state, so the request hops there first; the
    // completion also runs on the main queue.
    main.post([ask, completion]() mutable {
      if (!ask.run(completion)) completion();
    });
  };
}

void RemoteLinkSubsystem::sendRemoteState(const RemoteLinkSnapshot& snapshot) {
  if (auto script = RemotePageBridge::stateScript(snapshot)) {
    needs_->perform(op::EvaluateWorkspaceScript{.script = *script});
  }
}

// Runs on every state change, so it first removes the two tagged items and then adds them again if
// a phone is viewing. Repeated calls thus leave one pair: a menu of A, B becomes Stop, separator,
// A, B, and goes back to A, B when live is empty.
void RemoteLinkSubsystem::updateScreenIndicator(const std::optional<RemoteScreenLive>& live) {
  StatusItem* status = host_->statusItem();
  if (!status) return;
  auto menu = status->menu();
  if (!menu) return;
  menu->removeTag(stopSharingTag);
  menu->removeTag(stopSharingSeparatorTag);
  status->setTint(live ? std::optional<Color>(systemRed) : std::nullopt);
  if (!live) {
    status->setToolTip("Quorvel");
    return;
  }
  const std::string name = RemotePairingPolicy::phoneName(live->deviceName);
  status->setToolTip(name + (live->control ? " can control this Mac" : " is viewing this Mac"));
  MenuItem stop;
  stop.title = "Stop sharing with \u201c" + name + "\u201d";
  stop.action = anchor_.bind([this] { stopScreenSharing(); });
  stop.tag = stopSharingTag;
  menu->insert(std::move(stop), 0);
  MenuItem separator = MenuItem::separatorItem();
  separator.tag = stopSharingSeparatorTag;
  menu->insert(std::move(separator), 1);
}

void RemoteLinkSubsystem::stopScreenSharing() { link_->stopScreen(); }

// Does nothing when an account is already recorded. A failed read or a session without an id
// records nothing, so a later call or a stored session can still start the link.
void RemoteLinkSubsystem::startRemoteLinkIfSignedIn() {
  if (remoteAccountUserID_) return;
  auto read = readSession_ ? readSession_() : RemoteSessionRead{};
  if (read.failed) return;
  auto id = userIdOf(read.session.get());
  if (!id) return;
  remoteAccountUserID_ = id;
  link_->start();
}

void RemoteLinkSubsystem::remoteAccountStored(const Json& session) {
  auto id = userIdOf(&session);
  // With "a" recorded, a session for "b" stops the link and starts it again, while another session
  // for "a" skips this block and only reports the change below. A session without an id leaves the
  // recorded account as it is.
  if (id && id != remoteAccountUserID_) {
    if (remoteAccountUserID_) stopRemoteLink();
    remoteAccountUserID_ = id;
    link_->start();
  }
  link_->accountDidChange();
  // Last, so that waiting requests continue after the link has been told about the new session.
  finishRemoteSessionRefreshes();
}

void RemoteLinkSubsystem::stopRemoteLink() {
  needs_->perform(op::ClosePairing{});
  needs_->perform(op::ResetRemoteAlert{});
  // Cleared before the waiting requests are answered: a completion that asks again is then
  // answered at once and does not join a new wait. The link hears of the sign-out before it is
  // stopped.
  remoteAccountUserID_.reset();
  finishRemoteSessionRefreshes();
  link_->accountWillSignOut();
  link_->stop();
}

void RemoteLinkSubsystem::refreshRemoteSession(std::function<void()> completion) {
  if (!remoteAccountUserID_) {
    completion();
    return;
  }
  remoteSessionRefreshes_.push_back(std::move(completion));
  // Requests that come while one is waiting share its script call and its timer; the first one in
  // the list starts both.
  if (remoteSessionRefreshes_.size() != 1) return;
  const uint64_t attempt = ++remoteSessionRefreshID_;
  // Without a bar page the request still ends, through the timer below if nothing else finishes
  // it.
  if (WebView* web = host_->barWebView()) web->evaluateJavaScript("window.qvRefreshAccountToken?.()", nullptr);
  host_->mainQueue().postAfter(refreshTimeout, anchor_.bind([this, attempt] {
    // The number stops an old timer from ending a newer wait. The first request is attempt 1,
    // finishing makes the counter 2, and the next request is attempt 3; the timer for 1 then finds
    // 3 and does nothing.
    if (remoteSessionRefreshID_ == attempt) finishRemoteSessionRefreshes();
  }));
}

void RemoteLinkSubsystem::finishRemoteSessionRefreshes() {
  // The list is moved out and the counter raised before a completion runs, so a completion may ask
  // for another refresh: it starts a fresh list and attempt without disturbing this loop.
  auto waiting = std::move(remoteSessionRefreshes_);
  remoteSessionRefreshes_.clear();
  ++remoteSessionRefreshID_;
  for (auto& completion : waiting) completion();
}

}  // namespace qv
