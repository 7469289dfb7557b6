#include "native/bridge/page_messages.h"

#include <algorithm>

#include "native/base/ascii.h"
#include "native/base/json.h"
#include "native/base/uri_components.h"

namespace qv {

[[nodiscard]] std::optional<ParsedURL> parseURL(std::string_view text) {
  // Strict on purpose: these answers decide whether an address is one of our pages, and a
  // forgiving reader could see a loopback host where the web view sees another.
  auto parts = UriComponents::parse(text);
  if (!parts || !parts->scheme) return std::nullopt;
  auto path = parts->decodedPath();
  if (!path) return std::nullopt;
  ParsedURL out;
  out.scheme = ascii::toLower(*parts->scheme);
  out.host = parts->host.value_or("");
  out.port = parts->portNumber();
  out.path = std::move(*path);
  return out;
}

namespace PageMessages {

const std::array<std::string_view, 72> actionNames = {"workspaceShow",
                                                      "workspaceProfileChanged",
                                                      "workspaceReady",
                                                      "workspaceExpand",
                                                      "workspaceClose",
                                                      "workspaceAgentSelected",
                                                      "workspaceUnread",
                                                      "workspaceOpenURL",
                                                      "workspaceResize",
                                                      "workspaceScreenAction",
                                                      "workspaceCopy",
                                                      "workspaceMail",
                                                      "workspaceToastDismiss",
                                                      "workspaceToastAction",
                                                      "workspaceSuggestionsSetting",
                                                      "workspaceShortcutRecord",
                                                      "workspaceShortcutCancel",
                                                      "workspaceShortcutSave",
                                                      "workspaceShortcutReset",
                                                      "workspaceAccountRefresh",
                                                      "remote_set_enabled",
                                                      "remote_open_pairing",
                                                      "remote_remove_device",
                                                      "remote_set_scopes",
                                                      "remote_set_paused",
                                                      "remote_refresh",
                                                      "remote_set_screen_enabled",
                                                      "remote_stop_screen",
                                                      "workspaceOpen",
                                                      "workspaceTovik",
                                                      "accountProfileAvatar",
                                                      "onboardingResume",
                                                      "onboardingStart",
                                                      "onboardingCollapse",
                                                      "onboardingLater",
                                                      "onboardingTovik",
                                                      "onboardingDone",
                                                      "accountRead",
                                                      "accountWrite",
                                                      "accountClear",
                                                      "setupStatus",
                                                      "setupPermission",
                                                      "disableLogin",
                                                      "notifyTask",
                                                      "voiceStart",
                                                      "voiceStop",
                                                      "voiceMute",
                                                      "voiceInterrupt",
                                                      "desktopApps",
                                                      "desktopPermission",
                                                      "desktopStart",
                                                      "desktopAct",
                                                      "desktopGuide",
                                                      "desktopCheck",
                                                      "desktopStop",
                                                      "stopAll",
                                                      "hide",
                                                      "quit",
                                                      "dragRegion",
                                                      "resize",
                                                      "chooseFolder",
                                                      "chooseCodingTool",
                                                      "copy",
                                                      "openFolderInApp",
                                                      "openFile",
                                                      "download",
                                                      "captureScreen",
                                                      "speak",
                                                      "showGuidance",
                                                      "hideGuidance",
                                                      "stopSpeaking",
                                                      "dictate"};

const std::array<std::string_view, 23> workspaceFirstList = {"workspaceReady",
                                                             "workspaceExpand",
                                                             "workspaceClose",
                                                             "workspaceOpen",
                                                             "workspaceTovik",
                                                             "workspaceAgentSelected",
                                                             "workspaceUnread",
                                                             "workspaceOpenURL",
                                                             "workspaceResize",
                                                             "workspaceScreenAction",
                                                             "setupStatus",
                                                             "setupPermission",
                                                             "disableLogin",
                                                             "workspaceCopy",
                                                             "workspaceMail",
                                                             "workspaceToastDismiss",
                                                             "workspaceToastAction",
                                                             "workspaceSuggestionsSetting",
                                                             "workspaceAccountRefresh",
                                                             "workspaceShortcutRecord",
                                                             "workspaceShortcutCancel",
                                                             "workspaceShortcutSave",
                                                             "workspaceShortcutReset"};

const std::array<std::string_view, 8> workspaceSecondList = {
    "remote_set_enabled", "remote_open_pairing", "remote_remove_device",      "remote_set_scopes",
    "remote_set_paused",  "remote_refresh",      "remote_set_screen_enabled", "remote_stop_screen"};

namespace {
template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
}  // namespace

bool isAction(std::string_view action) { return contains(actionNames, action); }

bool workspaceMayUse(std::string_view action) {
  return contains(workspaceFirstList, action) || contains(workspaceSecondList, action);
}

bool senderMayUse(std::string_view action, Sender sender) {
  if (sender == Sender::other) return false;
  if (action == "workspaceShow" || action == "workspaceProfileChanged") return sender == Sender::bar;
  if (action.starts_with("workspace") || action.starts_with("remote_")) return sender == Sender::workspace;
  if (action == "accountProfileAvatar") return sender == Sender::onboarding;
  return sender != Sender::workspace || workspaceMayUse(action);
}

std::optional<int> processIDMember(const Json& body, std::string_view key) {
  auto value = jsonInt(body, key);
  if (!value || *value < 1 || *value > kMaxProcessID) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<std::string> acceptedAction(const ScriptMessage& message, Sender sender, int64_t port) {
  const FrameInfo& frame = message.frameInfo;
  if (!frame.isMainFrame) return std::nullopt;
  if (frame.securityOrigin.host != "127.0.0.1") return std::nullopt;
  if (frame.securityOrigin.port != port) return std::nullopt;
  const Json& body = message.body;
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("action");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string action = it->get<std::string>();
  if (sender == Sender::workspace) {
    if (frame.securityOrigin.protocol != "http") return std::nullopt;
    if (!frame.requestURL) return std::nullopt;
    auto url = parseURL(*frame.requestURL);
    if (!url || url->path != "/workspace.html") return std::nullopt;
    if (!workspaceMayUse(action)) return std::nullopt;
  }
  return action;
}

}  // namespace PageMessages
}  // namespace qv
