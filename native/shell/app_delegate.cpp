#include "native/shell/app_delegate.h"

#include "native/platform/system_events.h"

#include "native/base/file.h"
#include "native/base/log.h"
#include "native/bridge/navigation_policy.h"
#include "native/bridge/page_calls.h"
#include "native/bridge/page_messages.h"
#include "native/platform/application.h"
#include "native/platform/dialogs.h"
#include "native/platform/workspace.h"
#include "native/shell/data_location.h"

namespace qv {

PageLoader httpPageLoader(HttpClient& http, Executor& main) {
  return [&http, &main](const std::string& url, std::function<void(bool, std::string)> done) {
    HttpRequest request;
    request.url = url;
    http.send(std::move(request), main, [done = std::move(done)](HttpResponse r) {
      if (!r.error.empty()) done(false, r.error);
      else if (r.status < 200 || r.status >= 300) done(false, "HTTP " + std::to_string(r.status));
      else done(true, {});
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

 private:
  AppDelegate& d_;
};

AppDelegate::AppDelegate(Services s)
    : services_(s),
      main_(*s.main),
      hooks_(std::make_shared<PageHooks>(*this)),
      backend_(backendPort(s.platform.application->environment()), launchToken(), launchToken(), *s.main, *s.http,
               *s.platform.processes,
               {[this](const std::string& m) { showError(m); }, [this] { runReadySequence(); }}),
      accountStore_(*s.platform.secrets),
      setupPermissions_(*s.platform.permissions, *s.platform.accessibility, *s.platform.workspace, *s.main),
      dataRoot_(QVDataLocation::forApp(s.platform.application->bundlePath(), s.platform.application->environment())) {
  for (std::string_view name : PageMessages::actionNames) actions_.emplace(std::string(name), nullptr);
}

AppDelegate::~AppDelegate() {
  if (dragHandle_) dragHandle_->setOwner(nullptr);
}

std::filesystem::path AppDelegate::appRoot() const { return services_.platform.application->resourceFolder(); }

std::string AppDelegate::appVersion() const {
  auto* app = services_.platform.application;
  return app->infoValue("CFBundleShortVersionString").value_or("1.0.0") + " (" +
         app->infoValue("CFBundleVersion").value_or("1") + ")";
}

// ---- Launch, ready and termination ----

void AppDelegate::applicationDidFinishLaunching() {
  services_.platform.application->setActivationPolicyAccessory();  // 1
  installEventSinks();                                              // 2
  startBackend();                                                   // 3
  configureRemoteLink();                                            // 4
  WebViewConfiguration configuration;                               // 5
  configuration.userContentController->addScriptMessageHandler(hooks_, PageMessages::handlerName);
  buildBarWindow(configuration);                                    // 6
  barAnchor_ = BarGeometry::readAnchor(dataRoot_);                  // 7
  position(false);
  setUpStatusItem();                                                // 8
  registerShortcut();                                               // 9
  createCompanion();                                                // 10
  setTalkKeys();                                                    // 11
  startCompanionMonitoring();                                       // 12
  startWorkspaceMonitoring();                                       // 13
  configureSuggestions();                                           // 14
  registerObservers();                                              // 15
  waitForBackend(0);                                                // 16
}

void AppDelegate::installEventSinks() {
  setupPermissions_.event = anchor_.bind([this](const Json& payload) { sendEvent("nativeSetupPermissions", payload); });
}

void AppDelegate::startBackend() {
  backend_.startBackend(appRoot(), dataRoot_, services_.platform.application->environment());
}

void AppDelegate::runReadySequence() {
  if (readyRan_) return;
  readyRan_ = true;
  if (web_) web_->load("http://127.0.0.1:" + std::to_string(port()) + "/?native=1");
  if (panel_) panel_->orderFrontRegardless();
  releaseDeepLinks();
  startSuggestions();
  startRemoteLinkIfSignedIn();
}

void AppDelegate::applicationWillTerminate() {
  terminationSteps_.clear();
  auto step = [this](const char* name) { terminationSteps_.emplace_back(name); };
  savePosition();
  step("savePosition");
  postAgentRuntimeSleep();
  closeRemotePairing();
  stopWorkspaceTimers();
  stopTovikSession();
  shutdownCompanion();
  hideWorkspace();
  removeWorkspaceFocusObservers();
  if (workspaceWeb_) {
    workspaceWeb_->userContentController().removeScriptMessageHandler(PageMessages::handlerName);
    step("removeWorkspaceHandler");
  }
  stopEnginesQuietly();
  if (hotKey_) {
    services_.platform.hotKeys->unregisterHotKey(*hotKey_);
    step("unregisterHotKey");
  }
  if (backend_.backend()) {
    backend_.terminate();
    step("terminateBackend");
  }
}

// ---- Bar window ----

void AppDelegate::buildBarWindow(const WebViewConfiguration& configuration) {
  panel_ = services_.platform.windows->makePanel(Rect(), PanelStyle{true, true, false});
  panel_->setLevel(WindowLevel::floating);
  panel_->setOpaque(false);
  panel_->setClearBackground(true);
  panel_->setHasShadow(false);
  panel_->setHidesOnDeactivate(false);
  CollectionBehavior behavior;
  behavior.canJoinAllSpaces = true;
  behavior.fullScreenAuxiliary = true;
  panel_->setCollectionBehavior(behavior);
  panel_->setMovableByWindowBackground(false);
  panel_->setMovable(true);

  web_ = services_.platform.webViews->makeWebView(configuration, Rect());
  web_->setNavigationDelegate(hooks_);
  web_->setDrawsBackground(false);
  web_->registerForDraggedTypes({"public.file-url"});

  auto container = std::make_shared<View>(Rect());
  web_->setAutoresizingMask(View::flexibleWidth | View::flexibleHeight);
  container->addSubview(web_);
  dragHandle_ = std::make_shared<BarDragHandle>(Rect(), this, *services_.platform.screens, *services_.platform.windows);
  dragHandle_->setToolTip("Drag to move Quorvel");
  dragHandle_->setAccessibility(true, "button", "Move Quorvel");
  container->addSubview(dragHandle_);
  panel_->setContentView(container);
}

void AppDelegate::position(bool expanded) {
  expanded_ = expanded;
  std::optional<Rect> panelFrame;
  if (panel_) panelFrame = panel_->frame();
  auto screen = BarGeometry::chooseScreen(*services_.platform.screens, barAnchor_, panelFrame);
  if (!screen || !panel_) return;  // no display attached: the bar stays where it is
  auto p = BarGeometry::place(screen->visibleFrame, barAnchor_, expanded);
  barAnchor_ = p.anchor;
  dockOnTop_ = p.dockOnTop;
  dockLeft_ = p.dockLeft;
  panel_->setFrame(p.frame, true);
  updateBarLayout();
  positionOnboarding();
  positionWorkspace();
  if (!barHidden_) panel_->orderFrontRegardless();
  if (expanded && !barHidden_) {
    panel_->makeKeyAndOrderFront();
    services_.platform.application->activateIgnoringOtherApps();
  }
}

void AppDelegate::updateBarLayout() {
  auto text = PageCalls::encode(Json{{"top", dockOnTop_}, {"left", dockLeft_}});
  if (text) sendJS("nativeBarLayout", *text);
}

void AppDelegate::finishDrag() {
  if (!panel_) return;
  Rect f = panel_->frame();
  barAnchor_ = Point{f.minX() + dockLeft_, dockOnTop_ ? f.maxY() - BarGeometry::collapsedHeight : f.minY()};
  position(expanded_);
  savePosition();
}

void AppDelegate::savePosition() {
  if (barAnchor_) BarGeometry::writeAnchor(dataRoot_, *barAnchor_);
}

void AppDelegate::screenChanged() { position(expanded_); }

// Never removed: they live as long as the process.
void AppDelegate::registerObservers() {
  SystemEvents* events = services_.platform.systemEvents;
  if (!events) return;
  events->addObserver(SystemEvent::screenParametersChanged, anchor_.bind([this] { screenChanged(); }));
  events->addObserver(SystemEvent::willSleep, anchor_.bind([this] { workspaceWillSleep(); }));
  events->addObserver(SystemEvent::didWake, anchor_.bind([this] { workspaceDidWake(); }));
  events->addObserver(SystemEvent::didActivateApplication, anchor_.bind([this] { frontmostAppChanged(); }));
}

void AppDelegate::toggle() {
  if (!panel_) return;
  if (barHidden_) {
    barHidden_ = false;
    panel_->orderFrontRegardless();
  }
  if (workspaceAvailable_) {
    showWorkspace();
    return;
  }
  if (web_) web_->evaluateJavaScript("window.toggleWorkspace && window.toggleWorkspace()");
  panel_->orderFrontRegardless();
}

void AppDelegate::quit() { services_.platform.application->terminate(); }

// ---- Page calls and events ----

void AppDelegate::sendJS(const std::string& name, const std::string& json) {
  auto script = PageCalls::barScript(name, json);
  if (!script) return;
  main_.post(anchor_.bind([this, script = std::move(*script)] {
    if (web_) web_->evaluateJavaScript(script);
  }));
}

void AppDelegate::sendEvent(const std::string& name, const Json& payload) {
  auto text = PageCalls::encode(payload);
  if (!text) return;
  sendJS(name, *text);
  if (onboardingWeb_) onboardingWeb_->evaluateJavaScript(PageCalls::onboardingScript(name, *text));
  if (name != "nativeSetupPermissions") return;
  // The companion's permission refresh is wired with the companion.
  const Json* permissions = payload.is_object() ? jsonObject(payload, "permissions") : nullptr;
  workspacePermissions_ = permissions ? *permissions : Json::object();
  workspacePermissionError_ = payload.is_object() ? jsonString(payload, "error").value_or("") : "";
  sendWorkspaceState();
}

// ---- Page message intake ----

void AppDelegate::userContentController(const ScriptMessage& message) {
  using PageMessages::Sender;
  Sender sender = Sender::other;
  if (message.webView && web_ && message.webView == web_.get()) sender = Sender::bar;
  else if (message.webView && workspaceWeb_ && message.webView == workspaceWeb_.get()) sender = Sender::workspace;
  else if (message.webView && onboardingWeb_ && message.webView == onboardingWeb_.get()) sender = Sender::onboarding;
  auto action = PageMessages::acceptedAction(message, sender, port());
  if (!action) return;
  auto it = actions_.find(*action);
  if (it == actions_.end() || !it->second) return;
  it->second(message.body, *action, message);
}

void AppDelegate::setActionHandler(std::string_view action, ActionHandler handler) {
  auto it = actions_.find(action);
  if (it != actions_.end()) it->second = std::move(handler);
}

// ---- Error alert and navigation ----

void AppDelegate::showError(const std::string& message) {
  main_.post(anchor_.bind([this, message] {
    Alert alert;
    alert.messageText = "Quorvel";
    alert.informativeText = message;
    belowModal([&] { services_.platform.dialogs->runModal(alert); });
  }));
}

void AppDelegate::webViewDidFinish(WebView& webView) {
  if (onboardingWeb_ && &webView == onboardingWeb_.get()) {
    positionOnboarding();
  } else if (workspaceWeb_ && &webView == workspaceWeb_.get()) {
    positionWorkspace();
    refreshWorkspaceState();
  } else {
    sendJS("nativeShortcut", shortcutText_);
    updateBarLayout();
  }
}

void AppDelegate::decidePolicy(WebView& webView, const NavigationAction& action,
                               std::function<void(NavigationPolicy)> decide) {
  bool workspace = workspaceWeb_ && &webView == workspaceWeb_.get();
  auto d = NavigationRules::decide(action, workspace, port(), previewPort());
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
  auto handler = [this, main = &main_, alive = std::weak_ptr<PageHooks>(hooks_)] {
    main->post([this, alive] {
      if (alive.lock()) toggle();
    });
  };
  auto r = keys.registerHotKey(49, 768, kSignature, 1, handler);
  shortcutStatus_ = r.status;
  if (r.status == 0) hotKey_ = r.id;
  if (shortcutStatus_ != 0) {
    r = keys.registerHotKey(11, 2304, kSignature, 1, handler);
    shortcutStatus_ = r.status;
    if (r.status == 0) hotKey_ = r.id;
    shortcutText_ = r.status == 0 ? "\u2318 \u2325 B" : "Open from menu bar";
  }
  atomicWrite(dataRoot_ / "shortcut-status.txt", std::to_string(shortcutStatus_));
}

// ---- Local requests ----

std::optional<TaskHandle> AppDelegate::localRequestDetailed(const std::string& path, std::optional<Json> body,
                                                            double timeout, DetailedCompletion completion) {
  static constexpr std::string_view prefixes[] = {"/api/agent", "/api/integrations", "/api/referral", "/api/remote"};
  bool allowed = false;
  for (auto p : prefixes) allowed = allowed || path.rfind(p, 0) == 0;
  std::string url = "http://127.0.0.1:" + std::to_string(port()) + path;
  if (!allowed || path.find("..") != std::string::npos || !parseURL(url)) {
    completion(std::nullopt, kInvalidService, std::nullopt);
    return std::nullopt;
  }
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.followRedirects = false;
  request.headers.emplace_back("X-QV-Token", token());
  if (path.rfind("/api/remote", 0) == 0) request.headers.emplace_back("X-QV-Remote-Token", remoteToken());
  if (body) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = PageCalls::encode(*body).value_or("");
  }
  return services_.http->send(std::move(request), main_, [completion = std::move(completion)](HttpResponse r) {
    std::optional<Json> reply;
    if (auto parsed = parseJson(r.body); parsed && parsed->is_object()) reply = std::move(*parsed);
    bool transportFailed = !r.error.empty();
    if (!transportFailed && r.status == 200) {
      completion(std::move(reply), std::nullopt, std::nullopt);
      return;
    }
    std::optional<std::string> message = reply ? jsonString(*reply, "error") : std::nullopt;
    if (!message && transportFailed) message = r.error;
    if (!message) message = kNoResult;
    std::optional<std::string> code;
    if (transportFailed) code = "unreachable";
    else if (reply) code = jsonString(*reply, "error_code");
    completion(std::nullopt, message, code);
  });
}

std::optional<TaskHandle> AppDelegate::localRequest(const std::string& path, std::optional<Json> body,
                                                    double timeout, Completion completion) {
  return localRequestDetailed(path, std::move(body), timeout,
                              [completion = std::move(completion)](std::optional<Json> reply,
                                                                   std::optional<std::string> error,
                                                                   std::optional<std::string>) {
                                completion(std::move(reply), std::move(error));
                              });
}

std::optional<TaskHandle> AppDelegate::agentRequest(const std::string& path, std::optional<Json> body,
                                                    Completion completion) {
  if (path.rfind("/api/agent", 0) != 0) {
    completion(std::nullopt, kInvalidAgentService);
    return std::nullopt;
  }
  return localRequest(path, std::move(body), 15, std::move(completion));
}

}  // namespace qv
