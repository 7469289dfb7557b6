/*
 * Runs the application's launch, ready and quit sequences and owns the floating bar, its web view,
 * the status item and the hot key. Subsystems attach before launch and hook into phases that run
 * between the delegate's own steps. Launch starts the backend, builds the bar and then waits; the
 * backend's answer triggers the ready sequence, which loads the bar page. Messages and navigation
 * from web views come in through PageHooks and are matched against pages_, while events go out
 * through sendEvent. Launch, dragging and display changes all place the bar through position,
 * which keeps the shared anchor up to date.
 */
#include "native/shell/app_delegate.h"

#include <stdexcept>

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/bridge/navigation_policy.h"
#include "native/bridge/page_calls.h"
#include "native/platform/application.h"
#include "native/platform/dialogs.h"
#include "native/platform/system_events.h"
#include "native/platform/workspace.h"
#include "native/shell/data_location.h"
#include "native/shell/native_coding_tools.h"

namespace qv {

// Only the status matters, not the body: any 2xx is success, while a 404 fails with "HTTP 404".
// The returned loader keeps references to http and main, so both must outlive it.
PageLoader httpPageLoader(HttpClient& http, Executor& main) {
  return [&http, &main](const std::string& url, PageLoadDone done) {
    HttpRequest request;
    request.url = url;
    http.send(std::move(request), main, [done = std::move(done)](HttpResult r) {
      if (!r)
        done(Failure{r.error()});
      else if (!r->is2xx())
        done(Failure{"HTTP " + std::to_string(r->status)});
      else
        done({});
    });
  };
}

// Stands in the platform's weak registries for the delegate, which the entry point owns.
class AppDelegate::PageHooks final : public ScriptMessageHandler, public NavigationDelegate {
 public:
  explicit PageHooks(AppDelegate& d) : d_(d) {}
  void didReceiveScriptMessage(const ScriptMessage& message) override { d_.userContentController(message); }
  void decidePolicy(WebView& webView, const NavigationAction& action,
                    std::function<void(NavigationPolicy)> decide) override {
    d_.decidePolicy(webView, action, std::move(decide));
  }
  void didFinishNavigation(WebView& webView) override { d_.webViewDidFinish(webView); }
  void webContentProcessDidTerminate(WebView& webView) override { d_.webViewTerminated(webView); }

