/*
 * Runs the workspace and onboarding panels at the notch and feeds their pages with state, agents,
 * toasts and shortcuts. attach must come first: it stores the host and registers the lifecycle
 * steps, operations and page actions through which the other methods are reached. From launch on,
 * a repeating tick turns the pointer's position into presentation changes, and a repeating poll of
 * the local service brings agents, unread counts and new toasts. workspaceCoordinator_ holds the
 * current presentation, which positioning, toasts and suggestions read before they act. Messages
 * to the workspace page count only once workspaceReady_ is set.
 */
#include "native/workspace/workspace_controller.h"

#include <algorithm>
#include <set>

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/stored_file.h"
#include "native/base/text.h"
#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"
#include "native/bridge/page_calls.h"
#include "native/links/integration_suggestion_policy.h"
#include "native/links/native_mail.h"
#include "native/links/native_toast.h"
#include "native/notch/native_workspace_geometry.h"
#include "native/notch/native_workspace_url.h"
#include "native/notch/notch_geometry.h"
#include "native/platform/accessibility.h"
#include "native/platform/application.h"
#include "native/platform/keyboard_state.h"
#include "native/platform/network_path.h"
#include "native/platform/pasteboard.h"
#include "native/platform/screens.h"
#include "native/platform/system_events.h"
#include "native/platform/workspace.h"

namespace qv {

namespace {

using Presentation = NativeWorkspacePresentation;

constexpr const char* kSizeFile = "workspace-size.json";
constexpr const char* kSuggestionsFile = "integration-suggestions.json";
constexpr double kOnboardingWidth = 460;
// The depth below the notch band. positionOnboarding adds the band of the screen, so a band of 32
// gives a panel 582 high.
constexpr double kOnboardingDepth = 550;
const Color kDefaultRingColor{176 / 255.0, 153 / 255.0, 1, 1};  // the companion's default purple

// Reads the bar page's account profile: names cut to the page's own limits, an avatar only as
// a bounded JPEG, PNG or WebP data URL, and whether onboarding is complete.
constexpr const char* kProfileScript = R"JS((() => {
  const p = window.accountProfile;
  if (!p || typeof p !== "object") return "{}";
  const d = p.profile_details || p;
  const a = d.avatar;
  const ok = typeof a === "string" && a.length <= 1000000 && /^data:image\/(jpeg|png|webp);base64,/.test(a);
  return JSON.stringify({
    full_name: String(p.full_name || "").slice(0, 120),
    username: String(d.username || "").slice(0, 30),
    avatar: ok ? a : "",
    onboarding_complete: p.onboarding_complete === true,
  });
})())JS";

// A screen by the tick's edge rule: left and top edges in, right and bottom edges out.
bool holdsPointer(const Rect& frame, Point p) {
  // For two screens that meet at x = 1440, a pointer at exactly 1440 belongs to the right one
  // alone, so no point on a shared edge is claimed twice.
  return p.x >= frame.minX() && p.x < frame.maxX() && p.y > frame.minY() && p.y <= frame.maxY();
}

// Escape on the system's virtual key codes.
constexpr uint16_t kEscapeKeyCode = 53;

}  // namespace

WorkspaceController::WorkspaceController() = default;

WorkspaceController::~WorkspaceController() {
  // If attach never ran, no monitor was started and there is nothing to take down.
  if (!host_) return;
  if (networkMonitorStarted_ && platform().networkPath) platform().networkPath->cancel();
  // The key monitor's callback captures this directly instead of going through anchor_, so it has
  // to be removed before the controller is gone.
  if (shortcutKeyMonitor_ && platform().keyEvents) platform().keyEvents->removeMonitor(*shortcutKeyMonitor_);
}

// The coordinator and the hover gates take their times from this shifted clock. Toast ages,
// pending opens and the token refresh use host_->clock().now() as it is, so times from the two
// must not be mixed.
double WorkspaceController::referenceNow() const { return host_->clock().now() - referenceDateOffset; }

bool WorkspaceController::reduceMotion() const {
  return platform().systemEvents && platform().systemEvents->reduceMotion();
}

NotchSurface::Services WorkspaceController::surfaceServices() const {
  return NotchSurface::Services{*platform().windows, host_->mainQueue(), host_->clock(), platform().screens,
                                platform().systemEvents};
}

// Without a bar page the script is dropped, not kept for later.
void WorkspaceController::runBarScript(const std::string& script) {
  if (WebView* bar = host_->barWebView()) bar->evaluateJavaScript(script);
}

// ---- Attaching ----

void WorkspaceController::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) {
  // Kept as a plain pointer and read by the callbacks registered below, so the host must outlive
  // them.
  host_ = &host;
  const Platform& p = platform();
  notchMenuProbe_ = std::make_unique<NotchMenuBarProbe>(
      NotchMenuBarProbe::Services{p.screens, p.windowList, p.accessibility, host.clock(), p.workspace,
                                  p.application ? static_cast<int32_t>(p.application->processId()) : 0});
  notchRing_ = std::make_unique<NotchDwellRing>(*p.windows);

  lifecycle.add(AppPhase::launchAfterHotKey, LaunchAfterHotKeyOrder::startWorkspaceMonitoring,
                "startWorkspaceMonitoring", anchor_.bind([this] { startWorkspaceMonitoring(); }));
  lifecycle.add(AppPhase::launchAfterHotKey, LaunchAfterHotKeyOrder::configureSuggestions, "configureSuggestions",
                anchor_.bind([this] { configureSuggestions(); }));
  lifecycle.add(AppPhase::launchAfterObservers, LaunchAfterObserversOrder::workspaceObservers, "workspaceObservers",
                anchor_.bind([this] {
                  SystemEvents* events = platform().systemEvents;
                  if (!events) return;
                  systemObservers_.push_back(
                      events->addObserver(SystemEvent::willSleep, anchor_.bind([this] { workspaceWillSleep(); })));
                  systemObservers_.push_back(
                      events->addObserver(SystemEvent::didWake, anchor_.bind([this] { workspaceDidWake(); })));
                  systemObservers_.push_back(events->addObserver(SystemEvent::didActivateApplication,
                                                                 anchor_.bind([this] { frontmostAppChanged(); })));
                }));
  if (p.application)
    p.application->onOpenURLs(anchor_.bind([this](const std::vector<std::string>& urls) { openURLs(urls); }));
  lifecycle.add(AppPhase::readyAfterBarPage, ReadyAfterBarPageOrder::releaseDeepLinks, "releaseDeepLinks",
                anchor_.bind([this] { releaseDeepLinks(); }));
  lifecycle.add(AppPhase::readyAfterBarPage, ReadyAfterBarPageOrder::startSuggestions, "startSuggestions",
                anchor_.bind([this] { suggestions().start(); }));
  // Quitting is reported as a sleep with app_open false; workspaceWillSleep sends the same action
  // with app_open true.
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::reportSleep, "reportSleep",
                anchor_.bind([this] { postAgentRuntime("sleep", false); }));
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::stopWorkspaceTimers, "stopWorkspaceTimers",
                anchor_.bind([this] { stopWorkspaceTimers(); }));
  // With idle false the panel goes away completely instead of shrinking to its resting shape.
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::hideWorkspace, "hideWorkspace",
                anchor_.bind([this] { hideWorkspace(/*suppressHover=*/false, /*idle=*/false); }));
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::removeWorkspaceListeners, "removeWorkspaceListeners",
                anchor_.bind([this] {
                  if (workspaceSurface_)
                    for (int token : workspaceFocusObservers_) workspaceSurface_->panel().removeKeyObserver(token);
                  workspaceFocusObservers_.clear();
                  if (workspaceWeb_)
                    workspaceWeb_->userContentController().removeScriptMessageHandler(PageMessages::handlerName);
                }));

  host.listenToPermissionReports(anchor_.bind([this](const Json& payload) {
    // A report without permissions keeps the last known ones, whereas one without an error clears
    // the old error.
    if (const Json* permissions = jsonObject(payload, "permissions")) workspacePermissions_ = *permissions;
    workspacePermissionError_ = jsonString(payload, "error").value_or("");
    sendWorkspaceState();
  }));
  // A panel whose own display is unknown or gone falls back to the bar's screen, so a change of
  // the bar's layout can move both panels.
  host.listenToBarLayout(anchor_.bind([this] {
    positionOnboarding();
    positionWorkspace();
  }));
  // tickWorkspace, showWorkspace and others use needs_ without a check, so it has to be filled
  // here, before the lifecycle steps run.
  needs_.emplace(host.operations().need<Needs>("workspace"));
  offerOperations(host.operations());
  fillActions(actions);
}

