/*
 * Turns a request to click, insert a draft or point at a control into a proposal, and later
 * carries it out if the target still looks the same. propose finds a single target through the
 * accessibility interface and records its frames, text, selection and a signature of its window.
 * execute reads these again and rejects on a difference before it touches the app. Rejections
 * complete before execute returns; after a write or press, the completion comes later through the
 * main queue. targetStillMatches is a lighter check that changes nothing.
 */
#include "native/automation/screen_executor.h"

#include <cmath>
#include <deque>
#include <utility>

#include "native/base/executor.h"
#include "native/base/text.h"
#include "native/platform/permissions.h"
#include "native/platform/platform.h"
#include "native/platform/window_list.h"
#include "native/platform/workspace.h"

namespace qv {

namespace {
// Seconds. Set on an element before it is queried, so an unresponsive app holds up the calling
// thread only briefly per call.
constexpr double kReadTimeout = 0.15;
// Seconds, measured from the proposal's creation rather than from the moment of approval.
constexpr double kApprovalLifetime = 30;

constexpr const char* kDomain = "Hey Lorrin screen action";
// The numbered sentences are refusals from propose; the named ones further down are results
// reported by execute.
constexpr const char* kR1 =
    "Enable Accessibility and Screen Recording before reviewing a screen action. No permission was requested "
    "automatically.";
constexpr const char* kR2 =
    "Choose a visible supported app. Terminal, security, and system settings fields are excluded.";
constexpr const char* kR3 = "This action is unavailable. Navigation requires an approved click on a real control.";
constexpr const char* kR4 = "The app needs one visible focused window. Choose it and try again.";
constexpr const char* kR5 = "Focus a visible editable nonsecure text field first. Hey Lorrin will not guess a field.";
constexpr const char* kR6 = "This field cannot safely accept the reviewed draft. Nothing was inserted.";
constexpr const char* kR7 =
    "The focused field does not have that exact label. Focus the intended field or clarify the target.";
constexpr const char* kR8 = "Name one exact visible control before asking Hey Lorrin to click.";
constexpr const char* kR9 =
    "No unique visible pressable control matches that name. Specify the target instead of guessing.";
constexpr const char* kR10 = "More than one control has that name. Clarify which one you mean.";
constexpr const char* kR11 = "The target is hidden, disabled, or secure. Nothing was changed.";

constexpr const char* kExpired = "The approval or target expired or changed. Nothing was executed.";
constexpr const char* kFocusChanged = "The focused app window changed. Review a new proposal.";
constexpr const char* kFieldChanged = "The focused field, selection, or its text changed. Nothing was inserted.";
constexpr const char* kInsertRefused = "macOS rejected the insertion. Nothing was submitted.";
constexpr const char* kVerified =
    "The draft is visible in the field and was verified by Accessibility readback. No Return, submit, or send action "
    "was performed.";
constexpr const char* kReadbackDiffers =
    "Insertion was requested, but field readback did not match. Review it yourself. No Return, submit, or send "
    "action was performed.";
constexpr const char* kInsertCancelled =
    "Stopped after insertion was requested. Review the field; its final contents were not verified.";
constexpr const char* kLabelChanged = "The control's label changed. Review a new proposal.";
constexpr const char* kPressRefused = "macOS rejected the press. Its effect was not verified.";
constexpr const char* kPressAccepted =
    "macOS accepted the press of the reviewed control. Its outcome is not yet verified; share a fresh screen or "
    "inspect it before continuing.";
constexpr const char* kPressCancelled = "Stopped after the press. Its effect was not verified.";

// A missing value and one that is not a boolean both give "-", distinct from "no", so a control
// that starts reporting false also changes the window signature.
std::string stateToken(std::optional<AXValue> v) {
  if (v)
    if (const bool* b = std::get_if<bool>(&*v)) return *b ? "yes" : "no";
  return "-";
}

// Points, sizes and ranges are kinds that macOS wraps in an AXValue object. propose uses this to
// separate a selection of a foreign type (kR5) from a wrapped value that is not a range (kR6).
bool isAXValue(const AXValue& v) {
  return std::holds_alternative<Point>(v) || std::holds_alternative<Size>(v) || std::holds_alternative<AXTextRange>(v);
}
}  // namespace

NativeScreenExecutor::NativeScreenExecutor(const Platform& platform, Executor& mainQueue, const Clock& clock,
                                           int ownPid)
    : platform_(platform), main_(mainQueue), clock_(clock), ownPid_(ownPid) {}

// Domain and code are the same for each refusal, so callers can tell them apart only by the
// message.
ScreenActionError NativeScreenExecutor::failure(std::string message) { return {kDomain, 1, std::move(message)}; }

// An empty element gives nothing instead of being queried, so the typed readers below can be
// chained without testing each link.
std::optional<AXValue> NativeScreenExecutor::value(const AXElement& element, std::string_view name) {
  if (!element) return std::nullopt;
  platform_.accessibility->setMessagingTimeout(element, kReadTimeout);
  return platform_.accessibility->copyAttribute(element, name);
}

// A failed read, a missing attribute and a value that is not text all come back as empty text.
// Where that difference matters, call value directly, as propose does for the field's contents.
std::string NativeScreenExecutor::string(const AXElement& element, std::string_view name) {
  auto v = value(element, name);
  if (v)
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return {};
}

AXElement NativeScreenExecutor::element(const AXElement& element, std::string_view name) {
  auto v = value(element, name);
  if (v)
    if (auto* e = std::get_if<AXElement>(&*v)) return *e;
  return {};
}

// Keeps "not reported" apart from false. Callers compare with == false or == true, so an app that
// does not report enabled or hidden is not refused for it.
std::optional<bool> NativeScreenExecutor::boolValue(const AXElement& element, std::string_view name) {
  auto v = value(element, name);
  if (v)
    if (auto* b = std::get_if<bool>(&*v)) return *b;
  return std::nullopt;
}

std::optional<Rect> NativeScreenExecutor::rect(const AXElement& element) {
  auto position = value(element, AXAttribute::position);
  if (!position) return std::nullopt;
  auto size = value(element, AXAttribute::size);
  if (!size) return std::nullopt;
  const Point* p = std::get_if<Point>(&*position);
  const Size* s = std::get_if<Size>(&*size);
  if (!p || !s) return std::nullopt;
  if (!std::isfinite(p->x) || !std::isfinite(p->y)) return std::nullopt;
  // Written as "not greater than zero" so that NaN, which fails every ordered comparison, is
  // refused along with zero and negative sizes.
  if (!(s->width > 0) || !(s->height > 0)) return std::nullopt;
  return Rect(*p, *s);
}

// Relies on the list running from front to back: whatever comes before the target window lies
// above it. Without a field it only asks whether the window is on screen; with one, the field must
// also lie inside the window and be uncovered.
bool NativeScreenExecutor::visible(const Rect& windowFrame, int32_t pid, std::optional<Rect> field) {
  auto windows = platform_.windowList->onScreenWindows(true);
  if (!windows) return false;
  for (const WindowListEntry& w : *windows) {
    if (w.layer != 0 || !w.bounds) continue;
    const Rect& b = *w.bounds;
    // Window list and accessibility frames may differ slightly, so each edge and size may be off
    // by less than 2 points: x 101 matches 100, but 102 does not.
    bool target = w.ownerPid == pid && std::abs(b.minX() - windowFrame.minX()) < 2 &&
                  std::abs(b.minY() - windowFrame.minY()) < 2 && std::abs(b.width() - windowFrame.width()) < 2 &&
                  std::abs(b.height() - windowFrame.height()) < 2;
    if (target) return !field || b.contains(*field);
    // Windows of this process and nearly transparent ones do not count as cover. Another window of
    // the target app does, such as a dialog above the field.
    if (field && w.ownerPid != ownPid_ && w.alpha > 0.01 && field->intersects(b)) return false;
  }
  return false;
}

// Walks the window's controls breadth first and writes one line per control. The text is only
// compared for equality, so changing the format, order or limits affects which changes execute
// notices. Field contents are left out; execute compares those separately.
std::string NativeScreenExecutor::signature(const AXElement& window) {
  std::deque<std::pair<AXElement, int>> queue{{window, 0}};
  std::string out;
  bool first = true;
  int counter = 0;
  double start = clock_.uptime();
  // The counter runs from 0 to 63, so at most 64 elements are taken. The time limit is tested
  // between elements, so one slow element can overrun it.
  while (!queue.empty() && counter <= 63 && clock_.uptime() - start < 0.35) {
    auto [el, depth] = std::move(queue.front());
    queue.pop_front();
    ++counter;
    // Leaves out the secure field and everything below it, though it still uses up one of the 64
    // places.
    if (string(el, AXAttribute::subrole) == AXSubroleValue::secureTextField) continue;
    // A button titled Save with no description and no reported states gives "AXButton|Save||-|-".
    std::string line =
        graphemePrefix(string(el, AXAttribute::role), 160) + "|" + graphemePrefix(string(el, AXAttribute::title), 160) +
        "|" + graphemePrefix(string(el, AXAttribute::description), 160) + "|" +
        stateToken(value(el, AXAttribute::selected)) + "|" + stateToken(value(el, AXAttribute::expanded));
    if (!first) out += '\n';
    out += line;
    first = false;
    if (depth < 5) {
      auto children = value(el, AXAttribute::children);
      if (children)
        if (auto* list = std::get_if<std::vector<AXElement>>(&*children))
          for (size_t i = 0; i < list->size() && i < 25; ++i) queue.emplace_back((*list)[i], depth + 1);
    }
  }
  return out;
}

bool NativeScreenExecutor::labelMatches(const AXElement& element, const std::string& target) {
  return NativeScreenSafety::labelsMatch(string(element, AXAttribute::title), target) ||
         NativeScreenSafety::labelsMatch(string(element, AXAttribute::description), target);
}

// Only reads from the target app. Permissions, process and action name are tested before the first
// element is read, so those refusals cost no accessibility traffic.
NativeScreenExecutor::Proposed NativeScreenExecutor::propose(const std::string& agentID, const std::string& runID,
                                                             std::optional<std::string> callID,
                                                             std::optional<std::string> session, int32_t pid,
                                                             const std::string& action, const std::string& target,
                                                             const std::string& text) {
  auto refuse = [](const char* sentence) -> Proposed { return Failure{failure(sentence)}; };
  Accessibility& ax = *platform_.accessibility;
  if (!ax.isTrusted() || !platform_.permissions->screenCapturePreflight()) return refuse(kR1);

  auto app = pid > 0 ? platform_.workspace->runningApplication(pid) : std::nullopt;
  if (!app || app->terminated || pid == ownPid_) return refuse(kR2);
  std::string bundle = app->bundleIdentifier.value_or("");
  for (const auto& banned : NativeScreenSafety::prohibited())
    if (bundle == banned) return refuse(kR2);

  if (action != "click" && action != "insert_draft" && action != "guide") return refuse(kR3);

  AXElement application = ax.applicationElement(pid);
  AXElement window = element(application, AXAttribute::focusedWindow);
  std::optional<Rect> windowFrame = window ? rect(window) : std::nullopt;
  if (!windowFrame || !visible(*windowFrame, pid, std::nullopt)) return refuse(kR4);

  std::string label = target;
  std::optional<std::string> expected;
  std::optional<AXTextRange> selection;
  AXElement chosen;

  if (action == "insert_draft") {
    AXElement field = element(application, AXAttribute::focusedUIElement);
    if (!field) return refuse(kR5);
    std::string role = string(field, AXAttribute::role);
    if (role != "AXTextField" && role != "AXTextArea") return refuse(kR5);
    if (string(field, AXAttribute::subrole) == AXSubroleValue::secureTextField) return refuse(kR5);
    auto fieldValue = value(field, AXAttribute::value);
    if (!fieldValue || !std::holds_alternative<std::string>(*fieldValue)) return refuse(kR5);
    auto range = value(field, AXAttribute::selectedTextRange);
    if (!range || !isAXValue(*range)) return refuse(kR5);
    platform_.accessibility->setMessagingTimeout(field, kReadTimeout);
    if (!ax.isAttributeSettable(field, AXAttribute::value)) return refuse(kR6);
    const AXTextRange* r = std::get_if<AXTextRange>(&*range);
    if (!r) return refuse(kR6);
    // Holds the complete text the field should contain afterwards, not just the draft, because
    // execute replaces the whole value and then compares the readback with it.
    expected = NativeScreenSafety::inserting(text, std::get<std::string>(*fieldValue), r->location, r->length);
    if (!expected) return refuse(kR6);
    std::vector<std::string> labels;
    for (auto name : {AXAttribute::title, AXAttribute::description})
      if (std::string l = string(field, name); !l.empty()) labels.push_back(std::move(l));
    // A blank target accepts whichever field has the focus; otherwise its title or description
    // must match.
    if (!trimWhitespace(target).empty()) {
      bool any = false;
      for (const auto& l : labels) any = any || NativeScreenSafety::labelsMatch(l, target);
      if (!any) return refuse(kR7);
    }
    // The proposal carries the field's own label, title before description, rather than the
    // wording that was asked for.
    label = labels.empty() ? std::string("Focused text field") : labels.front();
    chosen = field;
    selection = *r;
  } else {
    // Shared by click and guide. Unlike the draft branch, this one searches the window by name and
    // does not look at the focus.
    std::string name = trimWhitespace(target);
    if (name.empty() || graphemeCount(name) > 160) return refuse(kR8);
    std::vector<AXElement> candidates;
    std::deque<std::pair<AXElement, int>> queue{{window, 0}};
    int counter = 0;
    double start = clock_.uptime();
    // At most 240 elements, since the counter stops after 239; children are followed down to depth
    // 7, 50 per element.
    while (!queue.empty() && counter <= 239 && clock_.uptime() - start < 0.7) {
      auto [el, depth] = std::move(queue.front());
      queue.pop_front();
      ++counter;
      if (labelMatches(el, name)) {
        auto frame = rect(el);
        // The control must lie wholly within the window and exceed 1 point both ways, so a 1 by 20
        // sliver is passed over.
        bool ok = frame && windowFrame->contains(*frame) && frame->width() > 1 && frame->height() > 1;
        // Only a click needs the press action; guide also accepts plain text or images with the
        // right label.
        if (ok && action == "click") {
          platform_.accessibility->setMessagingTimeout(el, kReadTimeout);
          auto actions = ax.actionNames(el);
          ok = actions && std::find(actions->begin(), actions->end(), AXAction::press) != actions->end();
        }
        if (ok) candidates.push_back(el);
      }
      // A match does not end the descent. A labelled group and a child with the same label can
      // both become candidates, which leads to kR10.
      if (depth < 7) {
        auto children = value(el, AXAttribute::children);
        if (children)
          if (auto* list = std::get_if<std::vector<AXElement>>(&*children))
            for (size_t i = 0; i < list->size() && i < 50; ++i) queue.emplace_back((*list)[i], depth + 1);
      }
    }
    if (candidates.empty()) return refuse(kR9);
    if (candidates.size() > 1) return refuse(kR10);
    chosen = candidates.front();
    label = name;
  }

  // Both branches meet here. The frame is read afresh, since a control may have moved during the
  // search, and for a draft this is the first test of the field's position and cover.
  auto elementFrame = rect(chosen);
  if (!elementFrame || !windowFrame->contains(*elementFrame) || !visible(*windowFrame, pid, elementFrame) ||
      string(chosen, AXAttribute::subrole) == AXSubroleValue::secureTextField ||
      boolValue(chosen, AXAttribute::enabled) == false || boolValue(chosen, AXAttribute::hidden) == true)
    return refuse(kR11);

  NativeScreenProposal::Fields f;
  f.agentID = agentID;
  f.runID = runID;
  f.callID = std::move(callID);
  f.session = std::move(session);
  f.pid = pid;
  f.action = action;
  f.target = label;
  f.text = text;
  f.element = chosen;
  f.window = window;
  f.windowFrame = *windowFrame;
  f.elementFrame = *elementFrame;
  f.beforeValue = string(chosen, AXAttribute::value);
  f.expectedValue = std::move(expected);
  f.beforeSelection = selection;
  f.windowSignature = signature(window);
  f.appName = app->localizedName.value_or("App");
  f.bundle = bundle;
  return std::make_shared<NativeScreenProposal>(std::move(f), clock_);
}

// Reports "rejected" when a check or the system refuses, "cancelled" when the proposal was stopped
// after the action, and "verified" only when a draft reads back exactly. The shared proposal is
// captured by the delayed callbacks, so its fields outlive this call.
void NativeScreenExecutor::execute(std::shared_ptr<NativeScreenProposal> proposal, Completion completion) {
  const NativeScreenProposal::Fields& f = proposal->fields();
  Accessibility& ax = *platform_.accessibility;
  auto generalChecks = [&] {
    if (proposal->cancelled) return false;
    if (!NativeScreenSafety::fresh(proposal->created(), clock_.now(), kApprovalLifetime)) return false;
    if (!ax.isTrusted() || !platform_.permissions->screenCapturePreflight()) return false;
    auto app = platform_.workspace->runningApplication(f.pid);
    if (!app || app->terminated) return false;
    // Frames are compared exactly, without the tolerance used in visible: a window moved by 1
    // point needs a new proposal. A frame that can no longer be read also counts as changed.
    if (rect(f.window) != f.windowFrame) return false;
    if (rect(f.element) != f.elementFrame) return false;
    if (signature(f.window) != f.windowSignature) return false;
    if (!visible(f.windowFrame, f.pid, f.elementFrame)) return false;
    if (boolValue(f.element, AXAttribute::enabled) == false) return false;
    if (boolValue(f.element, AXAttribute::hidden) == true) return false;
    return string(f.element, AXAttribute::subrole) != AXSubroleValue::secureTextField;
  };
  if (!generalChecks()) return completion("rejected", kExpired);

  AXElement application = ax.applicationElement(f.pid);
  AXElement focusedWindow = element(application, AXAttribute::focusedWindow);
  // An unchanged window may still have lost the focus to another window of the same app, which the
  // checks above do not notice.
  if (!focusedWindow || !(focusedWindow == f.window)) return completion("rejected", kFocusChanged);

  if (f.action == "insert_draft") {
    AXElement field = element(application, AXAttribute::focusedUIElement);
    if (!field || !(field == f.element)) return completion("rejected", kFieldChanged);
    // Catches typing since the proposal, which the signature does not cover. Writing the expected
    // text over newer contents would erase them.
    if (string(field, AXAttribute::value) != f.beforeValue || !f.expectedValue)
      return completion("rejected", kFieldChanged);
    auto range = value(field, AXAttribute::selectedTextRange);
    const AXTextRange* r = range ? std::get_if<AXTextRange>(&*range) : nullptr;
    if (!r || !f.beforeSelection || !(*r == *f.beforeSelection)) return completion("rejected", kFieldChanged);
    ax.setMessagingTimeout(field, kReadTimeout);
    if (!ax.isAttributeSettable(field, AXAttribute::value)) return completion("rejected", kFieldChanged);
    // Sets the value attribute directly, so no keystrokes are sent.
    if (ax.setAttribute(field, AXAttribute::value, *f.expectedValue) != AXError::success)
      return completion("rejected", kInsertRefused);
    // Gives the app 0.15 seconds to apply the text before it is read back. Cancelling by now
    // changes only the report, as the text was already requested. The callback is bound to anchor_
    // because it uses this executor.
    main_.postAfter(0.15, anchor_.bind([this, proposal, completion, field] {
      if (proposal->cancelled) return completion("cancelled", kInsertCancelled);
      const bool same = string(field, AXAttribute::value) == *proposal->fields().expectedValue;
      completion(same ? "verified" : "unverified", same ? kVerified : kReadbackDiffers);
    }));
    return;
  }

  // The signature stops at 64 elements and depth 5, while the search in propose goes further, so a
  // control deeper in the window has its label checked again only here.
  if (!labelMatches(f.element, f.target)) return completion("rejected", kLabelChanged);
  ax.setMessagingTimeout(f.element, kReadTimeout);
  if (ax.performAction(f.element, AXAction::press) != AXError::success) return completion("rejected", kPressRefused);
  // Acceptance says nothing about the effect, so the best result of a press is "unverified". The
  // callback does not use this executor and therefore needs no anchor.
  main_.postAfter(0.3, [proposal, completion] {
    if (proposal->cancelled) return completion("cancelled", kPressCancelled);
    completion("unverified", kPressAccepted);
  });
}

// Tests position, cover, state and label only. Age, cancellation, focus, field contents and the
// window signature are left to execute, so a true result does not mean that execute will accept
// the proposal.
bool NativeScreenExecutor::targetStillMatches(const NativeScreenProposal& proposal) {
  const NativeScreenProposal::Fields& f = proposal.fields();
  if (!platform_.accessibility->isTrusted()) return false;
  if (rect(f.window) != f.windowFrame || rect(f.element) != f.elementFrame) return false;
  if (!visible(f.windowFrame, f.pid, f.elementFrame)) return false;
  if (boolValue(f.element, AXAttribute::hidden) == true || boolValue(f.element, AXAttribute::enabled) == false)
    return false;
  return labelMatches(f.element, f.target);
}

}  // namespace qv
