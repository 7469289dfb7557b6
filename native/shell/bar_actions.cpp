// The bar and onboarding pages' actions that the shell carries out itself: the account
// session, onboarding, setup, the bar window, the folder and coding-tool pickers and the
// pasteboard. Work that belongs to another subsystem is asked for by operation.

#include "native/base/json.h"
#include "native/bridge/page_calls.h"
#include "native/platform/dialogs.h"
#include "native/platform/pasteboard.h"
#include "native/shell/app_delegate.h"
#include "native/shell/native_coding_tools.h"

namespace qv {

namespace {

// Compared with the string's size, so it counts bytes of the text as the page sent it. Exactly
// 1,000,000 bytes pass and 1,000,001 are dropped.
constexpr size_t kAvatarLimit = 1'000'000;

Json errorPayload(const AccountError& e) { return Json{{"error", e.description}}; }

}  // namespace

// `body` runs synchronously between the two operations, so callers may capture locals by reference
// and read them once this returns, with the panels already restored.
void AppDelegate::belowModal(const std::function<void()>& body) {
  needs_.perform(op::LowerPanelsForModal{});
  body();
  needs_.perform(op::RestorePanelsAfterModal{});
}

void AppDelegate::showBar() {
  if (panel_) panel_->makeKeyAndOrderFront();
}

void AppDelegate::orderBarOut() {
  if (panel_) panel_->orderOut();
}

// Sends one "nativeCodingTool" on either path. With no bundle service the identity is empty, so
// the application is refused like an unsuitable one.
void AppDelegate::registerCodingTool(const std::filesystem::path& app, const std::string& source,
                                     const std::optional<std::string>& tool, const std::string& requestID) {
  auto identity =
      services_.platform.bundles ? NativeCodingTools::identity(app, tool, *services_.platform.bundles) : std::nullopt;
  if (identity) {
    Json payload = Json::object();
    // The identity's fields go in first, so "source" and "requestID" below win over fields of the
    // same name. An empty request ID is left out here, while the error answer carries it even when
    // empty.
    for (const auto& [k, v] : *identity) payload[k] = v;
    payload["source"] = source;
    if (!requestID.empty()) payload["requestID"] = requestID;
    sendEvent("nativeCodingTool", payload);
    return;
  }
  // An empty `tool` equals neither name and gets the general message.
  std::string error = tool == "codex"    ? "Choose the Codex app."
                      : tool == "claude" ? "Choose the Claude app for Claude Code."
                                         : "Only Codex and Claude Code apps can be added to the bar.";
  sendEvent("nativeCodingTool", Json{{"error", error}, {"source", source}, {"requestID", requestID}});
}

// Expands the bar, then blocks in the modal picker. A chosen application goes on to
// registerCodingTool, which sends the answer; any other ending sends "cancelled" from here, so the
// page gets one reply per request.
void AppDelegate::chooseCodingTool(const std::optional<std::string>& tool, const std::string& requestID) {
  position(true);
  OpenPanel panel;
  panel.canChooseDirectories = false;
  panel.canChooseFiles = true;
  panel.allowsMultipleSelection = false;
  // An application bundle is a folder on disk. Treated as a file, it can be picked whole although
  // directories are not selectable.
  panel.treatsFilePackagesAsDirectories = false;
  panel.allowedContentTypes = {kApplicationBundleType};
  panel.directoryURL = "/Applications";
  panel.prompt = "Add to bar";
  panel.message = tool == "codex" ? "Choose Codex. It uses the account you signed in with in its own app."
                  : tool == "claude"
                      ? "Choose Claude. Claude Code uses the account you signed in with in its own app."
                      : "Choose Codex or Claude to use its own sign-in. Quorvel does not need your API key.";
  PanelResult result;
  belowModal([&] { result = services_.platform.dialogs->runModal(panel); });
  if (result.ok && result.url()) {
    registerCodingTool(*result.url(), "picker", tool, requestID);
    return;
  }
  sendEvent("nativeCodingTool", Json{{"cancelled", true}, {"source", "picker"}, {"requestID", requestID}});
}

// Fills the page-action table with handlers that capture `this`. Bodies come from a page, so each
// field is read as optional: a missing one either takes a default or ends the action.
void AppDelegate::installBarActions() {
  // Account and onboarding.
  actions_.setBody("accountProfileAvatar", [this](const Json& b) {
    auto avatar = jsonString(b, "avatar");
    // A missing or oversized avatar is dropped without an answer to the page.
    if (!avatar || avatar->size() > kAvatarLimit) return;
    sendEvent("nativeProfileAvatar", Json{{"avatar", *avatar}});
    // The avatar is set before the state is sent, so that the state can reflect it.
    needs_.perform(op::SetWorkspaceAvatar{.avatar = *avatar});
    needs_.perform(op::SendWorkspaceState{});
  });
  actions_.setBody("onboardingResume", [this](const Json&) {
    needs_.perform(op::SetOnboardingDismissed{.dismissed = false});
    needs_.perform(op::ShowOnboarding{.resume = true});
  });
  actions_.setBody("onboardingStart", [this](const Json&) { needs_.perform(op::ShowOnboarding{.resume = false}); });
  actions_.setBody("onboardingCollapse", [this](const Json&) { needs_.perform(op::CollapseOnboarding{}); });
  actions_.setBody("onboardingLater", [this](const Json&) {
    needs_.perform(op::SetOnboardingDismissed{.dismissed = true});
    needs_.perform(op::HideOnboarding{});
  });
  // Unlike "onboardingLater", this hides onboarding without marking it dismissed.
  actions_.setBody("onboardingTovik", [this](const Json&) {
    needs_.perform(op::HideOnboarding{});
    needs_.perform(op::ShowCompanionOnboarding{});
  });
  actions_.setBody("onboardingDone", [this](const Json&) {
    needs_.perform(op::SetOnboardingDismissed{.dismissed = true});
    needs_.perform(op::HideOnboarding{});
    // Three results are possible: a failed read sends the error event, a read that finds no
    // session sends null, and otherwise the session itself goes out. The steps below run in each
    // case, so a failed read does not keep the user in onboarding.
    auto read = accountStore_.read();
    if (!read)
      sendEvent("nativeAccountSessionError", errorPayload(read.error()));
    else
      sendEvent("nativeAccountSession", Json{{"session", read->value_or(Json(nullptr))}});
    needs_.perform(op::SetWorkspaceAvailable{.available = true});
    // The page is told to collapse before its window shrinks. The `?.` makes the call do nothing
    // while the page has not defined `expand`.
    if (web_) web_->evaluateJavaScript("window.expand?.(false)");
    position(false);
    needs_.perform(op::ShowWorkspace{.expanded = false, .passive = false});
    needs_.perform(op::FlushPendingWorkspaceOpen{});
  });
  actions_.setBody("accountRead", [this](const Json&) {
    auto read = accountStore_.read();
    // Failure and "no session" both give a null session here; the added "error" field tells them
    // apart. This differs from "onboardingDone", which uses a separate event for failure.
    Json payload{{"session", read ? read->value_or(Json(nullptr)) : Json(nullptr)}};
    if (!read) payload["error"] = read.error().description;
    sendEvent("nativeAccountSession", payload);
  });
  actions_.setBody("accountWrite", [this](const Json& b) {
    const Json* session = jsonObject(b, "session");
    if (!session) return;
    std::string requestID = jsonString(b, "requestID").value_or("");
    // The page is answered in both cases, with its request ID, but the remote side hears of the
    // account only after the write succeeded. It gets its own shared copy because `session` points
    // into the message body.
    if (auto stored = accountStore_.write(*session); !stored) {
      sendEvent("nativeAccountStored", Json{{"requestID", requestID}, {"error", stored.error().description}});
      return;
    }
    sendEvent("nativeAccountStored", Json{{"requestID", requestID}});
    needs_.perform(op::RemoteAccountStored{.session = std::make_shared<const Json>(*session)});
  });
  actions_.setBody("accountClear", [this](const Json& b) {
    std::string requestID = jsonString(b, "requestID").value_or("");
    // The link is stopped before the stored account is removed, and stays stopped if the removal
    // fails. In that case the workspace keeps its profile and availability, since the steps after
    // the error return are not reached.
    needs_.perform(op::StopRemoteLink{});
    if (auto cleared = accountStore_.clear(); !cleared) {
      sendEvent("nativeAccountStored", Json{{"requestID", requestID}, {"error", cleared.error().description}});
      return;
    }
    sendEvent("nativeAccountStored", Json{{"requestID", requestID}});
    needs_.perform(op::ClearWorkspaceProfile{});
    needs_.perform(op::SetWorkspaceAvailable{.available = false});
    // Sent last, after the profile is cleared and the workspace marked unavailable, so the state
    // does not describe the old account.
    needs_.perform(op::SendWorkspaceState{});
  });

  // Setup permissions and the task notification.
  actions_.setBody("setupStatus", [this](const Json&) { setupPermissions_.status(); });
  // A missing permission name is passed on as an empty string, whereas "notifyTask" does nothing
  // without an ID.
  actions_.setBody("setupPermission",
                   [this](const Json& b) { setupPermissions_.request(jsonString(b, "permission").value_or("")); });
  actions_.setBody("disableLogin", [this](const Json&) { setupPermissions_.disableLogin(); });
  actions_.setBody("notifyTask", [this](const Json& b) {
    if (auto id = jsonString(b, "id")) setupPermissions_.notifyTask(*id);
  });

  // Stopping and hiding.
  actions_.setBody("stopAll", [this](const Json&) {
    needs_.perform(op::StopDesktop{.notify = true});
    needs_.perform(op::StopTovikSession{.cancelHold = true});
    needs_.perform(op::StopSpeech{.deliver = false});
    needs_.perform(op::HideGuidance{});
  });
  actions_.setBody("hide", [this](const Json&) {
    needs_.perform(op::StopDesktop{.notify = true});
    needs_.perform(op::StopTovikSession{.cancelHold = true});
    needs_.perform(op::HideCompanion{.animated = true});
    needs_.perform(op::StopSpeech{.deliver = false});
    needs_.perform(op::HideGuidance{});
    needs_.perform(op::EndSelection{});
    needs_.perform(op::HideWorkspace{.suppressHover = false, .idle = false});
    // Recorded even when there is no panel yet, so the wish to stay hidden is not lost.
    barHidden_ = true;
    if (panel_) panel_->orderOut();
  });
  actions_.setBody("quit", [this](const Json&) { quit(); });

  // The bar window.
  actions_.setBody("dragRegion", [this](const Json& b) {
    auto x = jsonNumber(b, "x"), y = jsonNumber(b, "y"), w = jsonNumber(b, "width"), h = jsonNumber(b, "height");
    // All four numbers and both views are required; otherwise the strip keeps its former frame.
    if (!x || !y || !w || !h || !dragHandle_ || !web_) return;
    // Page coordinates run down from the top; the view's run up from the bottom.
    double height = web_->bounds().height();
    // In a page 690 high, a region with y = 12 and height = 40 gets its lower edge at 690 - 12 -
    // 40 = 638.
    dragHandle_->setFrame(Rect(*x, height - *y - *h, *w, *h));
  });
  // A body without "expanded" collapses the bar.
  actions_.setBody("resize", [this](const Json& b) { position(jsonBool(b, "expanded").value_or(false)); });

  // Pickers and the pasteboard.
  actions_.setBody("chooseFolder", [this](const Json&) {
    position(true);
    OpenPanel panel;
    panel.canChooseDirectories = true;
    panel.canChooseFiles = false;
    panel.allowsMultipleSelection = false;
    panel.prompt = "Import folder";
    panel.message = "Quorvel imports a copy. Original files are not changed.";
    PanelResult result;
    belowModal([&] { result = services_.platform.dialogs->runModal(panel); });
    // Cancelling sends nothing, unlike the coding-tool picker, so the page must not wait for an
    // answer.
    if (result.ok && result.url()) sendJS("nativeFolder", result.url()->string());
  });
  actions_.setBody("chooseCodingTool", [this](const Json& b) {
    auto tool = jsonString(b, "tool");
    std::string requestID = jsonString(b, "requestID").value_or("");
    // A wrong name is refused before the picker opens. A missing name is allowed and leads to the
    // picker's general wording.
    if (tool && *tool != "codex" && *tool != "claude") {
      sendEvent("nativeCodingTool",
                Json{{"error", "Choose Codex or Claude Code."}, {"source", "picker"}, {"requestID", requestID}});
      return;
    }
    chooseCodingTool(tool, requestID);
  });
  actions_.setBody("copy", [this](const Json& b) {
    Pasteboard* pasteboard = services_.platform.pasteboard;
    if (!pasteboard) return;
    // The old contents go first, so other formats of an earlier copy do not linger beside the new
    // text. A missing "text" leaves an empty string.
    pasteboard->clearContents();
    pasteboard->setString(jsonString(b, "text").value_or(""));
  });
}

}  // namespace qv