void WorkspaceController::offerOperations(AppOperations& ops) {
  ops.offer<op::ShowOnboarding>(anchor_.bind([this](const op::ShowOnboarding& a) { showOnboarding(a.resume); }));
  ops.offer<op::HideOnboarding>(anchor_.bind([this](const op::HideOnboarding&) { hideOnboarding(); }));
  ops.offer<op::CollapseOnboarding>(anchor_.bind([this](const op::CollapseOnboarding&) { collapseOnboarding(); }));
  ops.offer<op::SetOnboardingDismissed>(
      anchor_.bind([this](const op::SetOnboardingDismissed& a) { onboardingDismissed_ = a.dismissed; }));
  ops.offer<op::ShowWorkspace>(
      anchor_.bind([this](const op::ShowWorkspace& a) { showWorkspace(a.expanded, a.passive); }));
  ops.offer<op::HideWorkspace>(
      anchor_.bind([this](const op::HideWorkspace& a) { hideWorkspace(a.suppressHover, a.idle); }));
  ops.offer<op::FlushPendingWorkspaceOpen>(
      anchor_.bind([this](const op::FlushPendingWorkspaceOpen&) { flushPendingWorkspaceOpen(); }));
  // Sets the flag and no more. A remembered open waits until FlushPendingWorkspaceOpen is
  // performed or the profile is next read.
  ops.offer<op::SetWorkspaceAvailable>(
      anchor_.bind([this](const op::SetWorkspaceAvailable& a) { workspaceAvailable_ = a.available; }));
  // The page is not told here; it sees the new avatar with the next state message.
  ops.offer<op::SetWorkspaceAvatar>(
      anchor_.bind([this](const op::SetWorkspaceAvatar& a) { workspaceProfile_["avatar"] = a.avatar; }));
  ops.offer<op::ClearWorkspaceProfile>(
      anchor_.bind([this](const op::ClearWorkspaceProfile&) { workspaceProfile_.clear(); }));
  ops.offer<op::SendWorkspaceState>(anchor_.bind([this](const op::SendWorkspaceState&) { sendWorkspaceState(); }));
  ops.offer<op::EvaluateWorkspaceScript>(anchor_.bind([this](const op::EvaluateWorkspaceScript& a) {
    // A script that comes before the page is ready is dropped, not queued.
    if (workspaceReady_ && workspaceWeb_) workspaceWeb_->evaluateJavaScript(a.script);
  }));
  ops.offer<op::OpenWorkspace>(anchor_.bind([this](const op::OpenWorkspace& a) { openWorkspace(a.view, a.section); }));
  ops.offer<op::EnqueueToast>(anchor_.bind([this](const op::EnqueueToast& a) {
    if (a.toast && a.toast->is_object()) enqueueToast(*a.toast, a.duration.value_or(NativeToast::noticeDuration));
  }));
  ops.offer<op::LowerPanelsForModal>(anchor_.bind([this](const op::LowerPanelsForModal&) { lowerPanelsForModal(); }));
  ops.offer<op::RestorePanelsAfterModal>(
      anchor_.bind([this](const op::RestorePanelsAfterModal&) { restorePanelsAfterModal(); }));
  // The operations live in the delegate, which owns this controller.
  ops.offer<op::ToggleWorkspace>([this](const op::ToggleWorkspace&) {
    // The result tells the caller whether the workspace was shown. One that is already open is
    // shown again, not closed.
    if (!workspaceAvailable_) return false;
    showWorkspace();
    return true;
  });
  ops.offer<op::TalkKeys>([this](const op::TalkKeys&) { return talkKeys(); });
  ops.offer<op::RuntimeAwake>([this](const op::RuntimeAwake&) { return runtimeAwake_; });
  ops.offer<op::WorkspaceTargetPID>([this](const op::WorkspaceTargetPID&) { return int64_t{workspaceTargetPID_}; });
  ops.offer<op::WorkspaceAgents>([this](const op::WorkspaceAgents&) {
    Json agents = Json::array();
    for (const auto& agent : workspaceAgents_) agents.push_back(agent);
    return Json{{"agents", agents}, {"selectedAgentID", workspaceSelectedAgentID()}};
  });
  ops.offer<op::RefreshAgentState>(anchor_.bind([this](const op::RefreshAgentState&) { refreshAgentState(); }));
  ops.offer<op::SessionWindowIDs>([this](const op::SessionWindowIDs&) {
    // A panel that does not exist or has no positive window number is left out, so the list may be
    // empty.
    std::vector<int64_t> ids;
    for (Panel* panel : {onboardingPanel(), workspacePanel()})
      if (panel && panel->windowNumber() > 0) ids.push_back(panel->windowNumber());
    return ids;
  });
  ops.offer<op::NavigateOnboarding>(anchor_.bind([this](const op::NavigateOnboarding& a) {
    if (onboardingWeb_)
      onboardingWeb_->evaluateJavaScript(PageCalls::onboardingScript("nativeOnboardingNavigate", a.step));
  }));
}

// ---- Panel presentation ----

std::optional<ScreenInfo> WorkspaceController::barScreen() const {
  Panel* bar = host_->barPanel();
  if (!bar || !platform().screens) return std::nullopt;
  Rect f = bar->frame();
  // The centre of the bar decides. If it lies on no screen, as in a gap between two, the first
  // screen that the bar's frame touches is taken.
  if (auto s = platform().screens->screenContaining(Point{f.midX(), f.midY()})) return s;
  for (const auto& screen : platform().screens->screens())
    if (screen.frame.intersects(f)) return screen;
  return std::nullopt;
}

// Tries the wanted display, then the bar's screen, then the main screen, so a display that has
// been unplugged still leads to a usable place.
std::optional<ScreenInfo> WorkspaceController::screenForDisplay(std::optional<DisplayID> id) const {
  Screens* screens = platform().screens;
  if (!screens) return std::nullopt;
  if (id)
    if (auto s = screens->screenWithID(*id)) return s;
  if (auto s = barScreen()) return s;
  return screens->mainScreen();
}

// An active opening (passive false) hides onboarding, ends a visible companion session and folds
// the bar. A passive one, used by the tick and by toasts, leaves those alone and gives up while
// the companion is visible or the runtime is asleep. A presentation that is passed in takes
// precedence over expanded.
void WorkspaceController::showWorkspace(bool expanded, bool passive, std::optional<Presentation> presentation) {
  if (!passive) {
    // The app in front is noted before the panel takes the keyboard. This app's own process is
    // skipped, so the target stays the last other app the user was in.
    if (auto front = platform().workspace->frontmostApplication();
        front && platform().application && front->pid != platform().application->processId())
      workspaceTargetPID_ = front->pid;
    hideOnboarding();
    if (companionVisible()) {
      needs_->perform(op::StopTovikSession{.cancelHold = true});
      tovik_->hide(true);
    }
    runBarScript("window.expand?.(false)");
    host_->positionBar(false);
  } else if (companionVisible() || !runtimeAwake_) {
    return;
  }
  Presentation p = presentation.value_or(expanded ? Presentation::expanded : Presentation::compact);
  // The coordinator changes before the surface does, because positionWorkspace and the geometry
  // message read the presentation from it.
  workspaceCoordinator_.present(p);
  workspaceExpanded_ = p == Presentation::expanded;
  workspaceVisible_ = true;

  std::optional<ScreenInfo> screen;
  if (platform().screens) screen = platform().screens->screenContaining(platform().screens->pointerLocation());
  if (!screen) screen = barScreen();
  if (!screen && platform().screens) screen = platform().screens->mainScreen();
  // The display is chosen only while the panel is off the screen. Otherwise showing an open
  // workspace again would make it jump to wherever the pointer is.
  if (!workspaceSurface_ || !workspaceSurface_->isVisible())
    workspaceDisplayID_ = screen ? screen->displayID : std::nullopt;

  // Built on the first showing and kept from then on; hiding the panel does not unload its page.
  if (!workspaceSurface_) {
    workspaceWeb_ = host_->makePageWebView(PageMessages::Sender::workspace, Rect(), anchor_.bind([this] {
      positionWorkspace(false);
      refreshWorkspaceState();
    }));
    workspaceWeb_->setDrawsBackground(false);
    workspaceSurface_ = std::make_shared<NotchSurface>(workspaceWeb_, surfaceServices());
    workspaceSurface_->onLayout =
        anchor_.bind([this](const NotchSilhouette& s, const NotchMetrics& m) { sendWorkspaceGeometry(s, m); });
    // Key changes are told on the main thread as they happen, as window notifications are.
    workspaceFocusObservers_.push_back(
        workspaceSurface_->panel().addKeyObserver(anchor_.bind([this](bool becameKey) { onKeyChange(becameKey); })));
    // Loading starts after the layout handler and the key observer are in place, so neither misses
    // what happens while the page loads.
    workspaceWeb_->load("http://127.0.0.1:" + std::to_string(host_->localService().port()) +
                        "/workspace.html?native=1");
  }
  // A hidden panel is first given the closed shape without animation, so that
  // positionWorkspace(true) lets it grow out of the notch instead of out of the shape it had last.
  if (!workspaceSurface_->isVisible())
    if (auto resting = workspaceRestingShape()) workspaceSurface_->update(resting->shape, resting->metrics, false);
  workspaceSurface_->show();
  positionWorkspace(true);
  // A passive opening must not take the keyboard away from the app the user is typing in.
  if (isFocused(p) && !passive)
    workspaceSurface_->makeKey();
  else
    workspaceSurface_->releaseKey();
  refreshWorkspaceState();
  host_->requestPermissionStatus();
}

// Losing the keyboard ends a shortcut recording, which depends on key presses. Gaining it during a
// peek or at rest turns the panel compact; the other presentations stay as they are. The page is
// told in both cases, since its state includes whether the panel is focused.
void WorkspaceController::onKeyChange(bool becameKey) {
  if (!becameKey) {
    if (shortcutRecorder_) stopShortcutRecording();
  } else if (workspaceCoordinator_.presentation == Presentation::peek ||
             workspaceCoordinator_.presentation == Presentation::idle) {
    workspaceCoordinator_.present(Presentation::compact);
    workspaceExpanded_ = false;
    positionWorkspace(true);
  }
  sendWorkspaceState();
}

