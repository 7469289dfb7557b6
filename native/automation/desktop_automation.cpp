/*
 * Drives one chosen app in rounds: it captures the app's window and control labels, emits them as
 * an observation, and takes one step against that snapshot. In control mode act checks the step,
 * asks for approval where needed and sends synthetic input; in tutorial mode guide highlights a
 * control and waits for the user's click. Either way the next observation follows after a short
 * delay. Asynchronous work carries the run token from when it began and is dropped once that run
 * has ended. The busy flag keeps observations and steps from overlapping, and fail and stop both
 * end the run.
 */
#include "native/automation/desktop_automation.h"

#include <cmath>
#include <deque>
#include <utility>

#include "native/automation/screen_safety.h"
#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/base/text.h"
#include "native/base/uuid.h"
#include "native/platform/jpeg.h"
#include "native/platform/key_events.h"
#include "native/platform/permissions.h"
#include "native/platform/platform.h"
#include "native/platform/screen_capture.h"
#include "native/platform/screens.h"
#include "native/platform/synthetic_input.h"
#include "native/platform/workspace.h"

namespace qv {

namespace {
constexpr uint16_t kEscapeKeyCode = 53;
// In seconds, so a run stops itself after 30 minutes.
constexpr double kRunLimit = 1800;
// In seconds; a step that comes 20 seconds or more after its snapshot is not performed, and the
// window is observed again.
constexpr double kObservationLifetime = 20;
constexpr int kStepCap = 30;
constexpr size_t kMaxTypedCharacters = 3000;
// Counted in UTF-16 units, not characters.
constexpr size_t kTypingChunk = 20;
constexpr int32_t kScrollPixels = 350;

constexpr const char* kUnsupportedApp = "Choose a supported app. Shells and system security apps are excluded.";
constexpr const char* kNeedPermissions = "Allow Screen Recording and Accessibility for Quorvel, then reopen the app.";
constexpr const char* kUnsupportedShortcut = "Unsupported shortcut";

struct KeyName {
  const char* name;
  uint16_t code;
};
// CMD+A has code 0, so a code cannot double as "not found"; execute keeps a pointer to the entry
// instead. The codes name plain keys, and the CMD+ prefix is what adds the command flag.
constexpr KeyName kKeys[] = {{"TAB", 48},       {"ESC", 53},   {"ENTER", 36}, {"SPACE", 49},
                             {"UP", 126},       {"DOWN", 125}, {"LEFT", 123}, {"RIGHT", 124},
                             {"BACKSPACE", 51}, {"CMD+A", 0},  {"CMD+F", 3}};

// Keys that only move focus or the selection, or back out: the only ones sent without approval.
bool isNavigationKey(std::string_view key) {
  // ENTER and SPACE can press the focused control and BACKSPACE can delete, so they are left out.
  return key == "TAB" || key == "ESC" || key == "UP" || key == "DOWN" || key == "LEFT" || key == "RIGHT";
}

// These are searched for as substrings of a lower-cased label, so entries must be in lower case.
// "send" also matches "Resend"; a match too many costs only an approval.
constexpr const char* kRiskyWords[] = {"delete",  "remove",   "save",  "send",     "publish", "submit",
                                       "pay",     "purchase", "buy",   "transfer", "accept",  "agree",
                                       "install", "allow",    "share", "confirm",  "sign in", "log in"};

// Covers tab and the Unicode space separators, but not line breaks.
bool isSpaceOrTab(char32_t c) {
  return c == '\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
// Empty text counts as blank too.
bool onlySpacesAndTabs(std::string_view text) {
  for (char32_t c : codePoints(text))
    if (!isSpaceOrTab(c)) return false;
  return true;
}

// Used both to filter the list and to refuse a run, so a pid given directly to start meets the
// same rule as a listed one.
bool prohibitedBundle(const RunningApplication& app) {
  std::string bundle = app.bundleIdentifier.value_or("");
  for (const auto& banned : NativeScreenSafety::prohibited())
    if (bundle == banned) return true;
  return false;
}

// Both ends are allowed. A value outside them is refused rather than clamped: 1.2 gives no result,
// and the step is not carried out.
std::optional<double> fraction(const Json& step, std::string_view key) {
  auto v = jsonNumber(step, key);
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 1) return std::nullopt;
  return v;
}
}  // namespace

DesktopAutomation::DesktopAutomation(const Platform& platform, Executor& mainQueue, const Clock& clock, int ownPid)
    : platform_(platform), main_(mainQueue), clock_(clock), ownPid_(ownPid) {}

// Removes the monitors without calling stop, so destruction emits no event and does not touch the
// highlight. A token of 0 means no monitor.
DesktopAutomation::~DesktopAutomation() {
  KeyEventMonitors* keys = platform_.keyEvents;
  for (int token : {globalKeyMonitor_, globalMouseMonitor_, localMonitor_})
    if (token != 0 && keys) keys->removeMonitor(token);
}

void DesktopAutomation::emit(const std::string& kind) { emit(kind, Json::object()); }

// kind and runID are written last, so members of the same name in fields are replaced. Outside a
// run the id is empty, so an event that must carry it has to be emitted before runID_ is reset.
void DesktopAutomation::emit(const std::string& kind, Json fields) {
  Json payload = std::move(fields);
  payload["kind"] = kind;
  payload["runID"] = runID_.value_or("");
  if (event) event(payload);
}

void DesktopAutomation::apps() {
  Json list = Json::array();
  for (const RunningApplication& app : platform_.workspace->runningApplications()) {
    if (app.activationPolicy != ActivationPolicy::regular || app.pid == ownPid_ || prohibitedBundle(app)) continue;
    list.push_back(
        {{"pid", app.pid}, {"name", app.localizedName.value_or("App")}, {"bundle", app.bundleIdentifier.value_or("")}});
  }
  emit("apps", {{"apps", std::move(list)},
                {"screen", platform_.permissions->screenCapturePreflight()},
                {"accessibility", platform_.accessibility->isTrusted()}});
}

// The requests' own results are ignored; apps reads both permissions afresh and reports them with
// the list.
void DesktopAutomation::requestPermission(const std::string& kind) {
  if (kind == "screen") (void)platform_.permissions->screenCaptureRequest();
  if (kind == "accessibility") (void)platform_.accessibility->requestTrust();
  apps();
}

// Any earlier run ends silently first, even when the new one is then refused, so these errors
// carry no run id.
void DesktopAutomation::start(const std::string& id, int32_t target, const std::string& mode) {
  stop(false);
  auto app = target > 0 ? platform_.workspace->runningApplication(target) : std::nullopt;
  if ((mode != "control" && mode != "tutorial") || !app || app->terminated || target == ownPid_ ||
      prohibitedBundle(*app))
    return emit("error", {{"message", kUnsupportedApp}});
  if (!platform_.permissions->screenCapturePreflight() || !platform_.accessibility->isTrusted())
    return emit("error", {{"message", kNeedPermissions}});

  runID_ = id;
  // The caller supplies the id and may use it again; a fresh token lets late callbacks tell two
  // runs with the same id apart.
  runToken_ = Uuid::random().upper();
  pid_ = target;
  mode_ = mode;
  stepCount_ = 0;
  // Escape should stop the run wherever it is pressed. On macOS a global monitor does not see this
  // app's own events, hence the local one.
  if (KeyEventMonitors* keys = platform_.keyEvents) {
    globalKeyMonitor_ = keys->addGlobalKeyDownMonitor(anchor_.bind([this](const KeyDownEvent& e) { watchKey(e); }));
    globalMouseMonitor_ = keys->addGlobalLeftMouseUpMonitor(anchor_.bind([this] { watchMouseUp(); }));
    // The key press still reaches our own window.
    localMonitor_ = keys->addLocalKeyDownMonitor(
        [weak = anchor_.bind([this](const KeyDownEvent& e) { watchKey(e); })](const KeyDownEvent& e) mutable {
          weak(e);
          return false;
        });
  }
  // stop cancels this timer, so it is posted as a separate task and runs after the timer's
  // callback has returned.
  timeout_ = main_.postAfter(kRunLimit, anchor_.bind([this] { main_.post(anchor_.bind([this] { stop(true); })); }));
  platform_.workspace->activate(pid_);
  observe();
}

// Can be called with no run active. The event goes out before the id is cleared, and clearing the
// token makes callbacks still under way drop their results.
void DesktopAutomation::stop(bool notify) {
  if (notify && runID_) emit("stopped", {{"message", "Stopped"}});
  runID_.reset();
  runToken_.clear();
  snapshot_.reset();
  expected_.reset();
  expecting_ = false;
  // Dropped callbacks return without touching this flag, so it must be cleared here or the next
  // run could not observe.
  busy_ = false;
  pending_.reset();
  timeout_.cancel();
  if (KeyEventMonitors* keys = platform_.keyEvents)
    for (int* token : {&globalKeyMonitor_, &globalMouseMonitor_, &localMonitor_}) {
      if (*token != 0) keys->removeMonitor(*token);
      *token = 0;
    }
  if (clearHighlight) clearHighlight();
}

// The error goes out first, while the run id is still set; stop then ends the run without a second
// event.
void DesktopAutomation::fail(const std::string& message) {
  emit("error", {{"message", message}});
  stop(false);
}

// Gives up waiting for the highlighted click and looks again at once. If an observation is already
// under way, observe does nothing.
void DesktopAutomation::check() {
  expecting_ = false;
  expected_.reset();
  if (clearHighlight) clearHighlight();
  observe();
}

void DesktopAutomation::watchKey(const KeyDownEvent& event) {
  if (event.keyCode == kEscapeKeyCode && runID_) stop(true);
}

// Acts only while guide's highlight is waiting, and only for a click inside it with the selected
// app in front.
void DesktopAutomation::watchMouseUp() {
  if (!runID_ || !expecting_ || !expected_) return;
  auto front = platform_.workspace->frontmostApplication();
  if (!front || front->pid != pid_) return;
  Point pointer = platform_.screens->pointerLocation();
  auto screens = platform_.screens->screens();
  // The pointer is measured upward from the bottom of the first screen, the highlight downward
  // from its top. With a top of 900, a pointer y of 700 becomes 200.
  double top = screens.empty() ? 0 : screens.front().frame.maxY();
  if (!expected_->contains(Point{pointer.x, top - pointer.y})) return;
  // Cleared before the delay, so a second click in that half second does not schedule another
  // observation.
  expecting_ = false;
  expected_.reset();
  if (clearHighlight) clearHighlight();
  lastResult_ = "User clicked the highlighted control. Verify the actual new screen state before advancing.";
  emit("checking", {{"message", "Checking your click\u2026"}});
  main_.postAfter(0.5, anchor_.bind([this, token = runToken_] {
    if (runToken_ == token) observe();
  }));
}

// --- Observation ---

std::string DesktopAutomation::attribute(const AXElement& element, std::string_view name) {
  // An attribute that is missing or not a string reads as empty text.
  return platform_.accessibility->copyAttributeAs<std::string>(element, name).value_or("");
}

std::optional<Rect> DesktopAutomation::focusedWindowFrame(int32_t pid) {
  Accessibility& ax = *platform_.accessibility;
  AXElement app = ax.applicationElement(pid);
  if (!app) return std::nullopt;
  // A short limit keeps an unresponsive app from holding up this thread for long.
  ax.setMessagingTimeout(app, 0.15);
  auto window = ax.copyAttributeAs<AXElement>(app, AXAttribute::focusedWindow);
  if (!window) return std::nullopt;
  auto position = ax.copyAttributeAs<Point>(*window, AXAttribute::position);
  auto size = ax.copyAttributeAs<Size>(*window, AXAttribute::size);
  if (!position || !size) return std::nullopt;
  return Rect(*position, *size);
}

// Zero only for equal frames. A window moved by 10 and 20 and made 10 shorter is at distance 40.
double DesktopAutomation::distance(const Rect& a, const Rect& b) {
  return std::abs(a.minX() - b.minX()) + std::abs(a.minY() - b.minY()) + std::abs(a.width() - b.width()) +
         std::abs(a.height() - b.height());
}

// Walks the focused window's controls breadth first, so when a limit cuts the walk short, the
// controls nearest the window are the ones kept.
std::string DesktopAutomation::controlLabels(int32_t pid) {
  Accessibility& ax = *platform_.accessibility;
  AXElement app = ax.applicationElement(pid);
  std::optional<AXElement> window;
  if (app) {
    ax.setMessagingTimeout(app, 0.15);
    window = ax.copyAttributeAs<AXElement>(app, AXAttribute::focusedWindow);
  }
  if (!window) return "Accessibility labels unavailable";
  std::deque<std::pair<AXElement, int>> queue{{*window, 0}};
  std::string out;
  bool first = true;
  int visited = 0;
  double start = clock_.uptime();
  // The time limit is tested between elements, so a slow one can overrun the half second by its
  // own calls.
  while (!queue.empty() && visited < 180 && clock_.uptime() - start < 0.5) {
    auto [el, depth] = std::move(queue.front());
    queue.pop_front();
    ++visited;
    ax.setMessagingTimeout(el, 0.1);
    std::string role = attribute(el, AXAttribute::role);
    // A password field is skipped before its label is added or its children are queued, so neither
    // reaches the observation.
    if (attribute(el, AXAttribute::subrole) == AXSubroleValue::secureTextField) continue;
    std::string label = attribute(el, AXAttribute::title) + " " + attribute(el, AXAttribute::description);
    // With no title and no description the label is a single space, which adds no line.
    if (!onlySpacesAndTabs(label)) {
      if (!first) out += '\n';
      out += role + ": " + graphemePrefix(label, 120);
      first = false;
    }
    // The window has depth 0 and elements at depth 5 still queue their children, so the walk
    // reaches depth 6.
    if (depth <= 5)
      if (auto children = ax.copyAttributeAs<std::vector<AXElement>>(el, AXAttribute::children))
        for (size_t i = 0; i < children->size() && i < 40; ++i) queue.emplace_back((*children)[i], depth + 1);
  }
  return graphemePrefix(out, 12'000);
}

// The run may end before the posted task starts, so the token is checked again there; otherwise an
// old failure would end a newer run.
void DesktopAutomation::deliverFailure(const std::string& token, const std::string& message) {
  main_.post(anchor_.bind([this, token, message] {
    if (runToken_ != token || !runID_) return;
    busy_ = false;
    fail(message);
  }));
}

// The busy flag stays set across both capture calls, until the snapshot is stored or the failure
// is delivered.
void DesktopAutomation::observe() {
  if (!runID_ || busy_) return;
  auto app = platform_.workspace->runningApplication(pid_);
  if (!app || app->terminated) return fail("The selected app closed.");
  busy_ = true;
  emit("observing", {{"message", "Looking at " + app->localizedName.value_or("your app")}});
  std::string appName = app->localizedName.value_or("App");
  platform_.screenCapture->shareableContent(anchor_.bindPost(main_, [this, token = runToken_, pid = pid_,
                                                                     appName](ShareableContentResult content) {
    if (runToken_ != token || !runID_) return;
    if (!content) return deliverFailure(token, content.error());
    auto focused = focusedWindowFrame(pid);
    const ShareableWindow* chosen = nullptr;
    // Picks among the app's layer 0 windows larger than 80 by 60: the one whose frame is nearest
    // the focused window's or, if that frame is unknown, the one with the largest area.
    for (const ShareableWindow& w : content->windows) {
      if (w.ownerPid != pid || w.layer != 0 || !(w.frame.width() > 80) || !(w.frame.height() > 60)) continue;
      if (!chosen) {
        chosen = &w;
      } else if (focused ? distance(w.frame, *focused) < distance(chosen->frame, *focused)
                         : w.frame.width() * w.frame.height() > chosen->frame.width() * chosen->frame.height()) {
        chosen = &w;
      }
    }
    if (!chosen) return deliverFailure(token, "No visible window in the selected app");
    // The longer side is brought down to 1600 and small windows are not enlarged: 3200 by 1800
    // becomes 1600 by 900. The floor of 1 below keeps a very thin window from getting a zero side.
    double scale = std::min(1.0, 1600 / std::max(chosen->frame.width(), chosen->frame.height()));
    int width = std::max(1, static_cast<int>(chosen->frame.width() * scale));
    int height = std::max(1, static_cast<int>(chosen->frame.height() * scale));
    // chosen points into content, which does not outlive this callback, so the capture's callback
    // needs its own copy.
    ShareableWindow window = *chosen;
    platform_.screenCapture->captureWindow(
        window.windowID, width, height, false,
        anchor_.bindPost(main_, [this, token, pid, appName, window, width, height](CaptureResult result) {
          if (runToken_ != token || !runID_) return;
          if (!result) return deliverFailure(token, result.error());
          // The image is ours to size: anything else is a capture fault, not a picture to send.
          if (result->width != width || result->height != height)
            return deliverFailure(token, "Cannot encode app screenshot");
          auto jpeg = encodeJpeg(*result, 82);
          if (!jpeg) return deliverFailure(token, "Cannot encode app screenshot");
          std::string controls = controlLabels(pid);
          std::string image = "data:image/jpeg;base64," + base64Encode(*jpeg);
          main_.post(anchor_.bind([this, token, pid, appName, window, image = std::move(image),
                                   controls = std::move(controls)] {
            if (runToken_ != token || !runID_) return;
            busy_ = false;
            // The new id makes steps that quote an older observation be ignored. The lifetime
            // counts from here, after the image and labels are ready.
            snapshot_ = Snapshot{Uuid::random().upper(), window.frame, window.windowID, clock_.uptime()};
            // An approval asked for on the previous snapshot lapses.
            pending_.reset();
            emit("observation",
                 {{"observation",
                   {{"pid", pid}, {"app", appName}, {"image", image}, {"controls", controls}, {"result", lastResult_}}},
                  {"snapshotID", snapshot_->id}});
          }));
        }));
  }));
}

// --- Tutorial step ---

void DesktopAutomation::guide(const std::string& id, const std::string& snapshotID, const Json& step) {
  // A step for another run, mode or snapshot is ignored without an error, as it may simply have
  // arrived late.
  if (!runID_ || *runID_ != id || mode_ != "tutorial") return;
  if (!snapshot_ || snapshot_->id != snapshotID) return;
  auto x = fraction(step, "x"), y = fraction(step, "y");
  if (!x || !y) return;
  // Sizes are fractions of the window; a missing one becomes 0.04.
  auto size = [&](std::string_view key) { return std::clamp(jsonNumber(step, key).value_or(0.04), 0.015, 0.5); };
  double w = size("width"), h = size("height");
  const Rect& f = snapshot_->frame;
  // x and y give the centre. With x 0.5 and width 0.2 on a window 1000 wide starting at 100, the
  // box starts at 500 and is 200 wide. The floor of 0 holds the left and top edges inside; the
  // intersection trims the others.
  Rect r(f.minX() + std::max(0.0, *x - w / 2) * f.width(), f.minY() + std::max(0.0, *y - h / 2) * f.height(),
         w * f.width(), h * f.height());
  r = r.intersection(f);
  expected_ = r;
  expecting_ = true;
  auto instruction = jsonString(step, "instruction");
  if (highlight) highlight(r, graphemePrefix(instruction.value_or("Click here"), 90));
  if (platform_.workspace->runningApplication(pid_)) platform_.workspace->activate(pid_);
  emit("waiting", {{"message", instruction.value_or("Click the highlighted control")}});
}

// --- Control step: checks and approval ---

void DesktopAutomation::askApproval(const Json& step, const Snapshot& snap) {
  // The step is kept as its dumped text, so a later approval holds only if the step comes back
  // with the same content.
  pending_ = PendingApproval{runToken_, snap.id, dumpJson(step)};
  emit("approval", {{"step", step}, {"snapshotID", snap.id}});
}

void DesktopAutomation::act(const std::string& id, const std::string& snapshotID, const Json& step, bool approved) {
  if (!runID_ || *runID_ != id || busy_ || mode_ != "control") return;
  if (!snapshot_ || snapshot_->id != snapshotID) return;
  Snapshot snap = *snapshot_;
  // Expiry does not end the run: the step is dropped, and the next observation reports that it was
  // not executed.
  if (clock_.uptime() - snap.time >= kObservationLifetime) {
    lastResult_ = "Previous action expired without execution. Re-evaluate.";
    return observe();
  }
  if (stepCount_ >= kStepCap) return fail("Thirty actions reached. Review progress before starting again.");
  std::string action = jsonString(step, "action").value_or("");
  if (action != "click" && action != "type" && action != "key" && action != "scroll" && action != "wait")
    return fail("Unsupported app action");

  // Approval counts only for the very step this run asked about, on this snapshot.
  const bool granted = approved && pending_ && pending_->runToken == runToken_ && pending_->snapshotID == snap.id &&
                       pending_->step == dumpJson(step);
  auto key = jsonString(step, "key");
  // A missing risk counts as risky. A scroll marked "navigation" goes ahead, but the same scroll
  // carrying the key "ENTER" asks first.
  const bool needsApproval = jsonString(step, "risk") != "navigation" || action == "type" ||
                             (key && !isNavigationKey(*key)) || (action == "key" && !key);
  if (!granted && needsApproval) return askApproval(step, snap);

  // An approval is used up here, so it covers one attempt.
  pending_.reset();
  busy_ = true;
  // The windows are listed again because click positions come from the snapshot's frame; if the
  // window has moved or resized at all, they would land elsewhere.
  platform_.screenCapture->shareableContent(
      anchor_.bindPost(main_, [this, token = runToken_, snap, step, granted](ShareableContentResult content) {
        if (runToken_ != token || !runID_) return;
        busy_ = false;
        if (!content) return fail(content.error());
        for (const ShareableWindow& w : content->windows) {
          if (w.windowID != snap.window || w.ownerPid != pid_) continue;
          if (w.frame == snap.frame) return execute(step, snap, granted);
          break;
        }
        fail("The app window moved. Check again before continuing.");
      }));
}

// --- Performing a step ---

void DesktopAutomation::execute(const Json& step, const Snapshot& snap, bool approved) {
  // The app or a permission may have gone since the run started, so both are checked again just
  // before input is sent.
  auto app = platform_.workspace->runningApplication(pid_);
  if (!app || app->terminated || !platform_.accessibility->isTrusted() ||
      !platform_.permissions->screenCapturePreflight())
    return fail("App permissions are unavailable.");
  platform_.workspace->activate(pid_);
  std::string action = jsonString(step, "action").value_or("");
  Accessibility& ax = *platform_.accessibility;
  AXElement appElement = ax.applicationElement(pid_);
  ax.setMessagingTimeout(appElement, 0.15);
  SyntheticInput& input = *platform_.input;
  const pid_t target = pid_;

  if (action == "click") {
    auto x = fraction(step, "x"), y = fraction(step, "y");
    if (!x || !y) return fail("Invalid click position");
    // A window starting at 200 and 1000 wide turns x 0.25 into 450.
    Point point{snap.frame.minX() + *x * snap.frame.width(), snap.frame.minY() + *y * snap.frame.height()};
    // The hit test takes single-precision coordinates.
    auto hit = ax.elementAtPosition(appElement, Point{static_cast<float>(point.x), static_cast<float>(point.y)});
    // Nothing is known about the target here, so only an approved click goes on.
    if (!hit) {
      if (!approved) return askApproval(step, snap);
    } else {
      std::string label =
          toLower(attribute(*hit, AXAttribute::title) + " " + attribute(*hit, AXAttribute::description));
      // Tested before approval is considered, so even an approved click on a password field ends
      // the run.
      if (attribute(*hit, AXAttribute::subrole) == AXSubroleValue::secureTextField)
        return fail("This step needs you to enter credentials yourself.");
      if (!approved) {
        for (const char* word : kRiskyWords)
          if (label.find(word) != std::string::npos) return askApproval(step, snap);
        // A control without a label cannot be judged by its words, so it needs approval too.
        if (onlySpacesAndTabs(label)) return askApproval(step, snap);
      }
    }
    input.postToProcess(target,
                        SyntheticEvent::mouse(SyntheticEventType::leftMouseDown, point, SyntheticMouseButton::left, 1));
    input.postToProcess(target,
                        SyntheticEvent::mouse(SyntheticEventType::leftMouseUp, point, SyntheticMouseButton::left, 1));
  } else if (action == "type") {
    auto text = jsonString(step, "text");
    // act already asks before typing; this second check keeps unapproved text out whatever path
    // led here.
    if (!approved || !text || graphemeCount(*text) > kMaxTypedCharacters) return fail("Review text before typing it.");
    auto focused = ax.copyAttributeAs<AXElement>(appElement, AXAttribute::focusedUIElement);
    if (!focused) return fail("Click a text field first.");
    if (attribute(*focused, AXAttribute::subrole) == AXSubroleValue::secureTextField)
      return fail("Enter credentials yourself.");
    // 45 units go out as 20, 20 and 5. When the 20th unit opens a surrogate pair, that chunk ends
    // at 19 and the pair starts the next one.
    std::u16string units = toUtf16(*text);
    for (size_t at = 0; at < units.size();) {
      size_t n = std::min(kTypingChunk, units.size() - at);
      // Never cut a surrogate pair in half: the halves would each arrive as a replacement character.
      if (n == kTypingChunk && at + n < units.size() && units[at + n - 1] >= 0xD800 && units[at + n - 1] <= 0xDBFF) --n;
      std::string chunk = toUtf8(units.substr(at, n));
      input.postToProcess(target, SyntheticEvent::text(chunk, true));
      input.postToProcess(target, SyntheticEvent::text(chunk, false));
      at += n;
    }
  } else if (action == "key") {
    auto key = jsonString(step, "key");
    const KeyName* found = nullptr;
    for (const KeyName& k : kKeys)
      if (key && *key == k.name) found = &k;
    if (!found) return fail(kUnsupportedShortcut);
    if (!approved && !isNavigationKey(*key)) return fail(kUnsupportedShortcut);
    SyntheticEventFlags flags = key->rfind("CMD+", 0) == 0 ? SyntheticFlag::command : 0;
    input.postToProcess(target, SyntheticEvent::key(found->code, true, flags));
    input.postToProcess(target, SyntheticEvent::key(found->code, false, flags));
  } else if (action == "scroll") {
    auto direction = jsonString(step, "direction");
    // A missing direction differs from both words, so it fails here as well and the dereference
    // below has a value.
    if (direction != "up" && direction != "down") return fail("Invalid scroll direction");
    Point centre{snap.frame.midX(), snap.frame.midY()};
    input.postToProcess(target,
                        SyntheticEvent::scroll(centre, 0, *direction == "down" ? -kScrollPixels : kScrollPixels));
  }
  // "wait" matches no branch above and comes straight here, so it counts as a step and leads to a
  // new observation.
  afterStep(step, action);
}

// Dropping the snapshot makes a second step on the same picture be ignored until observe stores a
// new one.
void DesktopAutomation::afterStep(const Json& step, const std::string& action) {
  snapshot_.reset();
  pending_.reset();
  ++stepCount_;
  lastResult_ = "Performed " + action + ". Verify success in the new screenshot.";
  emit("acting", {{"message", jsonString(step, "instruction").value_or(action)}});
  // The delay gives the app time to react before the next capture; the token check drops it if the
  // run has ended meanwhile.
  main_.postAfter(0.8, anchor_.bind([this, token = runToken_] {
    if (runID_ && runToken_ == token) observe();
  }));
}

}  // namespace qv
