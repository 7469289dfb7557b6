/*
 * Runs the companion from a repeating tick: each one samples keyboard and mouse, hands the sample
 * to the detector unless shortcuts are paused, and turns talk events into an open panel, a growing
 * stroke and hold actions for the owner. The windows are built on the first show and kept by hide,
 * page included. The flags visible_, collapsed_ and onboarding_ decide the panel's shape, and
 * position applies them to the surface. Payloads for the page pass through forward, which keeps
 * the merged state so that it can be replayed once the page reports tovikReady. Page messages go
 * the other way, through an address check and an action list, to a local handler or onAction.
 */
#include "native/companion/tovik_controller.h"

#include <algorithm>
#include <limits>

#include "native/base/uri_components.h"
#include "native/notch/notch_geometry.h"
#include "native/notch/notch_surface.h"
#include "native/platform/accessibility.h"
#include "native/platform/application.h"
#include "native/platform/key_events.h"
#include "native/platform/keyboard_state.h"
#include "native/platform/system_events.h"
#include "native/platform/workspace.h"

namespace qv {

namespace TovikGeometry {

// Screen y grows upwards, so the panel starts 18 right of the pointer and 12 below it, and flips
// sides where it would leave the area. With a visible frame of 1440 x 900 at the origin and an 80
// x 48 panel, a pointer at (1400, 40) gives x = 1418, past 1434 with the width, so x = 1302; y =
// -20 is under 6, so y = 56.
Rect companion(Point cursor, Rect visible, Size size) {
  Rect area = visible.insetBy(6, 6);
  double w = std::min(size.width, std::max(1.0, area.width()));
  double h = std::min(size.height, std::max(1.0, area.height()));
  double x = cursor.x + 18;
  double y = cursor.y - h - 12;
  if (area.maxX() < x + w) x = cursor.x - w - 18;
  if (y < area.minY()) y = cursor.y + 16;
  // The flip alone is not enough: the pointer may be outside the visible frame, for instance over
  // the menu bar. The clamp pulls the panel back in, and w and h were cut to the area first so
  // that it can fit.
  x = std::min(std::max(x, area.minX()), area.maxX() - w);
  y = std::min(std::max(y, area.minY()), area.maxY() - h);
  return Rect(x, y, w, h);
}

// Onboarding wins over collapsed, so a collapsed panel still shows the large shape during
// onboarding. Only the closed shape uses the wing; the two open ones add their content height to
// the notch band.
NotchSilhouette silhouette(const NotchMetrics& metrics, bool collapsed, bool onboarding, double wing) {
  if (onboarding) return NotchGeometry::flush(metrics, Size{460, metrics.band + 550});
  if (collapsed) return NotchGeometry::closed(metrics, wing);
  return NotchGeometry::flush(metrics, Size{380, metrics.band + 270});
}

}  // namespace TovikGeometry

namespace {

constexpr const char* kHandlerName = "quorvel";
constexpr const char* kPagePath = "/tovik.html";

// The statuses in which no talk turn is under way; forward uses them to decide when a finished
// stroke may disappear.
bool isRestingStatus(const std::string& status) {
  return status == "ready" || status == "idle" || status == "ended" || status == "error" || status == "setup";
}

// Our own page's address: http, 127.0.0.1, the backend's explicit port, the companion path.
bool isCompanionPageAddress(const std::string& url, int port) {
  auto parts = UriComponents::parse(url);
  if (!parts || parts->scheme != "http" || parts->host != "127.0.0.1") return false;
  return parts->portNumber() == port && parts->path == kPagePath;
}

}  // namespace

TovikController::TovikController(int port, Services services, std::shared_ptr<TovikColorStorage> colorStorage,
                                 std::shared_ptr<ShortcutStorage> shortcutStorage)
    : port(port),
      services_(services),
      menuProbe_(NotchMenuBarProbe::Services{
          services.screens, services.windowList, services.accessibility, services.clock, services.workspace,
          services.application ? static_cast<int32_t>(services.application->processId()) : 0}),
      strokeOverlay_(services.windows, services.screens),
      bubble_(TovikBubble::Services{services.windows, services.main, services.screens, services.systemEvents}),
      shortcutPreference_(std::move(shortcutStorage)),
      detector_(shortcutPreference_.load()),
      latestState_(Json::object()),
      colorPreference_(std::move(colorStorage)),
      geometry_(Json::object()) {
  // Filled in the body, not in the initialiser list: colorID() reads colorPreference_, which is
  // declared after latestState_ and so is not yet constructed when latestState_ is.
  latestState_ = Json{{"type", "state"}, {"colorID", colorID()}};
  latestState_.update(talkState());
}

// Does not call hide, so no callback fires from here. The monitor and observer ids are empty after
// shutdown, which keeps them from being removed twice.
TovikController::~TovikController() {
  removeGlobalEscapeMonitor();
  if (escapeMonitor_ && services_.keyEvents) services_.keyEvents->removeMonitor(*escapeMonitor_);
  if (screenObserver_ && services_.systemEvents) services_.systemEvents->removeObserver(*screenObserver_);
}

// ---- Monitoring ----

void TovikController::startMonitoring() {
  // shutdown leaves started_ set, so monitoring starts at most once in the controller's life.
  if (started_) return;
  started_ = true;
  // The detector gets the present keyboard state before the first tick, as its starting point.
  detector_.beginMonitoring(shortcutSample());
  clock_ = services_.main.repeat(tickInterval,
                                 anchor_.bind([this] { services_.main.post(anchor_.bind([this] { tick(); })); }));
  if (services_.keyEvents)
    escapeMonitor_ = services_.keyEvents->addLocalKeyDownMonitor([this](const KeyDownEvent& event) {
      // Returning true consumes the key press. With the panel hidden, Escape passes on to whatever
      // else wants it. This callback holds a plain this, so the monitor has to be removed before
      // the controller goes, as shutdown and the destructor do.
      if (event.keyCode != escapeKeyCode || !visible_) return false;
      endFromEscape();
      return true;
    });
  if (services_.systemEvents)
    screenObserver_ = services_.systemEvents->addObserver(SystemEvent::screenParametersChanged, anchor_.bind([this] {
      // Posted, so the layout runs after the notification has been delivered; the new screen may
      // need another shape, hence both windows are placed again.
      services_.main.post(anchor_.bind([this] {
        position(false);
        moveCompanion();
      }));
    }));
}

void TovikController::shutdown() {
  // Comes first because hide still uses the page, the surface and the callbacks.
  hide(true);
  clock_.cancel();
  if (escapeMonitor_ && services_.keyEvents) services_.keyEvents->removeMonitor(*escapeMonitor_);
  escapeMonitor_.reset();
  if (screenObserver_ && services_.systemEvents) services_.systemEvents->removeObserver(*screenObserver_);
  screenObserver_.reset();
  if (web_) web_->userContentController().removeScriptMessageHandler(kHandlerName);
}

void TovikController::tick() {
  ShortcutSample sample = shortcutSample();
  if (visible_ && services_.keyboard) {
    if (auto payload = modifierUpdates_.update(TovikModifiers::fromFlags(services_.keyboard->modifierFlags())))
      forward(*payload);
  }
  if (!shortcutsPaused_) dispatch(detector_.consume(sample));
  // visible_ is read afresh here and below: a talk hold that began in the dispatch above may just
  // have opened the panel, and its first stroke point is then taken in this same tick.
  if (visible_ && detector_.holding(ShortcutSlot::talk)) {
    stroke_.add(pointer());
    strokeOverlay_.show(stroke_, color());
  }
  if (visible_) {
    if (cursorView_) {
      cursorView_->setReduceMotion(reduceMotion());
      cursorView_->setPhase(sample.now);
    }
    moveCompanion();
  }
}

// Without a keyboard service the sample carries just the time, with no keys or modifiers.
// Otherwise only the key codes the detector's configuration uses are polled.
ShortcutSample TovikController::shortcutSample() {
  ShortcutSample sample;
  sample.now = services_.clock.uptime();
  KeyboardState* keyboard = services_.keyboard;
  if (!keyboard) return sample;
  double idle =
      std::min({keyboard->secondsSinceLastKeyDown(), keyboard->secondsSinceLastMouseDown(PointerButtonKind::left),
                keyboard->secondsSinceLastMouseDown(PointerButtonKind::right),
                keyboard->secondsSinceLastMouseDown(PointerButtonKind::other)});
  sample.modifiers = ShortcutModifiers::fromFlags(keyboard->modifierFlags());
  for (uint16_t code : detector_.keyCodes())
    if (keyboard->isKeyDown(code)) sample.keys.insert(code);
  // The counters say how long ago, the detector wants a moment on the uptime clock. At uptime
  // 100.0, with the last key 2.5 s ago and the last click 0.4 s ago, idle is 0.4 and lastInput
  // 99.6.
  sample.lastInput = sample.now - idle;
  return sample;
}

void TovikController::dispatch(const std::vector<ShortcutEvent>& events) {
  for (const ShortcutEvent& event : events) handleShortcut(event);
}

// Talk began and ended are handled here and end there; the other events go to onShortcut.
void TovikController::handleShortcut(const ShortcutEvent& event) {
  if (event.slot == ShortcutSlot::talk && event.kind == ShortcutEvent::Kind::began) {
    // With our own application in front there is no foreign process, so an open panel keeps its
    // former target and display. For a hidden panel show() chooses both again.
    if (auto pid = foreignFrontmostPID()) {
      targetPID_ = *pid;
      auto screen = screenUnderCursor();
      displayID_ = screen ? screen->displayID : std::nullopt;
    }
    stroke_.reset();
    strokeOverlay_.hide();
    bubble_.begin(pointer());
    if (!visible_) {
      show(TovikActivationSource::hotkey);
    } else if (collapsed_ || hover_.peeking) {
      // A panel that merely peeks open is expanded too, since expand(false) pins it and so stops
      // the hover gate from closing it during the hold.
      expand(false);
    }
    // Sent after show, so the owner gets tovikReady from the opening before it hears of the hold.
    action("tovikHoldStart");
    return;
  }
  if (event.slot == ShortcutSlot::talk && event.kind == ShortcutEvent::Kind::ended) {
    action("tovikHoldEnd");  // the stroke stays for `mark`
    return;
  }
  if (onShortcut) onShortcut(event);
}

// The detector's own answer is as old as the last tick. Matching a fresh sample as well notices
// keys released since then.
bool TovikController::isHolding() {
  return detector_.holding(ShortcutSlot::talk) && detector_.matches(ShortcutSlot::talk, shortcutSample());
}

std::vector<Point> TovikController::mark() const {
  // The stroke is collected with y growing upwards, so turning it over needs the top edge of the
  // first screen in the list. With no screens the height stays 0.
  double primaryHeight = 0;
  if (services_.screens) {
    auto screens = services_.screens->screens();
    if (!screens.empty()) primaryHeight = screens.front().frame.maxY();
  }
  return stroke_.topLeft(primaryHeight);
}

std::vector<uint32_t> TovikController::excludedWindowIDs() const {
  std::vector<uint32_t> ids;
  // A panel without a positive window number has no usable id, and the cast would turn -1 into
  // 4294967295.
  for (Panel* panel : {notchPanel(), companion_.get()})
    if (panel && panel->windowNumber() > 0) ids.push_back(static_cast<uint32_t>(panel->windowNumber()));
  for (uint32_t id : strokeOverlay_.windowIDs()) ids.push_back(id);
  if (auto id = bubble_.windowID()) ids.push_back(*id);
  return ids;
}

Panel* TovikController::notchPanel() const { return surface_ ? &surface_->panel() : nullptr; }

Json TovikController::talkState() const {
  ShortcutTrigger talk = shortcuts()[ShortcutSlot::talk];
  auto known = TovikShortcut::fromTalk(talk);
  return Json{{"shortcut", known ? std::string(known->rawValue()) : std::string("custom")},
              {"talkKeys", talk.payload()}};
}

// ---- Shortcut settings ----

void TovikController::applyShortcuts(const ShortcutConfiguration& configuration) {
  // The detector may answer a new configuration with events of its own; they take the same way as
  // those from a tick. The page then gets the new talk keys.
  dispatch(detector_.reconfigure(configuration, shortcutSample()));
  Json state{{"type", "state"}};
  state.update(talkState());
  forward(state);
}

std::optional<ShortcutProblem> TovikController::saveShortcut(const ShortcutTrigger& trigger, ShortcutSlot slot) {
  // When saving reports a problem, the detector keeps its present configuration. On success the
  // preference is loaded again, so the detector runs on what was stored.
  if (auto problem = shortcutPreference_.save(trigger, slot)) return problem;
  applyShortcuts(shortcutPreference_.load());
  return std::nullopt;
}

void TovikController::resetShortcuts() {
  shortcutPreference_.reset();
  applyShortcuts(shortcutPreference_.load());
}

void TovikController::pauseShortcuts(bool paused) {
  if (paused == shortcutsPaused_) return;
  shortcutsPaused_ = paused;
  // Reconfiguring with the same shortcuts gives the detector a fresh sample at both ends of the
  // pause, as tick does not feed it in between. Events returned here are dispatched even while
  // paused.
  dispatch(detector_.reconfigure(detector_.configuration(), shortcutSample()));
}

// ---- Colour and onboarding ----

void TovikController::setColor(const std::string& id) {
  // A refused colour changes nothing, and the page is not told.
  if (!colorPreference_.select(id)) return;
  std::string chosen = colorID();
  if (cursorView_) cursorView_->setColorID(chosen);
  forward(Json{{"type", "state"}, {"colorID", chosen}});
}

void TovikController::setOnboarding(bool on) {
  onboarding_ = on;
  forward(Json{{"type", "state"}, {"onboarding", on}});
  if (visible_) position(true);
}

// The owner hears tovikClose first and may hide the panel itself, so visible_ is tested after the
// call to avoid hiding twice.
void TovikController::endFromEscape() {
  action("tovikClose");
  if (visible_) hide(true);
}

void TovikController::replayModifiers() {
  if (!visible_) {
    forward(modifierUpdates_.reset());
    return;
  }
  uint64_t flags = services_.keyboard ? services_.keyboard->modifierFlags() : 0;
  if (auto payload = modifierUpdates_.update(TovikModifiers::fromFlags(flags), true)) forward(*payload);
}

void TovikController::moveCompanion() {
  if (!visible_ || !companion_) return;
  // Follows the screen the pointer is on, which can differ from displayID_, the notch panel's
  // screen. The main screen stands in when the pointer is on none.
  auto screen = screenUnderCursor();
  if (!screen && services_.screens) screen = services_.screens->mainScreen();
  if (!screen) return;
  companion_->setFrame(TovikGeometry::companion(pointer(), screen->visibleFrame, companionSize), true);
}

// ---- Presentation ----

void TovikController::show(TovikActivationSource source) {
  if (!visible_) {
    // Read before onActivation and makeKey, either of which could change the application in front.
    // Zero means there was no other application to target. A show() on an open panel keeps the
    // earlier target.
    targetPID_ = foreignFrontmostPID().value_or(0);
    auto screen = screenUnderCursor();
    if (!screen && services_.screens) screen = services_.screens->mainScreen();
    displayID_ = screen ? screen->displayID : std::nullopt;
  }
  if (onActivation) onActivation(source);
  if (!surface_) createWindows();
  bool was = visible_;
  visible_ = true;
  collapsed_ = false;
  ++hideToken_;
  // The page was never ready and nothing is loading, so earlier tries have run out or were
  // cancelled by hide. Opening the panel allows a new round of attempts.
  if (!renderedReady_ && web_ && !web_->isLoading()) {
    loadAttempts_ = 0;
    loadUI();
  }
  if (surface_) {
    // Puts a newly opened panel into its closed shape without animation, so that position(true)
    // below has something to grow from.
    if (!was || !surface_->isVisible()) {
      if (auto resting = restingShape(std::nullopt)) surface_->update(resting->first, resting->second, false);
    }
    surface_->show();
  }
  position(true);
  moveCompanion();
  if (companion_) companion_->orderFrontRegardless();
  if (surface_) surface_->makeKey();
  if (!was && onVisibilityChange) onVisibilityChange(true);
  // The local monitor covers key presses sent to our own application, this one those sent to
  // others, which macOS reports only to a process with accessibility permission. The permission is
  // asked about on each show, so one granted later counts from the next.
  if (services_.keyEvents && services_.accessibility && services_.accessibility->isTrusted() && !globalEscapeMonitor_) {
    globalEscapeMonitor_ = services_.keyEvents->addGlobalKeyDownMonitor(anchor_.bind([this](const KeyDownEvent& event) {
      if (event.keyCode != escapeKeyCode) return;
      // Posted because endFromEscape leads to hide, which removes this very monitor; otherwise
      // that would happen inside the monitor's own callback.
      services_.main.post(anchor_.bind([this] { endFromEscape(); }));
    }));
  }
  action("tovikReady");
  replayModifiers();
}

// May be called on a hidden panel: the clean-up runs again, but onVisibilityChange fires just on a
// real change. Without animation, or without a screen to shape for, the surface goes at once.
void TovikController::hide(bool animated) {
  forward(modifierUpdates_.reset());
  bool was = visible_;
  visible_ = false;
  ++hideToken_;
  // A talk key still down must be let go before it can start a new hold; otherwise the next tick
  // could take it up again.
  cancelHold();
  loadRetry_.cancel();
  if (companion_) companion_->orderOut();
  clearStroke();
  bubble_.dismiss();
  std::optional<std::pair<NotchSilhouette, NotchMetrics>> resting;
  if (animated && was && surface_ && surface_->isVisible()) resting = restingShape(NotchGeometry::wing);
  if (resting) {
    surface_->releaseKey();
    surface_->update(resting->first, resting->second, true);
    int token = hideToken_;
    services_.main.postAfter(hideDelay, anchor_.bind([this, token] {
      // The token ties this timer to its own hide. If hide makes it 5, a quick show 6 and a second
      // hide 7, the first timer finds 7 and leaves the surface to the second, whose closing
      // animation is still running.
      if (!visible_ && hideToken_ == token && surface_) surface_->hide();
    }));
  } else if (surface_) {
    surface_->hide();
  }
  removeGlobalEscapeMonitor();
  if (was && onVisibilityChange) onVisibilityChange(false);
}

// A hidden panel is opened in full, whatever passive says. The passive form serves the hover peek:
// it opens the shape but neither pins it nor takes the keyboard from the application in use.
void TovikController::expand(bool passive) {
  if (!visible_) {
    show(TovikActivationSource::manual);
    return;
  }
  collapsed_ = false;
  position(true);
  if (!passive) {
    hover_.pin();
    if (surface_) surface_->makeKey();
  }
}

void TovikController::collapse() {
  if (!visible_) return;
  collapsed_ = true;
  position(true);
  if (surface_) surface_->releaseKey();
}

double TovikController::hoverTick(Point pointer, double now) {
  if (!visible_ || onboarding_ || !surface_ || !surface_->silhouette()) return 0;
  // A panel that became key while peeking is in use, so it is pinned and no longer closes when the
  // pointer leaves.
  if (surface_->isKey() && hover_.peeking) hover_.pin();
  bool over = collapsed_ && surface_->silhouette()->hoverRect().contains(pointer);
  bool inside = surface_->contains(pointer);
  if (auto change = hover_.tick(over, inside, collapsed_, now)) {
    if (*change == NotchHoverGate::Change::open)
      expand(true);
    else
      collapse();
  }
  return hover_.progress(now);
}

void TovikController::trackPointer(Point pointer) {
  if (surface_) surface_->trackPointer(pointer);
}

// An open shape ignores the wing, so only a collapsed panel needs the menu bar measured again.
void TovikController::refreshRestingWing() {
  if (visible_ && collapsed_) position(true);
}

// Turns the current flags into a shape, so callers change the flag first and call this afterwards.
// It has no effect while hidden.
void TovikController::position(bool animated) {
  if (!visible_ || !surface_) return;
  auto screen = activeScreen();
  if (!screen) return;
  NotchMetrics metrics(*screen);
  double wing = menuProbe_.wing(metrics, TovikGeometry::collapsedWing);
  surface_->update(TovikGeometry::silhouette(metrics, collapsed_, onboarding_, wing), metrics, animated);
}

// The closed shape whatever collapsed_ and onboarding_ say, used as the start of opening and the
// end of closing. No value means the collapsed wing of 72.
std::optional<std::pair<NotchSilhouette, NotchMetrics>> TovikController::restingShape(std::optional<double> wing) {
  auto screen = activeScreen();
  if (!screen) return std::nullopt;
  NotchMetrics metrics(*screen);
  double w = menuProbe_.wing(metrics, wing.value_or(TovikGeometry::collapsedWing));
  return std::make_pair(NotchGeometry::closed(metrics, w), metrics);
}

std::optional<ScreenInfo> TovikController::screenUnderCursor() const {
  if (!services_.screens) return std::nullopt;
  return services_.screens->screenContaining(pointer());
}

std::optional<ScreenInfo> TovikController::activeScreen() {
  if (!services_.screens) return std::nullopt;
  std::optional<ScreenInfo> screen;
  if (displayID_) screen = services_.screens->screenWithID(*displayID_);
  if (!screen) screen = services_.screens->mainScreen();
  // The screen found is written back: if the chosen display is unplugged, the panel moves to the
  // main screen and stays with it even when the display returns.
  displayID_ = screen ? screen->displayID : std::nullopt;
  return screen;
}

void TovikController::createWindows() {
  WebViewConfiguration configuration;
  // The handler goes into the configuration before the web view is made from it. weak_from_this
  // needs a shared owner and is still empty in the constructor, so this cannot be done there.
  configuration.userContentController->addScriptMessageHandler(weak_from_this(), kHandlerName);
  if (services_.webViews) web_ = services_.webViews->makeWebView(configuration);
  if (web_) {
    web_->setDrawsBackground(false);
    web_->setNavigationDelegate(weak_from_this());
    surface_ =
        std::make_shared<NotchSurface>(web_, NotchSurface::Services{services_.windows, services_.main, services_.clock,
                                                                    services_.screens, services_.systemEvents});
    surface_->onLayout = anchor_.bind([this](const NotchSilhouette& silhouette, const NotchMetrics& metrics) {
      deliverGeometry(silhouette, metrics);
    });
  }
  companion_ = services_.windows.makePanel(Rect(Point{}, companionSize), PanelStyle{true, true, false});
  // Main-menu level + 4, one above the composer's panel.
  companion_->setLevel(24 + 4);
  companion_->setOpaque(false);
  companion_->setClearBackground(true);
  companion_->setHasShadow(false);
  companion_->setHidesOnDeactivate(false);
  // The panel sits beside the pointer, so clicks have to pass through to the window beneath.
  companion_->setIgnoresMouseEvents(true);
  companion_->setMovable(false);
  companion_->setCollectionBehavior(CollectionBehavior{true, false, false, true});
  cursorView_ = std::make_shared<TovikCursorView>(Rect(Point{}, companionSize));
  bubble_.onStop = anchor_.bind([this] { action("tovikInterrupt"); });
  cursorView_->setColorID(colorID());
  companion_->setContentView(cursorView_);
  loadUI();
}

std::string TovikController::pageAddress() const { return "http://127.0.0.1:" + std::to_string(port) + kPagePath; }

void TovikController::loadUI() {
  ++loadAttempts_;
  if (web_) web_->load(pageAddress());
}

void TovikController::deliverGeometry(const NotchSilhouette& silhouette, const NotchMetrics& metrics) {
  Json payload = NotchGeometry::payload(silhouette, metrics);
  payload["type"] = "geometry";
  payload["collapsed"] = collapsed_;
  payload["reduceMotion"] = reduceMotion();
  // Kept because forward drops the payload while the page is not ready; tovikReady sends it again.
  geometry_ = payload;
  forward(payload);
}

void TovikController::clearStroke() {
  stroke_.reset();
  strokeOverlay_.hide();
}

Point TovikController::pointer() const { return services_.screens ? services_.screens->pointerLocation() : Point{}; }

bool TovikController::reduceMotion() const { return services_.systemEvents && services_.systemEvents->reduceMotion(); }

std::optional<int32_t> TovikController::foreignFrontmostPID() const {
  if (!services_.workspace) return std::nullopt;
  auto front = services_.workspace->frontmostApplication();
  if (!front) return std::nullopt;
  if (services_.application && front->pid == services_.application->processId()) return std::nullopt;
  return static_cast<int32_t>(front->pid);
}

void TovikController::removeGlobalEscapeMonitor() {
  if (globalEscapeMonitor_ && services_.keyEvents) services_.keyEvents->removeMonitor(*globalEscapeMonitor_);
  globalEscapeMonitor_.reset();
}

// Reports a native action to the owner, not to the page, and without the pageActions check that
// page messages undergo.
void TovikController::action(const char* name) {
  if (onAction) onAction(Json{{"action", name}});
}

// ---- Page bridge ----

const std::vector<std::string>& TovikController::pageActions() {
  // Names are matched exactly. tovikHoldStart and tovikHoldEnd are absent, so the page cannot
  // start or end a hold.
  static const std::vector<std::string> actions = {
      "tovikOnboardingBack", "tovikOnboardingContinue", "tovikReady",  "tovikStart",  "tovikStop",     "tovikMute",
      "tovikInterrupt",      "tovikCollapse",           "tovikExpand", "tovikClose",  "tovikSettings", "tovikScreen",
      "tovikScreenDecision", "tovikPermission",         "tovikText",   "tovikSource", "tovikSetColor"};
  return actions;
}

void TovikController::forward(const Json& payload, bool /*replayState*/) {
  if (!payload.is_object()) return;
  std::optional<std::string> type = jsonString(payload, "type");
  if (type == "state") {
    // Merged key by key, before any check of visibility or readiness: a payload with just colorID
    // leaves the stored status and talk keys in place, and the page gets the sum when it is ready.
    latestState_.update(payload);
    if (auto status = jsonString(payload, "status")) {
      if (cursorView_) cursorView_->setStatus(*status);
      bubble_.status(*status, color());
      // A resting status can arrive while the next hold is already drawing; that new stroke must
      // stay.
      if (isRestingStatus(*status) && !detector_.holding(ShortcutSlot::talk)) clearStroke();
    }
  }
  if (visible_ && type == "transcript") bubble_.transcript(payload, color());
  if (visible_ && type == "analysis-result") {
    if (auto answer = jsonString(payload, "answer"))
      bubble_.transcript(Json{{"role", "assistant"}, {"text", *answer}}, color());
  }
  if (!renderedReady_ || !web_) return;
  std::string text, wrapped;
  try {
    text = payload.dump(-1, ' ', false, Json::error_handler_t::strict);
    // Encoded twice so that quotes and backslashes in the payload cannot end the script's string.
    // The object becomes JSON text, the text becomes the one string in an array, and [0] takes it
    // out, so the page receives a string to parse. The ?. makes the call do nothing if the page
    // has not defined the function.
    wrapped = Json::array({text}).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return;  // not valid UTF-8: nothing is sent
  }
  web_->evaluateJavaScript("window.nativeTovik?.((" + wrapped + ")[0])");
}

// The origin gives host and port but no path, so the frame's request address is checked as well; a
// subframe is refused even at the right address.
bool TovikController::fromCompanionPage(const FrameInfo& frame) const {
  if (!frame.isMainFrame) return false;
  if (frame.securityOrigin.host != "127.0.0.1" || frame.securityOrigin.port != port) return false;
  return frame.requestURL && isCompanionPageAddress(*frame.requestURL, port);
}

void TovikController::didReceiveScriptMessage(const ScriptMessage& message) {
  if (message.name != kHandlerName || !fromCompanionPage(message.frameInfo)) return;
  const Json& body = message.body;
  if (!body.is_object()) return;
  auto name = jsonString(body, "action");
  if (!name) return;
  const auto& accepted = pageActions();
  if (std::find(accepted.begin(), accepted.end(), *name) == accepted.end()) return;
  Json copy = body;  // the handlers below may replace the message's owner
  if (*name == "tovikReady") {
    // Set before the replay, because forward sends nothing to the page until then. This action
    // goes on to onAction too, unlike the three below, which end here.
    renderedReady_ = true;
    forward(geometry_);
    forward(latestState_, true);
    replayModifiers();
  } else if (*name == "tovikCollapse") {
    collapse();
    // The pointer may still rest on the notch after the click, and hovering would open the panel
    // again.
    hover_.suppress();
    return;
  } else if (*name == "tovikExpand") {
    expand(false);
    return;
  } else if (*name == "tovikSetColor") {
    if (auto id = jsonString(copy, "colorID")) setColor(*id);
    return;
  }
  if (onAction) onAction(copy);
}

void TovikController::decidePolicy(WebView& /*webView*/, const NavigationAction& action,
                                   std::function<void(NavigationPolicy)> decide) {
  // A navigation without a target frame, such as one for a new window, is cancelled, as are those
  // for subframes and for other addresses.
  bool allow =
      action.url && isCompanionPageAddress(*action.url, port) && action.targetFrame && action.targetFrame->isMainFrame;
  decide(allow ? NavigationPolicy::allow : NavigationPolicy::cancel);
}

void TovikController::didFinishNavigation(WebView& /*webView*/) { position(false); }

void TovikController::didFailProvisionalNavigation(WebView& /*webView*/, const std::string& /*error*/) {
  // The delay grows with the attempts: loads 1, 2 and 3 are retried after 1, 2 and 3 seconds, and
  // a failure of the fourth ends the round until show() resets the count.
  if (!visible_ || renderedReady_ || loadAttempts_ >= 4) return;
  loadRetry_ = services_.main.postAfter(loadAttempts_, anchor_.bind([this] {
    if (visible_ && !renderedReady_) loadUI();
  }));
}

}  // namespace qv