// With suppressHover the coordinator's dismiss picks what follows. Otherwise the panel rests as
// idle if that was asked for, the workspace is available and the runtime is awake, and is hidden
// in any other case. A call can therefore leave the resting shape on the screen.
void WorkspaceController::hideWorkspace(bool suppressHover, bool idle) {
  if (shortcutRecorder_) stopShortcutRecording();
  if (suppressHover)
    workspaceCoordinator_.dismiss();
  else
    workspaceCoordinator_.present(idle && workspaceAvailable_ && runtimeAwake_ ? Presentation::idle
                                                                               : Presentation::hidden);
  // Read back from the coordinator, because dismiss chooses the presentation itself. Idle counts
  // as visible, so the tick keeps watching the pointer.
  workspaceVisible_ = workspaceCoordinator_.presentation != Presentation::hidden;
  workspaceExpanded_ = false;
  if (!workspaceSurface_) return;
  if (!workspaceVisible_) {
    workspaceSurface_->hide();
  } else {
    // The resting shape stays on the screen but must give the keyboard back.
    workspaceSurface_->releaseKey();
    positionWorkspace(true);
    sendWorkspaceState();
  }
}

// Gives the closed notch shape on the workspace's display. The display actually used is written
// back, so after a fallback the panel stays with the new screen.
std::optional<WorkspaceController::RestingShape> WorkspaceController::workspaceRestingShape() {
  auto screen = screenForDisplay(workspaceDisplayID_);
  if (!screen) return std::nullopt;
  workspaceDisplayID_ = screen->displayID;
  NotchMetrics metrics(*screen);
  double wing = notchMenuProbe_->wing(metrics, NotchGeometry::wing);
  return RestingShape{NotchGeometry::closed(metrics, wing), metrics};
}

// Draws the panel from the current presentation, display and desired size, so callers change those
// first and then call this. Without a screen the panel stays as it was.
void WorkspaceController::positionWorkspace(bool animated) {
  if (!workspaceSurface_) return;
  auto resting = workspaceRestingShape();
  if (!resting) return;
  // The hover area is taken from the closed shape, not from the one being drawn, so the zone that
  // counts as activation stays at the notch while the panel is large.
  workspaceRestingHover_ = resting->shape.hoverRect();
  NotchSilhouette s = NativeWorkspaceGeometry::silhouette(resting->metrics, workspaceCoordinator_.presentation,
                                                          resting->shape.wing, workspaceDesiredSize_);
  workspaceSurface_->update(s, resting->metrics, animated && workspaceVisible_);
}

void WorkspaceController::sendWorkspaceGeometry(const NotchSilhouette& silhouette, const NotchMetrics& metrics) {
  Json message{{"type", "geometry"},
               {"topInset", 0},
               {"expanded", workspaceExpanded_},
               {"presentation", std::string(rawValue(workspaceCoordinator_.presentation))},
               {"focused", workspaceSurface_ && workspaceSurface_->isKey()},
               {"reduceMotion", reduceMotion()}};
  Json geometry = NotchGeometry::payload(silhouette, metrics);
  // Merged last, so a geometry key with the same name as one above would replace it.
  for (auto& [key, value] : geometry.items()) message[key] = value;
  sendWorkspace(message);
}

// ---- Page messages ----

void WorkspaceController::sendWorkspace(const Json& payload) {
  // Before the page is ready the message is lost. Callers that cannot accept that use
  // sendWorkspaceOrQueue.
  if (!workspaceReady_) return;
  auto text = PageCalls::encode(payload);
  if (!text || !workspaceWeb_) return;
  workspaceWeb_->evaluateJavaScript(PageCalls::onboardingScript("nativeWorkspace", *text));
}

// Builds a complete snapshot each time, not a list of changes, so one message is enough to bring
// the page up to date after others were dropped.
Json WorkspaceController::workspaceState() const {
  Json profile = Json::object();
  for (const auto& [key, value] : workspaceProfile_) profile[key] = value;
  auto profileText = [&](const char* key) {
    auto it = workspaceProfile_.find(key);
    return it == workspaceProfile_.end() ? std::string() : it->second;
  };
  Json agents = Json::array();
  for (const auto& agent : workspaceAgents_) agents.push_back(agent);
  bool trusted = platform().accessibility && platform().accessibility->isTrusted();
  // suggestions() is not const because it creates the monitor on first use, hence the cast.
  // Building the state can thus be what creates the monitor.
  bool suggestionsOn = const_cast<WorkspaceController*>(this)->suggestions().enabled();
  return Json{
      {"type", "state"},
      {"expanded", workspaceExpanded_},
      {"profile", profile},
      {"name", profileText("full_name")},
      {"avatar", profileText("avatar")},
      {"colorID", tovik_ ? tovik_->colorID() : std::string("purple")},
      {"permissions", workspacePermissions_},
      {"permissionError", workspacePermissionError_},
      {"presentation", std::string(rawValue(workspaceCoordinator_.presentation))},
      {"focused", workspaceSurface_ && workspaceSurface_->isKey()},
      {"selectedAgentID", workspaceSelectedAgentID()},
      {"selected_agent_id", workspaceSelectedAgentID()},
      {"unread", workspaceUnread_},
      {"agents", agents},
      {"runtime", {{"awake", runtimeAwake_}, {"app_open", true}, {"network_available", runtimeNetworkAvailable_}}},
      {"integrations", integrationPill_},
      {"suggestions", {{"enabled", suggestionsOn}, {"accessibility", trusted ? "granted" : "missing"}}},
      {"onboarding", {{"complete", workspaceAvailable_}, {"visible", onboardingVisible()}}},
      {"appVersion", host_->appVersion()}};
}

void WorkspaceController::sendWorkspaceState() {
  if (!workspaceReady_) return;
  sendWorkspace(workspaceState());
}

// The account profile lives in the bar page, so it is read by a script there and the rest happens
// in the callback. Without a bar page nothing is sent and the stored profile stays.
void WorkspaceController::refreshWorkspaceState() {
  WebView* bar = host_->barWebView();
  if (!bar) return;
  bar->evaluateJavaScript(kProfileScript, anchor_.bind([this](const ScriptResult& result) {
    // A script that failed or gave something other than a string leaves the old profile in place.
    if (!result || !*result || !(*result)->is_string()) return;
    const std::string& text = (*result)->get_ref<const std::string&>();
    if (!isValidUtf8(text)) return;
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) return;
    // Cleared only after the reply has passed the checks above. A field that is missing becomes
    // empty and does not keep its old value.
    workspaceProfile_.clear();
    for (const char* key : {"full_name", "username", "avatar"})
      workspaceProfile_[key] = jsonString(*parsed, key).value_or("");
    // This can switch availability on but not off: a reading without the flag does not close the
    // workspace again. Only SetWorkspaceAvailable can do that.
    if (jsonBool(*parsed, "onboarding_complete") == true) workspaceAvailable_ = true;
    sendWorkspaceState();
    // The line above may just have made the workspace available, so an open that was waiting for
    // it can go ahead.
    flushPendingWorkspaceOpen();
  }));
}

// recording is null when no recording is running, which is also how the page learns that one has
// ended.
void WorkspaceController::sendShortcuts() {
  if (!tovik_) return;
  sendWorkspace(Json{{"type", "shortcuts"},
                     {"slots", tovik_->shortcuts().payload()},
                     {"recording", shortcutRecorder_ ? shortcutRecorder_->payload() : Json(nullptr)}});
}

std::string WorkspaceController::talkKeys() const {
  if (!tovik_) return "Control + Option";
  return tovik_->shortcuts()[ShortcutSlot::talk].spoken();
}

void WorkspaceController::shortcutsChanged() {
  needs_->perform(op::SetVoiceTalkKeys{.keys = talkKeys()});
  sendShortcuts();
}

void WorkspaceController::startShortcutRecording(ShortcutSlot slot) {
  if (!tovik_) return;
  // The live shortcuts are paused so that the keys being recorded do not set one off as well.
  // stopShortcutRecording resumes them, so a recording has to end through it.
  tovik_->pauseShortcuts(true);
  ShortcutSample sample = tovik_->shortcutSample();
  shortcutRecorder_.emplace(slot, sample.modifiers);
  // A second start replaces the running recording with one for the new slot and keeps the monitor
  // already installed, so there is never more than one.
  if (!shortcutKeyMonitor_ && platform().keyEvents)
    shortcutKeyMonitor_ = platform().keyEvents->addLocalKeyDownMonitor(
        // Removed by stopShortcutRecording and by the destructor.
        [this](const KeyDownEvent& event) {
          // During a recording the callback returns true for each key, including those that
          // recordShortcutKey ignores, such as repeats.
          if (!shortcutRecorder_) return false;
          recordShortcutKey(event);
          return true;
        });
  // The monitor is a local one, so the panel needs the keyboard for key presses to arrive.
  if (workspaceSurface_) workspaceSurface_->makeKey();
  sendShortcuts();
}

void WorkspaceController::recordShortcutKey(const KeyDownEvent& event) {
  // A held key sends repeats, which would feed the recorder the same press several times.
  if (!shortcutRecorder_ || !tovik_ || event.isRepeat) return;
  auto outcome =
      shortcutRecorder_->key(event.keyCode, ShortcutModifiers::fromFlags(event.modifierFlags), tovik_->shortcuts());
  switch (outcome.kind) {
    case ShortcutRecorder::Outcome::Kind::none:
      break;
    case ShortcutRecorder::Outcome::Kind::changed:
      sendShortcuts();
      break;
    case ShortcutRecorder::Outcome::Kind::cancel:
      stopShortcutRecording();
      break;
    case ShortcutRecorder::Outcome::Kind::save:
      // The trigger is read without a check, so a save outcome has to carry one.
      saveRecordedShortcut(*outcome.trigger, shortcutRecorder_->slot);
      break;
  }
}