 private:
  AppDelegate& d_;
};

// Members are initialised in declaration order, and localService_ takes its port and tokens from
// backend_, so backend_ has to be declared before it. The hooks and callbacks capture this while
// construction is still going on; they may only store it until the constructor is done.
AppDelegate::AppDelegate(Services s)
    : services_(s),
      main_(s.main),
      hooks_(std::make_shared<PageHooks>(*this)),
      // The program refuses an unusable QV_PORT before it makes the delegate.
      backend_(backendPort(s.platform.application->environment()).valueOr(kDefaultBackendPort), launchToken(),
               launchToken(), s.main, s.http, *s.platform.processes,
               {[this](const std::string& m) { showError(m); }, [this] { runReadySequence(); },
                [this] {
                  // readiness_ receives a reason on failure and nullopt from runReadySequence on
                  // success.
                  if (readiness_) readiness_("its local workspace could not start");
                }}),
      localService_(backend_.port(), backend_.token(), backend_.remoteToken(), s.http, s.main),
      accountStore_(*s.platform.secrets),
      setupPermissions_(*s.platform.permissions, *s.platform.accessibility, *s.platform.workspace, s.main),
      dataLocation_(
          QVDataLocation::forApp(s.platform.application->bundlePath(), s.platform.application->environment())) {
  installBarActions();
  // Makes the quit wait until the local service has settled its requests. The backend is
  // terminated only after this phase, so it is still there to answer them.
  lifecycle_.addWaiting(AppPhase::quitBeforeBackend, QuitBeforeBackendOrder::sendWaitingRequests, "sendWaitingRequests",
                        [this](Task done) { localService_.settle(std::move(done)); });
  operations_.offer<op::RequestPermission>(
      [this](const op::RequestPermission& a) { setupPermissions_.request(a.permission); });
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::attach(std::unique_ptr<AppSubsystem> subsystem) {
  // A subsystem attached later would have missed launch phases that have already run.
  if (launched_) throw std::logic_error("subsystems attach before launch");
  subsystem->attach(*this, lifecycle_, actions_);
  subsystems_.push_back(std::move(subsystem));
}

std::filesystem::path AppDelegate::appRoot() const { return services_.platform.application->resourceFolder(); }

// With neither key in the bundle the result is "1.0.0 (1)".
std::string AppDelegate::appVersion() const {
  auto* app = services_.platform.application;
  return app->infoValue("CFBundleShortVersionString").value_or("1.0.0") + " (" +
         app->infoValue("CFBundleVersion").value_or("1") + ")";
}

// ---- Launch, ready and termination ----

namespace {
// Every step of the launch, ready and termination sequences leaves one line, so the order
// they ran in can be read from the log.
void noteStep(const char* sequence, const std::string& name) {
  logLine(std::string("Quorvel: ") + sequence + ": " + name + " done");
}
}  // namespace

void AppDelegate::run(const char* sequence, AppPhase phase) {
  lifecycle_.run(phase, [sequence](const std::string& name) { noteStep(sequence, name); });
}

// The order of steps matters. The event sink is in place before the backend starts, the panel
// exists before it is positioned, and the saved anchor is read before position uses it. Subsystems
// rely on their phases falling at these points.
void AppDelegate::applicationDidFinishLaunching() {
  launched_ = true;
  auto note = [](const char* name) { noteStep("launch", name); };
  services_.platform.application->setActivationPolicyAccessory();
  note("setActivationPolicy");
  installEventSinks();
  note("installEventSinks");
  startBackend();
  note("startBackend");
  run("launch", AppPhase::launchAfterBackend);
  buildBarWindow();
  note("buildBarWindow");
  barAnchor_ = BarGeometry::readAnchor(dataRoot());
  position(false);
  note("positionBar");
  setUpStatusItem();
  note("setUpStatusItem");
  registerShortcut();
  note("registerShortcut");
  run("launch", AppPhase::launchAfterHotKey);
  registerObservers();
  note("registerObservers");
  run("launch", AppPhase::launchAfterObservers);
  // Waiting comes last because the ready sequence uses the web view and the panel, and skips
  // either one that does not exist yet.
  backend_.waitForBackend(0);
  note("waitForBackend");
}

void AppDelegate::installEventSinks() {
  setupPermissions_.event = anchor_.bind([this](const Json& payload) { sendEvent("nativeSetupPermissions", payload); });
}

void AppDelegate::startBackend() {
  backend_.startBackend(appRoot(), dataRoot(), services_.platform.application->environment());
}

void AppDelegate::runReadySequence() {
  // Runs once per process. A second pass would reload the bar page and repeat the subsystems'
  // ready steps.
  if (readyRan_) return;
  readyRan_ = true;
  logLine("Quorvel: the backend answered; ready");
  if (web_) {
    web_->load("http://127.0.0.1:" + std::to_string(port()) + "/?native=1");
    noteStep("ready", "loadBarPage");
  }
  if (panel_) {
    panel_->orderFrontRegardless();
    noteStep("ready", "orderFrontBar");
  }
  run("ready", AppPhase::readyAfterBarPage);
  if (readiness_) readiness_(std::nullopt);
}

void AppDelegate::noteTerminationStep(const std::string& name) {
  terminationSteps_.push_back(name);
  noteStep("quit", name);
}

void AppDelegate::applicationWillTerminate(Task finished) {
  // Nothing new starts once the quit began: an answer the backend gives while the quit waits
  // for it would run the ready sequence after the steps that undo it.
  backend_.stopWaiting();
  // The list describes one quit only, so steps noted by an earlier call are dropped.
  terminationSteps_.clear();
  savePosition();
  noteTerminationStep("savePosition");
  auto note = [this](const std::string& name) { noteTerminationStep(name); };
  lifecycle_.run(AppPhase::quitBeforeHotKey, note);
  // Set only if one of the two registrations succeeded; otherwise there is nothing to undo.
  if (hotKey_) {
    services_.platform.hotKeys->unregisterHotKey(*hotKey_);
    noteTerminationStep("unregisterHotKey");
  }
  // This phase may finish later, after this method has returned. Terminating the backend and
  // calling finished therefore belong in the continuation; placed after the call, they could run
  // while requests are still waiting.
  lifecycle_.runThen(AppPhase::quitBeforeBackend, note, [this, finished = std::move(finished)] {
    if (backend_.backend()) {
      backend_.terminate();
      noteTerminationStep("terminateBackend");
    }
    // Called whether or not there was a backend to terminate, since the platform's quit waits on
    // it. An empty task is accepted.
    if (finished) finished();
  });
}

// Acts on the same local service whose settling holds up the quit, for when the quit can wait no
// longer.
void AppDelegate::hurryTermination() { localService_.cutShort(); }

// ---- Page web views ----

std::shared_ptr<WebView> AppDelegate::makePageWebView(PageMessages::Sender page, Rect frame, Task didFinish) {
  // The caller owns the returned view, because pages_ holds it only weakly. The entry in pages_ is
  // what gives the view its identity: without it, messages would arrive as Sender::other and
  // didFinish would not run.
  WebViewConfiguration configuration;
  configuration.userContentController->addScriptMessageHandler(hooks_, PageMessages::handlerName);
  auto view = services_.platform.webViews->makeWebView(configuration, frame);
  view->setNavigationDelegate(hooks_);
  pages_.push_back({view, page, std::move(didFinish)});
  return view;
}

void AppDelegate::webViewTerminated(WebView& view) {
  // The page the view was showing loads again, in whatever now runs the pages.
  auto url = view.url();
  // Applies only to a registered page that had an address; a view that never loaded anything is
  // left alone.
  if (pageOf(&view) && url) view.load(*url);
}

// The weak pointer is locked before comparing, because a new view can be allocated at the address
// of a destroyed one and would otherwise match the old entry. The result points into pages_, so it
// must not be kept across a makePageWebView call, which can move the entries.
const AppDelegate::Page* AppDelegate::pageOf(const WebView* view) const {
  if (!view) return nullptr;
  for (const auto& page : pages_) {
    auto live = page.view.lock();
    if (live && live.get() == view) return &page;
  }
  return nullptr;
}

// Entries of closed views stay in pages_, so the search goes on past them to the first onboarding
// view still alive.
WebView* AppDelegate::onboardingWebView() const {
  for (const auto& page : pages_)
    if (page.sender == PageMessages::Sender::onboarding)
      if (auto live = page.view.lock()) return live.get();
  return nullptr;
}

// ---- Bar window ----

void AppDelegate::buildBarWindow() {
  // Created with an empty frame; position gives it its real one during launch.
  panel_ = services_.platform.windows->makePanel(Rect(), PanelStyle{true, true, false});
  panel_->setLevel(WindowLevel::floating);
  panel_->setOpaque(false);
  panel_->setClearBackground(true);
  panel_->setHasShadow(false);
  panel_->setHidesOnDeactivate(false);
  CollectionBehavior behavior;
  // Together these two let the bar follow the user across spaces and appear beside full-screen
  // apps.
  behavior.canJoinAllSpaces = true;
  behavior.fullScreenAuxiliary = true;
  panel_->setCollectionBehavior(behavior);
  // Dragging the background would steal mouse drags from the page. The window stays movable so
  // that dragHandle_ can move it.
  panel_->setMovableByWindowBackground(false);
  panel_->setMovable(true);

  // A freshly loaded page knows neither the shortcut nor the layout, so both are sent after each
  // load, including the reload that follows a terminated web process.
  web_ = makePageWebView(PageMessages::Sender::bar, Rect(), anchor_.bind([this] {
    sendJS("nativeShortcut", shortcutText_);
    updateBarLayout();
  }));
  web_->setDrawsBackground(false);
  web_->registerForDraggedTypes({"public.file-url"});
  // Dropped files are taken over before the page sees them only if the bundle service exists. An
  // app is registered as a coding tool; a folder is passed to the page.
  if (services_.platform.bundles)
    web_->setDragInterceptor(std::make_shared<BarDropTarget>(
        *services_.platform.bundles,
        BarDropTarget::Owner{anchor_.bind([this](const std::filesystem::path& app) {
                               registerCodingTool(app, "drop", std::nullopt, "");
                             }),
                             anchor_.bind([this](const std::string& folder) { sendJS("nativeFolder", folder); })}));

  auto container = std::make_shared<View>(Rect());
  web_->setAutoresizingMask(View::flexibleWidth | View::flexibleHeight);
  container->addSubview(web_);
  dragHandle_ = std::make_shared<BarDragHandle>(Rect(), anchor_.bind([this] { finishDrag(); }),
                                                *services_.platform.screens, *services_.platform.windows);
  dragHandle_->setToolTip("Drag to move Quorvel");
  dragHandle_->setAccessibility(true, "button", "Move Quorvel");
  container->addSubview(dragHandle_);
  panel_->setContentView(container);
}

void AppDelegate::position(bool expanded) {
  // Recorded before the early return below, so if no display is attached now, the next screen
  // change still places the bar in the requested state.
  expanded_ = expanded;
  std::optional<Rect> panelFrame;
  if (panel_) panelFrame = panel_->frame();
  auto screen = BarGeometry::chooseScreen(*services_.platform.screens, barAnchor_, panelFrame);
  if (!screen || !panel_) return;  // no display attached: the bar stays where it is
  auto p = BarGeometry::place(screen->visibleFrame, barAnchor_, expanded);
  // place may return a different anchor from the one passed in, and this result becomes the
  // starting point for the next placement. The dock values must be set before updateBarLayout,
  // which sends them to the page.
  barAnchor_ = p.anchor;
  dockOnTop_ = p.dockOnTop;
  dockLeft_ = p.dockLeft;
  panel_->setFrame(p.frame, true);
  updateBarLayout();
  // A hidden bar is still moved and laid out, but not brought to the front.
  if (!barHidden_) panel_->orderFrontRegardless();
  // Only the expanded bar takes keyboard focus and activates the application; the collapsed one
  // leaves the user's current app in front.
  if (expanded && !barHidden_) {
    panel_->makeKeyAndOrderFront();
    services_.platform.application->activateIgnoringOtherApps();
  }
  for (const auto& listener : barLayoutListeners_) listener();
}

void AppDelegate::updateBarLayout() {
  auto text = PageCalls::encode(Json{{"top", dockOnTop_}, {"left", dockLeft_}});
  if (text) sendJS("nativeBarLayout", *text);
}

void AppDelegate::finishDrag() {
  if (!panel_) return;
  Rect f = panel_->frame();
  // Works back from the dragged frame to the anchor of the collapsed bar. With a frame from x 100
  // and y 300 to 800 and dockLeft_ at 40, the anchor's x is 140. Its y is 800 minus
  // collapsedHeight when the dock is on top, and 300 otherwise.
  barAnchor_ = Point{f.minX() + dockLeft_, dockOnTop_ ? f.maxY() - BarGeometry::collapsedHeight : f.minY()};
  position(expanded_);
  // Saved after position, so the file gets the anchor as placed on the screen rather than the raw
  // drop point.
  savePosition();
}

void AppDelegate::savePosition() {
  // Before the first placement there may be no anchor, and then the stored one is left untouched.
  if (barAnchor_) BarGeometry::writeAnchor(dataRoot(), *barAnchor_);
}

void AppDelegate::screenChanged() { position(expanded_); }

// Never removed: it lives as long as the process. Sleep, wake and the frontmost application
// are observed by the subsystems that follow them.
void AppDelegate::registerObservers() {
  SystemEvents* events = services_.platform.systemEvents;
  if (!events) return;
  events->addObserver(SystemEvent::screenParametersChanged, anchor_.bind([this] { screenChanged(); }));
}

void AppDelegate::toggle() {
  if (!panel_) return;
  if (barHidden_) {
    barHidden_ = false;
    panel_->orderFrontRegardless();
  }
  // Whoever handles this request gets the first chance. True means the toggle is done; false or no
  // answer falls back to the bar page.
  if (needs_.ask(op::ToggleWorkspace{}).value_or(false)) return;
  // The guard in the script makes it do nothing on a page that has not defined the function yet.
  if (web_) web_->evaluateJavaScript("window.toggleWorkspace && window.toggleWorkspace()");
  panel_->orderFrontRegardless();
}

void AppDelegate::quit() { services_.platform.application->terminate(); }

// ---- Page calls and events ----

void AppDelegate::sendJS(const std::string& name, const std::string& json) {
  auto script = PageCalls::barScript(name, json);
  if (!script) return;
  // Queued even when called on the main thread, so the script runs after the current work. web_ is
  // looked up at that moment, not when the call was made.
  main_.post(anchor_.bind([this, script = std::move(*script)] {
    if (web_) web_->evaluateJavaScript(script);
  }));
}

// A payload that cannot be encoded reaches nobody, native listeners included. Otherwise the bar
// page gets it through the queue, while the onboarding page and the listeners are called right
// away, so a listener may run before the bar page has seen the event.
void AppDelegate::sendEvent(const std::string& name, const Json& payload) {
  auto text = PageCalls::encode(payload);
  if (!text) return;
  sendJS(name, *text);
  if (WebView* onboarding = onboardingWebView())
    onboarding->evaluateJavaScript(PageCalls::onboardingScript(name, *text));
  auto it = eventListeners_.find(name);
  if (it == eventListeners_.end()) return;
  for (const auto& listener : it->second) listener(payload);
}

// Listeners for one name add up and are called in the order they were registered.
void AppDelegate::listenToEvent(const std::string& name, std::function<void(const Json&)> listener) {
  eventListeners_[name].push_back(std::move(listener));
}

// ---- Page message intake ----

void AppDelegate::userContentController(const ScriptMessage& message) {
  // The sender is derived from the web view that delivered the message, not from anything the
  // message says about itself. An unregistered view counts as other.
  const Page* page = pageOf(message.webView);
  actions_.dispatch(message, page ? page->sender : PageMessages::Sender::other, port());
}

// ---- Error alert and navigation ----

void AppDelegate::showError(const std::string& message) {
  // Posted so that the modal alert opens after the caller has returned, not in the middle of its
  // work.
  main_.post(anchor_.bind([this, message] {
    Alert alert;
    alert.messageText = "Quorvel";
    alert.informativeText = message;
    services_.platform.dialogs->runModal(alert);
  }));
}

void AppDelegate::webViewDidFinish(WebView& webView) {
  if (const Page* page = pageOf(&webView); page && page->didFinish) page->didFinish();
}

void AppDelegate::decidePolicy(WebView& webView, const NavigationAction& action,
                               std::function<void(NavigationPolicy)> decide) {
  const Page* page = pageOf(&webView);
  // An unregistered view is judged as a non-workspace page.
  bool workspace = page && page->sender == PageMessages::Sender::workspace;
  auto d = NavigationRules::decide(action, workspace, port(), previewPort());
  // The web view gets its answer before any address is handed to the system to open.
  decide(d.policy);
  if (d.openExternally) services_.platform.workspace->openURL(*d.openExternally);
}

// ---- Status item and hot key ----

void AppDelegate::setUpStatusItem() {
  status_ = services_.platform.statusBar->makeStatusItem();
  StatusImage icon;
  icon.size = Size{28, 16};
  icon.isTemplate = true;
  icon.draw = [](Canvas& canvas) {
    Path squares;
    // Four squares 4.6 wide at steps of 7.75: the last ends at 23.25 + 4.6 = 27.85, just inside
    // the width of 28. Vertically they run from 5.6 to 10.2, close to the middle of 16. As a
    // template image only the shape counts, since the system picks the colour, so black is just a
    // filler.
    for (double x : {0.0, 7.75, 15.5, 23.25}) squares.addRoundedRect(Rect(x, 5.6, 4.6, 4.6), 1.15, 1.15);
    canvas.setFillColor(Color::black());
    canvas.fill(squares);
    return true;
  };
  if (status_->hasButton()) {
    status_->setImage(std::move(icon));
    status_->setToolTip("Quorvel");
  }
  auto menu = std::make_shared<Menu>();
  MenuItem open;
  open.title = "Open Quorvel";
  open.action = anchor_.bind([this] { toggle(); });
  menu->items.push_back(std::move(open));
  menu->items.push_back(MenuItem::separatorItem());
  MenuItem quitItem;
  quitItem.title = "Quit Quorvel";
  quitItem.action = anchor_.bind([this] { quit(); });
  quitItem.keyEquivalent = "q";
  menu->items.push_back(std::move(quitItem));
  status_->setMenu(menu);
}

void AppDelegate::registerShortcut() {
  constexpr uint32_t kSignature = 0x5152564C;  // "QRVL"
  HotKeys& keys = *services_.platform.hotKeys;
  // The handler runs on the platform's event thread; it only queues the toggle.
  std::function<void()> handler = anchor_.bindPost(main_, [this] { toggle(); });
  // Status 0 means registered. If the first combination is refused, the second is tried with the
  // same handler, and shortcutStatus_ then holds the second result. If both fail, hotKey_ stays
  // empty and the text points the user to the menu bar.
  auto r = keys.registerHotKey(49, 768, kSignature, 1, handler);
  shortcutStatus_ = r.status;
  if (r.status == 0) hotKey_ = r.id;
  if (shortcutStatus_ != 0) {
    r = keys.registerHotKey(11, 2304, kSignature, 1, handler);
    shortcutStatus_ = r.status;
    if (r.status == 0) hotKey_ = r.id;
    // On success with the first combination this is not reached, and shortcutText_ keeps the value
    // it already had.
    shortcutText_ = r.status == 0 ? "\u2318 \u2325 B" : "Open from menu bar";
  }
  // A status file that cannot be written only loses a diagnostic.
  (void)atomicWrite(dataRoot() / "shortcut-status.txt", std::to_string(shortcutStatus_));
}

}  // namespace qv