void WorkspaceController::saveRecordedShortcut(const ShortcutTrigger& trigger, ShortcutSlot slot) {
  if (!tovik_) return;
  // When the shortcut is refused, the recording goes on with the problem attached, so the user can
  // try other keys right away.
  if (auto problem = tovik_->saveShortcut(trigger, slot)) {
    if (shortcutRecorder_) shortcutRecorder_->reject(*problem);
    sendShortcuts();
    return;
  }
  // trigger may refer into the recorder, as it does for workspaceShortcutSave, so it must not be
  // read after this call has reset it.
  stopShortcutRecording();
  shortcutsChanged();
}

// May also be called with no recording running: there is then nothing to remove, but the shortcuts
// are resumed and the page is told all the same. The reset action relies on this.
void WorkspaceController::stopShortcutRecording() {
  shortcutRecorder_.reset();
  if (shortcutKeyMonitor_ && platform().keyEvents) platform().keyEvents->removeMonitor(*shortcutKeyMonitor_);
  shortcutKeyMonitor_.reset();
  if (tovik_) tovik_->pauseShortcuts(false);
  sendShortcuts();
}

// ---- Monitoring and the tick ----

void WorkspaceController::startWorkspaceMonitoring() {
  // A file that gives no size is kept aside before saveWorkspaceSize replaces it.
  auto stored = loadStoredFile<Size>(host_->dataRoot() / kSizeFile, 1 << 20, [](std::string_view text) {
    using Read = Result<Size, std::string>;
    auto parsed = parseStoredJson(text);
    if (!parsed) return Read(Failure{parsed.error()});
    // The members must all be numbers, not just the two that are read: a width of 700 and a height
    // of 500 next to a text member are refused together.
    bool numbers = parsed->is_object();
    if (numbers)
      for (auto& [key, value] : parsed->items()) numbers = numbers && value.is_number() && !value.is_boolean();
    auto w = jsonNumber(*parsed, "width"), h = jsonNumber(*parsed, "height");
    auto size = numbers && w && h ? NativeWorkspaceGeometry::validSize(*w, *h) : std::nullopt;
    if (!size) return Read(Failure{std::string("not a workspace size")});
    return Read(*size);
  });
  // If no size was loaded, workspaceDesiredSize_ keeps the value it started with.
  if (stored) workspaceDesiredSize_ = *stored;
  Executor& main = host_->mainQueue();
  workspaceClock_ = main.repeat(tickInterval, anchor_.bind([this] { tickWorkspace(); }));
  agentPoll_ = main.repeat(pollInterval, anchor_.bind([this] { refreshAgentState(); }));
  runtimeHeartbeat_ = main.repeat(heartbeatInterval, anchor_.bind([this] { postAgentRuntime("heartbeat", true); }));
  if (NetworkPathMonitor* monitor = platform().networkPath) {
    // Noted so that stopWorkspaceTimers and the destructor cancel the monitor only if it was
    // started.
    networkMonitorStarted_ = true;
    monitor->start(main, anchor_.bind([this](bool satisfied) {
      // A change of the network is reported at once instead of waiting for the next heartbeat.
      runtimeNetworkAvailable_ = satisfied;
      postAgentRuntime("heartbeat", true);
    }));
  }
  // The first poll and the wake report go out right away and do not wait for the timers.
  refreshAgentState();
  postAgentRuntime("wake", true);
}

void WorkspaceController::stopWorkspaceTimers() {
  workspaceClock_.cancel();
  agentPoll_.cancel();
  runtimeHeartbeat_.cancel();
  if (networkMonitorStarted_ && platform().networkPath) platform().networkPath->cancel();
  // Cleared so that the destructor does not cancel the monitor a second time.
  networkMonitorStarted_ = false;
}

void WorkspaceController::saveWorkspaceSize() {
  Json size{{"width", workspaceDesiredSize_.width}, {"height", workspaceDesiredSize_.height}};
  // The result is ignored on purpose: if the size cannot be written, it still holds for the rest
  // of this run.
  if (auto text = PageCalls::encode(size)) (void)atomicWrite(host_->dataRoot() / kSizeFile, *text);
}

// The order matters. The surfaces learn the pointer first, resting panels then follow it to its
// display, and the companion and onboarding have their turn before the workspace, because their
// visibility decides whether the workspace is blocked. Toasts come after the coordinator, whose
// presentation they depend on.
void WorkspaceController::tickWorkspace() {
  Screens* screens = platform().screens;
  Point pointer = screens ? screens->pointerLocation() : Point{};
  double now = referenceNow();

  if (workspaceSurface_) workspaceSurface_->trackPointer(pointer);
  if (onboardingSurface_) onboardingSurface_->trackPointer(pointer);
  if (tovik_) tovik_->trackPointer(pointer);

  // Escape is read as a key state and not as an event, so while dictation runs and the key is held
  // this is performed on each tick. The receiver must bear the repeats.
  if (needs_->ask(op::DictationRunning{}).value_or(false) && platform().keyboard &&
      platform().keyboard->isKeyDown(kEscapeKeyCode))
    needs_->perform(op::EscapeDictation{});

  if (shortcutRecorder_ && tovik_) {
    // Modifiers pressed on their own cause no key-down event, so the tick samples them for the
    // recorder. The page hears of it only when consume reports a change.
    ShortcutSample sample = tovik_->shortcutSample();
    if (shortcutRecorder_->consume(sample, tovik_->shortcuts())) sendShortcuts();
  }

  followPointerDisplay(pointer);
  // The companion, onboarding and the workspace share one ring. It shows whichever of them is
  // furthest along, so progress of 0.2 and 0.6 draws 0.6.
  double progress = tovik_ ? tovik_->hoverTick(pointer, now) : 0;
  progress = std::max(progress, tickOnboardingHover(pointer, now));

  // The coordinator is given two areas: the hover area of the closed notch, and the panel as it is
  // drawn now. Both count as left while the workspace is hidden.
  bool activation = workspaceVisible_ && workspaceRestingHover_.contains(pointer);
  bool inside = workspaceVisible_ && workspaceSurface_ && workspaceSurface_->contains(pointer);
  // Worked out after the companion and onboarding ticks above, so a panel that one of them has
  // just opened blocks the workspace within the same tick.
  bool blocked = !runtimeAwake_ || companionVisible() || onboardingVisible() || host_->barExpanded();
  if (auto change = workspaceCoordinator_.tick(activation, inside, workspaceAvailable_, blocked, now)) {
    // A change other than hidden is passed on as the presentation itself, because expanded false
    // on its own would mean compact.
    if (*change == Presentation::hidden)
      hideWorkspace(false, false);
    else
      showWorkspace(false, true, *change);
  }
  // The coordinator can leave the toast presentation without endToast, for example when the user
  // opens the panel. The toast is dropped here so that the next one is no longer held back.
  if (activeToast_ && workspaceCoordinator_.presentation != Presentation::toast) {
    logLine("Quorvel: toast ended: " + jsonString(*activeToast_, "kind").value_or(""));
    activeToast_.reset();
  }
  // Waiting toasts are tried again on each tick, so one that was blocked appears soon after the
  // block has gone.
  if (!activeToast_ && !pendingToasts_.empty()) pumpToasts();
  // While the workspace is blocked its dwell is left out, so the ring does not promise an opening
  // that will not come.
  if (activation && !blocked) progress = std::max(progress, workspaceCoordinator_.dwellProgress(now));
  notchRing_->update(progress, pointer, tovik_ ? tovik_->color() : kDefaultRingColor);
}

// Opens or collapses onboarding by hovering and returns its dwell progress for the shared ring.
// The result is 0 whenever hovering cannot act: no visible panel, onboarding dismissed, the
// companion visible, or no hover area worked out yet.
double WorkspaceController::tickOnboardingHover(Point pointer, double now) {
  if (!onboardingSurface_ || !onboardingSurface_->isVisible() || onboardingDismissed_ || companionVisible() ||
      !onboardingRestingHover_)
    return 0;
  // A peek that has gained the keyboard is in use, so it is pinned before the gate's tick could
  // ask to close it.
  if (onboardingSurface_->isKey() && onboardingHover_.peeking) onboardingHover_.pin();
  auto change = onboardingHover_.tick(onboardingRestingHover_->contains(pointer), onboardingSurface_->contains(pointer),
                                      onboardingCollapsed_, now);
  if (change == NotchHoverGate::Change::open) {
    onboardingCollapsed_ = false;
    positionOnboarding(true);
  } else if (change == NotchHoverGate::Change::close) {
    // Goes through collapseOnboarding because that also gives up the keyboard.
    collapseOnboarding();
  }
  return onboardingHover_.progress(now);
}

// Moves a resting panel to the screen the pointer is on, but only when the pointer comes near the
// top edge, where the notch is. Crossing another screen lower down moves nothing.
void WorkspaceController::followPointerDisplay(Point pointer) {
  Screens* screens = platform().screens;
  if (!screens) return;
  std::optional<ScreenInfo> screen;
  for (const auto& s : screens->screens())
    if (holdsPointer(s.frame, pointer)) {
      screen = s;
      break;
    }
  // With the top of the frame at 900, the pointer has to be at 840 or higher. A screen without a
  // display id is passed over, since there would be nothing to remember it by.
  if (!screen || pointer.y < screen->frame.maxY() - 60 || !screen->displayID) return;
  DisplayID id = *screen->displayID;
  // Only the idle shape follows the pointer. A peek, a toast or an open workspace stays on the
  // display where it appeared.
  if (workspaceSurface_ && workspaceSurface_->isVisible() && workspaceCoordinator_.presentation == Presentation::idle &&
      workspaceDisplayID_ != id) {
    workspaceDisplayID_ = id;
    positionWorkspace(false);
  }
  if (onboardingVisible() && onboardingCollapsed_ && onboardingDisplayID_ != id) {
    onboardingDisplayID_ = id;
    positionOnboarding(false);
  }
}

void WorkspaceController::frontmostAppChanged() {
  // Another app brings other menus, so the resting shapes are measured again. The delay of 0.15
  // seconds gives the menu bar time to change first.
  host_->mainQueue().postAfter(0.15, anchor_.bind([this] {
    if (workspaceSurface_ && workspaceSurface_->isVisible() && workspaceCoordinator_.presentation == Presentation::idle)
      positionWorkspace(true);
    if (onboardingVisible() && onboardingCollapsed_) positionOnboarding(true);
    if (tovik_) tovik_->refreshRestingWing();
  }));
}

void WorkspaceController::restoreOnboardingNotch() {
  // Posted instead of run at once, so the checks see the state as it is after the caller has
  // finished its own changes.
  host_->mainQueue().post(anchor_.bind([this] {
    if (!onboardingSurface_ || onboardingDismissed_ || (workspaceSurface_ && workspaceSurface_->isVisible()) ||
        companionVisible())
      return;
    positionOnboarding(false);
    onboardingSurface_->show();
  }));
}

// The panels go back up as soon as body returns, so body has to block until the modal window is
// done.
void WorkspaceController::belowModal(const std::function<void()>& body) {
  lowerPanelsForModal();
  body();
  restorePanelsAfterModal();
}

void WorkspaceController::lowerPanelsForModal() {
  // A second call while the panels are lowered does nothing. Otherwise the floating level would be
  // saved as the original one, and the panels would stay low after the restore.
  if (!loweredForModal_.empty()) return;
  for (Panel* panel : {workspacePanel(), onboardingPanel(), tovik_ ? tovik_->notchPanel() : nullptr})
    if (panel) loweredForModal_.emplace_back(panel, panel->level());
  for (auto& [panel, level] : loweredForModal_) panel->setLevel(WindowLevel::floating);
}

void WorkspaceController::restorePanelsAfterModal() {
  // The list holds plain pointers, so the panels must still exist at this point. If nothing was
  // lowered the list is empty and nothing changes.
  for (auto& [panel, level] : loweredForModal_) panel->setLevel(level);
  loweredForModal_.clear();
}

// ---- Agents and runtime ----

void WorkspaceController::refreshAgentState() {
  // One poll runs at a time and none during sleep. While the flag is set no further poll can
  // start, which is why both the reply and the deadline clear it.
  if (!runtimeAwake_ || workspaceAgentPollInFlight_) return;
  workspaceAgentPollInFlight_ = true;
  // The number tells polls apart. If poll 4 passes its deadline and poll 5 has started, a late
  // reply to 4 finds 5 here and returns without touching the newer poll.
  uint64_t poll = ++pollNumber_;
  // Taken before the request goes out and handed to applyPoll with the reply, so that a selection
  // the user makes in between can be told from an older one.
  auto baseline = workspaceAgentSelection_.pollBaseline();
  // The request always ends by its own time-out; the deadline makes sure the flag never
  // outlives it, even if no completion ever comes.
  pollDeadline_ = host_->mainQueue().postAfter(LocalService::kDefaultTimeout, anchor_.bind([this, poll] {
    if (poll != pollNumber_ || !workspaceAgentPollInFlight_) return;
    pollRequest_.cancel();
    workspaceAgentPollInFlight_ = false;
  }));
  auto handle = host_->localService().agentRequest(
      "/api/agents", std::nullopt, anchor_.bind([this, poll, baseline](LocalReply result) {
        if (poll != pollNumber_ || !workspaceAgentPollInFlight_) return;  // past its deadline
        workspaceAgentPollInFlight_ = false;
        pollDeadline_.cancel();
        // A failed or empty reply keeps the agents and the unread count of the last good poll.
        if (!result || !*result) return;
        const Json& reply = **result;
        workspaceAgents_.clear();
        if (const Json* agents = jsonArray(reply, "agents"))
          for (const auto& agent : *agents)
            if (agent.is_object()) workspaceAgents_.push_back(agent);
        workspaceAgentSelection_.applyPoll(jsonString(reply, "selected_agent_id").value_or(""), baseline);
        workspaceUnread_ = unreadTotal(workspaceAgents_);
        if (!loggedPoll_) {
          loggedPoll_ = true;
          logLine("Quorvel: agent poll answered with " + std::to_string(workspaceAgents_.size()) + " agents");
        }
        sendWorkspaceState();
        receiveIntegrationUpdates(reply);
        Json page = reply;
        page["type"] = "agents";
        // The reply goes to the page almost as it came, but with the selection held here, which
        // can differ from the service's while a choice by the user is still being saved.
        page["selected_agent_id"] = workspaceSelectedAgentID();
        sendWorkspace(page);
        if (tovik_) {
          // The running session's agent, else the one selected here.
          std::string agent = needs_->ask(op::TovikAgent{}).value_or("");
          if (agent.empty()) agent = workspaceSelectedAgentID();
          tovik_->forward(Json{{"type", "agent"}, {"agent_id", agent}, {"unread", workspaceUnread_}}, false);
        }
      }));
  // Kept so that the deadline can cancel this request.
  if (handle) pollRequest_ = *handle;
}

int64_t WorkspaceController::unreadTotal(const std::vector<Json>& agents) {
  // 2^53 - 1 is the largest whole number up to which a JavaScript page holds each one exactly, and
  // the total is sent there. An agent without a count adds 0, so 3, none and 4 give 7.
  constexpr int64_t kLargest = (int64_t{1} << 53) - 1;
  int64_t total = 0;
  // Both the running total and each term stay within the bound, so the sum never overflows.
  for (const auto& agent : agents)
    total = std::clamp(total + std::clamp(jsonInt(agent, "unread_count").value_or(0), -kLargest, kLargest), -kLargest,
                       kLargest);
  return total;
}

void WorkspaceController::postAgentRuntime(const std::string& action, bool appOpen) {
  Json body{{"action", action},
            {"awake", runtimeAwake_},
            {"app_open", appOpen},
            {"network_available", runtimeNetworkAvailable_}};
  // The outcome changes nothing; the first send and the first answer of each kind are noted.
  if (loggedReports_.insert(action + " sent").second) logLine("Quorvel: runtime " + action + " sent");
  host_->localService().agentRequest("/api/agent-runtime", body, anchor_.bind([this, action](LocalReply result) {
    // The insert comes last in the condition, so a failed report does not use up the line; the
    // first success after it is still noted.
    if (result && *result && loggedReports_.insert(action).second) logLine("Quorvel: runtime " + action + " reported");
  }));
}

void WorkspaceController::workspaceWillSleep() {
  // Set first, because the report below, hideWorkspace and the tick read it.
  runtimeAwake_ = false;
  postAgentRuntime("sleep", true);
  needs_->perform(op::StopDesktop{.notify = true});
  needs_->perform(op::CancelScreenProposals{});
  needs_->perform(op::StopTovikSession{.cancelHold = true});
  if (tovik_) tovik_->hide(true);
  hideWorkspace(false, false);
  needs_->perform(op::CancelDictation{});
  needs_->perform(op::CloseComposer{});
  needs_->perform(op::ClosePairing{});
}

void WorkspaceController::workspaceDidWake() {
  // Set before the calls below: the report includes it, and refreshAgentState returns at once
  // while it is false. No panel is shown from here; the tick is simply no longer blocked by sleep.
  runtimeAwake_ = true;
  postAgentRuntime("wake", true);
  refreshAgentState();
}

// ---- Deep links and navigation ----

void WorkspaceController::openURLs(const std::vector<std::string>& urls) {
  // Links past the tenth are ignored, which limits how much a single open request can set off.
  size_t count = std::min<size_t>(urls.size(), 10);
  for (size_t i = 0; i < count; ++i) {
    auto link = NativeDeepLink::parse(urls[i]);
    if (!link) continue;
    // receive gives back the links to handle now. Those that come before the bar page is ready are
    // left for releaseDeepLinks.
    for (const auto& now : deepLinks_.receive(*link)) handleDeepLink(now);
  }
}

void WorkspaceController::releaseDeepLinks() {
  for (const auto& link : deepLinks_.markReady()) handleDeepLink(link);
}

void WorkspaceController::handleDeepLink(const NativeDeepLink& link) {
  // The kind only: a callback's members are the user's.
  logLine(std::string("Quorvel: link opened: ") +
          (std::holds_alternative<NativeDeepLink::IntegrationsAuthCallback>(link.value) ? "sign-in callback"
           : std::holds_alternative<NativeDeepLink::Referral>(link.value)               ? "invitation"
                                                                                        : "open"));
  if (auto* callback = std::get_if<NativeDeepLink::IntegrationsAuthCallback>(&link.value)) {
    Json body = Json::object();
    for (const auto& [key, value] : callback->completeBody()) body[key] = value;
    completeIntegrationCallback(body, 0);
  } else if (auto* referral = std::get_if<NativeDeepLink::Referral>(&link.value)) {
    Json body{{"action", "pending"}, {"code", referral->code}, {"source", referral->source}};
    host_->localService().localRequest("/api/referral", body, LocalService::kDefaultTimeout,
                                       anchor_.bind([this](LocalReply result) {
                                         std::optional<std::string> notice;
                                         // The referral view opens whether or not the request
                                         // worked; a failure only adds its sentence as a notice.
                                         if (!result) notice = result.error().sentence;
                                         openWorkspace("referral", std::nullopt, notice);
                                       }));
  } else if (auto* target = std::get_if<NativeDeepLink::OpenTarget>(&link.value)) {
    if (*target == NativeDeepLink::OpenTarget::integrations)
      openWorkspace("settings", "integrations");
    else
      openWorkspace("referral");
  }
}

// Sends the callback to the service and, as long as NativeCallbackRetry gives a delay for the
// error, calls itself again with attempt + 1. The page hears nothing between tries.
void WorkspaceController::completeIntegrationCallback(const Json& body, int attempt) {
  host_->localService().localRequest(
      "/api/integrations", body, 30, anchor_.bind([this, body, attempt](LocalReply result) {
        if (!result) {
          const auto& code = result.error().code;
          if (auto delay = NativeCallbackRetry::delay(code, attempt)) {
            // The bar page is asked for a fresh token before the wait, so the next try has a
            // chance to be accepted.
            if (code == "needs_sign_in") runBarScript("window.qvRefreshAccountToken?.()");
            host_->mainQueue().postAfter(
                *delay, anchor_.bind([this, body, attempt] { completeIntegrationCallback(body, attempt + 1); }));
            return;
          }
        }
        // Reached after a success and after the last failed try alike, since the page should
        // reload its integrations in both cases. The failure adds a notice.
        refreshAgentState();
        sendWorkspaceOrQueue(Json{{"type", "refresh-integrations"}});
        if (!result)
          sendWorkspaceOrQueue(
              Json{{"type", "notice"},
                   {"detail", result.error().code == "needs_sign_in" ? signInNotice : result.error().sentence}});
      }));
}

void WorkspaceController::openWorkspace(const std::string& view, const std::optional<std::string>& section,
                                        const std::optional<std::string>& notice) {
  if (!workspaceAvailable_) {
    // A newer request replaces an older one, so one view at most is waiting. The time is kept for
    // flushPendingWorkspaceOpen, which drops a request that has grown too old.
    pendingWorkspaceOpen_ = PendingOpen{view, section, notice, host_->clock().now()};
    return;
  }
  pendingWorkspaceOpen_.reset();
  // Opening the workspace takes the place of a toast. If it stayed set, workspaceReadyAction would
  // send it again to a page that has just loaded.
  activeToast_.reset();
  showWorkspace(true, false, std::nullopt);
  Json navigate{{"type", "navigate"}, {"view", view}};
  if (section) navigate["section"] = *section;
  // showWorkspace may only now have created the page, so the navigation has to be able to wait in
  // the queue.
  sendWorkspaceOrQueue(navigate);
  if (notice) sendWorkspaceOrQueue(Json{{"type", "notice"}, {"detail", *notice}});
}

void WorkspaceController::sendWorkspaceOrQueue(const Json& payload) {
  if (workspaceReady_) {
    sendWorkspace(payload);
    return;
  }
  // When the queue is longer than maxQueuedEvents the oldest messages are dropped, so the latest
  // navigation and notice survive.
  queuedWorkspaceEvents_.push_back(payload);
  while (queuedWorkspaceEvents_.size() > maxQueuedEvents) queuedWorkspaceEvents_.pop_front();
}

void WorkspaceController::flushPendingWorkspaceOpen() {
  if (!workspaceAvailable_ || !pendingWorkspaceOpen_) return;
  // Copied out because openWorkspace takes references and resets pendingWorkspaceOpen_ itself,
  // which would leave them pointing at destroyed strings.
  PendingOpen open = *pendingWorkspaceOpen_;
  pendingWorkspaceOpen_.reset();
  if (host_->clock().now() - open.at < pendingOpenLifetime) openWorkspace(open.view, open.section, open.notice);
}

// Takes three things from an agent poll's reply: a changed integrations summary, new notch events,
// which become toasts, and a note that the cloud session is stale.
void WorkspaceController::receiveIntegrationUpdates(const Json& reply) {
  if (const Json* integrations = jsonObject(reply, "integrations")) {
    auto it = integrations->find("revision");
    auto revision = it == integrations->end() ? std::nullopt : NativeToast::seq(*it);
    // An unchanged revision means the same summary, so the page and the voice instructions are
    // left alone on most polls.
    if (revision && revision != integrationRevision_) {
      bool hadRevision = integrationRevision_.has_value();
      integrationRevision_ = revision;
      integrationPill_ = *integrations;
      sendWorkspace(Json{{"type", "integrations"}, {"summary", *integrations}});
      // The first revision after launch is only a starting point. Later ones mean that something
      // changed while the app was running, so the voice instructions are refreshed.
      if (hadRevision) needs_->perform(op::RefreshVoiceInstructions{});
    }
  }
  const Json* events = jsonArray(reply, "notch_events");
  // The last sequence number goes in and the newest comes back as the next mark, so an event that
  // is still listed in a later poll does not give a second toast.
  auto fresh = NativeToast::fresh(events ? *events : Json::array(), notchEventSeq_);
  notchEventSeq_ = fresh.latest;
  double now = host_->clock().now();
  for (const auto& event : fresh.events)
    if (auto toast = NativeToast::fromEvent(event, now)) enqueueToast(*toast, NativeToast::noticeDuration);
  // The session may stay stale over many polls. The bar page is asked for a new token at most once
  // in 60 seconds.
  if (jsonString(reply, "cloud_session") == "stale" && now - lastAccountTokenRefresh_ >= 60) {
    lastAccountTokenRefresh_ = now;
    runBarScript("window.qvRefreshAccountToken?.()");
  }
}

// ---- Toasts ----

void WorkspaceController::enqueueToast(const Json& toast, double duration) {
  // The id decides what is a duplicate. A toast already on show is ignored, while one still
  // waiting is replaced by the new content and goes to the back with a new time. Without an id it
  // is refused.
  auto id = jsonString(toast, "id");
  if (!id) return;
  if (activeToast_ && jsonString(*activeToast_, "id") == id) return;
  std::erase_if(pendingToasts_, [&](const PendingToast& p) { return jsonString(p.toast, "id") == id; });
  pendingToasts_.push_back(PendingToast{toast, host_->clock().now(), duration});
  while (pendingToasts_.size() > maxPendingToasts) pendingToasts_.pop_front();
  pumpToasts();
}

// Drops toasts that have waited too long, then shows one at most. If the notch is not free, the
// toast stays at the front of the queue and the tick tries again.
void WorkspaceController::pumpToasts() {
  double now = host_->clock().now();
  std::erase_if(pendingToasts_, [&](const PendingToast& p) { return now - p.at > NativeToast::pendingLifetime; });
  if (activeToast_ || pendingToasts_.empty()) return;
  Presentation p = workspaceCoordinator_.presentation;
  // With the workspace open no toast is shown. The waiting ones are dropped, and the page is told
  // which kinds of data to load again.
  if (p == Presentation::compact || p == Presentation::expanded) {
    std::vector<Json> dropped;
    for (auto& entry : pendingToasts_) dropped.push_back(std::move(entry.toast));
    pendingToasts_.clear();
    auto kinds = NativeToast::refreshKinds(dropped);
    if (!kinds.empty()) sendWorkspace(Json{{"type", "refresh-account"}, {"kinds", kinds}});
    return;
  }
  const PendingToast& first = pendingToasts_.front();
  auto id = jsonString(first.toast, "id");
  if (!workspaceAvailable_ || !runtimeAwake_ || companionVisible() || onboardingVisible() || host_->barExpanded() ||
      !(p == Presentation::idle || p == Presentation::hidden) || !id)
    return;
  // Copied before pop_front, which destroys the element that first refers to.
  PendingToast shown = first;
  pendingToasts_.pop_front();
  activeToast_ = shown.toast;
  // The duration runs on the reference clock, which the tick also passes to the coordinator; the
  // queue's own clock would not match it.
  workspaceCoordinator_.presentToast(*id, shown.duration, referenceNow());
  logLine("Quorvel: toast shown: " + jsonString(shown.toast, "kind").value_or(""));
  // If the page is not ready this message is lost, and workspaceReadyAction sends activeToast_
  // again.
  sendWorkspace(Json{{"type", "toast"}, {"toast", shown.toast}});
  showWorkspace(false, true, Presentation::toast);
}

// Takes the toast away and lets the panel return to rest. If the user has already opened the
// panel, the presentation is no longer toast and stays as it is.
void WorkspaceController::endToast() {
  if (activeToast_) logLine("Quorvel: toast ended: " + jsonString(*activeToast_, "kind").value_or(""));
  activeToast_.reset();
  if (workspaceCoordinator_.presentation == Presentation::toast) hideWorkspace(false, true);
}

void WorkspaceController::handleToastAction(const std::string& action, const Json& toast,
                                            const std::optional<std::string>& requested) {
  std::string integration = jsonString(toast, "integration_id").value_or("");
  std::string kind = jsonString(toast, "kind").value_or("");
  bool suggestion = kind == "suggestion";
  // An action that names an integration has to match the toast, so a click meant for an earlier
  // one has no effect. A missing or empty name skips the test.
  if (requested && !requested->empty() && *requested != integration) return;
  if (action == "open-integrations") {
    openWorkspace("settings", "integrations");
  } else if (action == "open-phone") {
    if (kind == NativeToast::remoteCommandKind) openWorkspace("settings", "phone");
  } else if (action == "connect") {
    if (!suggestion || integration.empty()) return;
    // Snoozed before connecting, so the same suggestion does not return while the user is still
    // signing in.
    suggestions().snooze(integration, IntegrationSuggestionPolicy::connectSnooze);
    endToast();
    connectSuggestedIntegration(integration);
  } else if (action == "not-now") {
    if (!suggestion || integration.empty()) return;
    suggestions().snooze(integration, IntegrationSuggestionPolicy::notNowSnooze);
    endToast();
  } else if (action == "never") {
    if (!suggestion || integration.empty()) return;
    suggestions().neverAsk(integration);
    endToast();
  } else if (action == "turn-off") {
    if (!suggestion) return;
    suggestions().setEnabled(false);
    endToast();
    // The state includes the suggestions switch, so the page has to be told that it is now off.
    sendWorkspaceState();
  }
}

// ---- Integration suggestions ----

IntegrationSuggestionMonitor& WorkspaceController::suggestions() {
  // Created on first use, since it needs the host that attach supplies. Accessibility and
  // workspace services are read through their pointers here, so both must be present.
  if (!suggestions_) {
    const Platform& p = platform();
    suggestions_ = std::make_unique<IntegrationSuggestionMonitor>(
        host_->dataRoot() / kSuggestionsFile,
        IntegrationSuggestionMonitor::Services{host_->mainQueue(), host_->clock(), *p.accessibility, *p.workspace,
                                               p.application ? p.application->processId() : 0});
  }
  return *suggestions_;
}

// Collects what the monitor needs to judge whether a suggestion fits at this moment. It is built
// anew on each call, so nothing in it goes stale.
IntegrationSuggestionContext WorkspaceController::suggestionContext() {
  IntegrationSuggestionContext c;
  c.accessibility = platform().accessibility && platform().accessibility->isTrusted();
  // Both read as false until a poll has brought an integrations summary.
  c.signedIn = jsonBool(integrationPill_, "signed_in").value_or(false);
  c.configured = jsonBool(integrationPill_, "configured").value_or(false);
  Presentation p = workspaceCoordinator_.presentation;
  c.notchIdle = (p == Presentation::idle || p == Presentation::hidden) && !host_->barExpanded();
  c.voiceBusy = companionVisible() || needs_->ask(op::VoiceActive{}).value_or(false);
  c.onboardingBusy = !workspaceAvailable_ || onboardingVisible();
  c.awake = runtimeAwake_;
  // A toast on show, one in the queue or a connection being set up each count as active, so
  // suggestions do not pile up.
  c.alreadyActive = activeToast_.has_value() || !pendingToasts_.empty() || suggestionConnectInFlight_;
  if (const Json* connected = jsonArray(integrationPill_, "connected"))
    for (const auto& item : *connected)
      if (auto id = item.is_object() ? jsonString(item, "id") : std::nullopt) c.connected.insert(*id);
  return c;
}

void WorkspaceController::configureSuggestions() {
  IntegrationSuggestionMonitor& monitor = suggestions();
  // The monitor lives inside this controller, so the provider never outlives it.
  monitor.context = [this] { return suggestionContext(); };
  monitor.onSuggest =
      anchor_.bind([this](const IntegrationRegistryEntry& entry, const IntegrationSuggestionSample& sample,
                          const std::optional<std::string>& icon) {
        enqueueToast(NativeToast::suggestion(entry, sample.appName, icon, host_->clock().now()),
                     NativeToast::suggestionDuration);
      });
  monitor.onRefreshRegistry = anchor_.bind([this] {
    host_->localService().localRequest("/api/integrations?view=registry", std::nullopt, LocalService::kDefaultTimeout,
                                       anchor_.bind([this](LocalReply result) {
                                         // Asked again when the reply arrives, as the user may
                                         // have turned suggestions off in the meantime.
                                         if (!result || !*result || !suggestions().enabled()) return;
                                         suggestions().registry = IntegrationRegistryEntry::registry(**result);
                                       }));
  });
}

void WorkspaceController::connectSuggestedIntegration(const std::string& id) {
  // One connection is set up at a time. The reply clears the flag as its first step, so a failure
  // does not block the next try.
  if (suggestionConnectInFlight_) return;
  suggestionConnectInFlight_ = true;
  host_->localService().localRequest(
      "/api/integrations", Json{{"action", "connect"}, {"integration_id", id}}, 30,
      anchor_.bind([this](LocalReply result) {
        suggestionConnectInFlight_ = false;
        // The address has to pass NativeWorkspaceURL and use https. The scheme is the text before
        // the first colon and is put in lower case first, so HTTPS is accepted as well.
        if (result && *result)
          if (auto url = jsonString(**result, "redirect_url"))
            if (auto valid = NativeWorkspaceURL::validated(*url, static_cast<int>(host_->localService().port()));
                valid && toLower(valid->substr(0, valid->find(':'))) == "https") {
              platform().workspace->openURL(*valid);
              return;
            }
        // Reached when the request failed or its reply had no usable address. The first shows the
        // service's own sentence, the second the general notice.
        sendWorkspace(
            Json{{"type", "notice"}, {"detail", result ? std::string(connectFailedNotice) : result.error().sentence}});
      }));
}

// ---- Onboarding panel ----

void WorkspaceController::showOnboarding(bool resume) {
  // Once dismissed, onboarding stays away until SetOnboardingDismissed changes the flag.
  if (onboardingDismissed_) return;
  hideWorkspace(false, false);
  bool created = false;
  if (!onboardingSurface_) {
    created = true;
    onboardingWeb_ = host_->makePageWebView(PageMessages::Sender::onboarding, Rect(),
                                            anchor_.bind([this] { positionOnboarding(false); }));
    onboardingWeb_->setDrawsBackground(false);
    onboardingSurface_ = std::make_shared<NotchSurface>(onboardingWeb_, surfaceServices());
    onboardingSurface_->onLayout =
        anchor_.bind([this](const NotchSilhouette& s, const NotchMetrics& m) { sendOnboardingGeometry(s, m); });
    std::optional<ScreenInfo> screen = barScreen();
    if (!screen && platform().screens) screen = platform().screens->mainScreen();
    onboardingDisplayID_ = screen ? screen->displayID : std::nullopt;
    onboardingCollapsed_ = true;
    onboardingWeb_->load("http://127.0.0.1:" + std::to_string(host_->localService().port()) + "/onboarding-shell.html");
    if (SystemEvents* events = platform().systemEvents)
      onboardingScreenObserver_ = events->addObserver(SystemEvent::screenParametersChanged,
                                                      anchor_.bind([this] { positionOnboarding(false); }));
  }
  // The very first showing opens the panel fully, even without resume. Later calls without resume
  // keep it open or collapsed, as it was.
  bool r = resume || created;
  if (r) onboardingHover_.pin();
  // The companion is using the notch, so nothing is shown. The panel is only marked as open, ready
  // for when restoreOnboardingNotch brings it back.
  if (companionVisible()) {
    if (r) onboardingCollapsed_ = false;
    return;
  }
  // A hidden panel is drawn closed first, with the flag changed for that one call, so that the
  // opening animation starts at the notch.
  if (!onboardingSurface_->isVisible()) {
    bool previous = onboardingCollapsed_;
    onboardingCollapsed_ = true;
    positionOnboarding(false);
    onboardingCollapsed_ = previous;
  }
  onboardingSurface_->show();
  if (r) {
    onboardingCollapsed_ = false;
    positionOnboarding(true);
    onboardingSurface_->makeKey();
  } else {
    positionOnboarding(false);
  }
}

// Shrinks the panel to the closed notch and gives up the keyboard, but leaves it on the screen,
// where hovering can open it again. hideOnboarding is what takes it away.
void WorkspaceController::collapseOnboarding() {
  if (!onboardingSurface_ || onboardingDismissed_) return;
  onboardingCollapsed_ = true;
  positionOnboarding(true);
  onboardingSurface_->releaseKey();
}

void WorkspaceController::hideOnboarding() {
  if (onboardingSurface_) onboardingSurface_->hide();
}

void WorkspaceController::positionOnboarding(bool animated) {
  if (!onboardingSurface_) return;
  auto screen = screenForDisplay(onboardingDisplayID_);
  if (!screen) return;
  onboardingDisplayID_ = screen->displayID;
  NotchMetrics metrics(*screen);
  double wing = notchMenuProbe_->wing(metrics, NotchGeometry::wing);
  // The closed shape is worked out even while the panel is open, because the hover area is taken
  // from it in both cases.
  NotchSilhouette closed = NotchGeometry::closed(metrics, wing);
  onboardingRestingHover_ = closed.hoverRect();
  NotchSilhouette s = onboardingCollapsed_
                          ? closed
                          : NotchGeometry::flush(metrics, Size{kOnboardingWidth, metrics.band + kOnboardingDepth});
  onboardingSurface_->update(s, metrics, animated);
}

void WorkspaceController::sendOnboardingGeometry(const NotchSilhouette& silhouette, const NotchMetrics& metrics) {
  Json message{{"topInset", 0}, {"collapsed", onboardingCollapsed_}, {"reduceMotion", reduceMotion()}};
  Json geometry = NotchGeometry::payload(silhouette, metrics);
  for (auto& [key, value] : geometry.items()) message[key] = value;
  auto text = PageCalls::encode(message);
  if (!text || !onboardingWeb_) return;
  onboardingWeb_->evaluateJavaScript(PageCalls::onboardingScript("nativeOnboardingGeometry", *text));
}

// ---- Workspace page actions ----

void WorkspaceController::workspaceReadyAction() {
  // Set first, since sendWorkspace drops messages while it is false and the calls below depend on
  // it.
  workspaceReady_ = true;
  positionWorkspace(false);
  refreshWorkspaceState();
  host_->requestPermissionStatus();
  // A summary or toast that arrived before the page was ready was dropped on the way, so the
  // latest of each is sent again.
  sendWorkspace(Json{{"type", "integrations"}, {"summary", integrationPill_}});
  if (activeToast_) sendWorkspace(Json{{"type", "toast"}, {"toast", *activeToast_}});
  needs_->perform(op::SendRemoteState{});
  sendShortcuts();
  // The queue is emptied by the swap before sending starts, so each message goes out once, in the
  // order it came.
  std::deque<Json> queued;
  queued.swap(queuedWorkspaceEvents_);
  for (const auto& payload : queued) sendWorkspace(payload);
}

// Connects the names the page sends to the methods above. Fields may be missing or of another
// type, so the handlers check what they need and otherwise do nothing or use a plain default.
void WorkspaceController::fillActions(PageActions& actions) {
  using Body = const Json&;
  auto on = [&](const char* name, std::function<void(Body)> f) { actions.setBody(name, anchor_.bind(std::move(f))); };
  on("workspaceShow", [this](Body b) { showWorkspace(jsonBool(b, "expanded").value_or(false), false, std::nullopt); });
  on("workspaceProfileChanged", [this](Body) { refreshWorkspaceState(); });
  on("workspaceReady", [this](Body) { workspaceReadyAction(); });
  on("workspaceExpand", [this](Body b) {
    workspaceExpanded_ = jsonBool(b, "expanded").value_or(false);
    workspaceCoordinator_.present(workspaceExpanded_ ? Presentation::expanded : Presentation::compact);
    if (workspaceSurface_) workspaceSurface_->makeKey();
    positionWorkspace(true);
    sendWorkspaceState();
  });
  // The pointer is usually still over the panel when the user closes it, so hovering is
  // suppressed; otherwise it could open again at once.
  on("workspaceClose", [this](Body) { hideWorkspace(true, true); });
  on("workspaceAgentSelected", [this](Body b) {
    auto id = jsonString(b, "agent_id");
    if (!id || graphemeCount(*id) > 128) return;
    // The id has to be in the list from the last poll, so the page cannot select an agent that is
    // not known here.
    bool listed = std::any_of(workspaceAgents_.begin(), workspaceAgents_.end(),
                              [&](const Json& agent) { return jsonString(agent, "id") == id; });
    if (!listed) return;
    // The selection changes at once and the service is told afterwards. The token lets the reply
    // check that its own selection is still the one in progress, so an older reply cannot disturb
    // a newer choice.
    Uuid token = workspaceAgentSelection_.select(*id);
    workspaceCoordinator_.present(Presentation::expanded);
    workspaceExpanded_ = true;
    if (workspaceSurface_) workspaceSurface_->makeKey();
    host_->localService().agentRequest(
        "/api/agents", Json{{"action", "select"}, {"agent_id", *id}}, anchor_.bind([this, token](LocalReply result) {
          if (!workspaceAgentSelection_.selectionFinished(token)) return;
          if (!result)
            sendWorkspace(
                Json{{"type", "notice"}, {"detail", "Agent selection was not saved. " + result.error().sentence}});
          // Asked after a success and after a failure, so the list and the selection match the
          // service again.
          refreshAgentState();
        }));
    positionWorkspace(true);
    sendWorkspaceState();
  });
  on("workspaceUnread", [this](Body b) {
    auto it = b.find("count");
    // A whole number from 0 to 100,000 is needed: 3 passes, while 3.5 and the text "3" are
    // ignored. The value holds until the next poll puts its own total in place.
    if (it == b.end() || !it->is_number_integer()) return;
    int64_t count = it->get<int64_t>();
    if (count < 0 || count > 100000) return;
    workspaceUnread_ = count;
    sendWorkspaceState();
  });
  on("workspaceOpenURL", [this](Body b) {
    auto url = jsonString(b, "url");
    if (!url) return;
    if (auto valid = NativeWorkspaceURL::validated(*url, static_cast<int>(host_->localService().port())))
      platform().workspace->openURL(*valid);
  });
  on("workspaceResize", [this](Body b) {
    // The stored size belongs to the expanded form, so a size reported by any other presentation
    // must not replace it.
    if (workspaceCoordinator_.presentation != Presentation::expanded) return;
    auto w = jsonNumber(b, "width"), h = jsonNumber(b, "height");
    if (!w || !h) return;
    // The page's height includes the notch band and the stored size does not: 532 with a band of
    // 32 is checked as 500.
    double band = workspaceSurface_ && workspaceSurface_->metrics() ? workspaceSurface_->metrics()->band : 0;
    auto size = NativeWorkspaceGeometry::validSize(*w, *h - band);
    if (!size) return;
    workspaceDesiredSize_ = *size;
    saveWorkspaceSize();
    // Not animated, so the panel keeps up with the size the page asks for.
    positionWorkspace(false);
  });
  on("workspaceScreenAction", [this](Body b) {
    // The proposal is copied into a shared object, so the review can go on after this message is
    // gone.
    const Json* proposal = jsonObject(b, "proposal");
    if (proposal) needs_->perform(op::ReviewScreenProposal{std::make_shared<const Json>(*proposal)});
  });
  on("workspaceCopy", [this](Body b) {
    auto text = jsonString(b, "text");
    if (!text || graphemeCount(*text) > 2000) return;
    if (Pasteboard* board = platform().pasteboard) {
      board->clearContents();
      board->setString(*text);
    }
  });
  on("workspaceMail", [this](Body b) {
    auto url = NativeMail::url(jsonString(b, "to").value_or(""), jsonString(b, "subject").value_or(""),
                               jsonString(b, "body").value_or(""));
    if (url) platform().workspace->openURL(*url);
  });
  on("workspaceToastDismiss", [this](Body b) {
    auto id = jsonString(b, "id");
    // A dismissal for a toast that has since been replaced does not match the id and must not
    // close the new one.
    if (id && activeToast_ && jsonString(*activeToast_, "id") == id) endToast();
  });
  on("workspaceToastAction", [this](Body b) {
    auto id = jsonString(b, "id");
    auto action = jsonString(b, "toast_action");
    if (!id || !action || !activeToast_ || jsonString(*activeToast_, "id") != id) return;
    // Copied, because handling the action can clear activeToast_ while the toast is still being
    // read.
    Json toast = *activeToast_;
    handleToastAction(*action, toast, jsonString(b, "integration_id"));
  });
  on("workspaceSuggestionsSetting", [this](Body b) {
    auto enabled = jsonBool(b, "enabled");
    if (!enabled) return;
    suggestions().setEnabled(*enabled);
    sendWorkspaceState();
  });
  on("workspaceShortcutRecord", [this](Body b) {
    auto slot = ShortcutSlot::fromRawValue(jsonString(b, "slot").value_or(""));
    if (slot) startShortcutRecording(*slot);
  });
  on("workspaceShortcutCancel", [this](Body) { stopShortcutRecording(); });
  on("workspaceShortcutSave", [this](Body) {
    // What gets saved is the recorder's own candidate; nothing is taken from the message. Without
    // a finished candidate the request is ignored and the recording goes on.
    if (!shortcutRecorder_ || !shortcutRecorder_->ready() || !shortcutRecorder_->candidate) return;
    saveRecordedShortcut(*shortcutRecorder_->candidate, shortcutRecorder_->slot);
  });
  on("workspaceShortcutReset", [this](Body) {
    // The recording is dropped before the defaults are restored. stopShortcutRecording then
    // removes the monitor and resumes the shortcuts, whether or not a recording was running.
    shortcutRecorder_.reset();
    if (tovik_) tovik_->resetShortcuts();
    stopShortcutRecording();
    shortcutsChanged();
  });
  on("workspaceAccountRefresh",
     [this](Body) { runBarScript("window.qvRefreshAccountToken?.();window.qvAccountReload?.()"); });
  on("workspaceOpen", [this](Body b) {
    // The name is placed in a script below, so just these views are let through.
    static const std::set<std::string> views{"files", "ask", "tasks", "routines", "settings", "profile"};
    auto view = jsonString(b, "view");
    if (!view || !views.count(*view)) return;
    // The workspace goes away completely before the bar is shown, so the two are not open
    // together.
    hideWorkspace(false, false);
    host_->setBarHidden(false);
    host_->positionBar(true);
    // dump() adds the quotes that a JavaScript string needs, so files becomes
    // window.setView?.("files").
    runBarScript(*view == "settings" ? std::string("window.settings?.()")
                                     : "window.setView?.(" + Json(*view).dump() + ")");
  });
  on("workspaceTovik", [this](Body) {
    // The workspace is hidden first to leave the notch free for the companion.
    hideWorkspace(false, false);
    if (tovik_) {
      tovik_->setOnboarding(false);
      tovik_->showManually();
    }
  });
}

}  // namespace qv
