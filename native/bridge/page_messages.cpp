/*
 * Turns a posted script message into an action name, or into nothing, by checking the frame, its
 * origin and the body. For the workspace page it also checks the document's address and the rights
 * table. That table is the one source for which actions exist and who may send them, and the
 * lookups read it through findAction. For other senders acceptedAction does not consult it, so a
 * caller has to ask senderMayUse as well, as PageActions::dispatch does. parseURL supplies the
 * address parts compared here and in the navigation rules.
 */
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
  // Callers compare the decoded path; one that cannot be decoded makes the whole address absent
  // rather than half filled.
  auto path = parts->decodedPath();
  if (!path) return std::nullopt;
  ParsedURL out;
  out.scheme = ascii::toLower(*parts->scheme);
  // A missing host becomes an empty string, which equals no loopback address, while a missing port
  // stays absent and so compares unequal to every number.
  out.host = parts->host.value_or("");
  out.port = parts->portNumber();
  out.path = std::move(*path);
  return out;
}

namespace PageMessages {

namespace {
// By the enum's order bar is 1, workspace 2 and onboarding 4, so the bar-or-onboarding set is 5
// and the any-page set 7.
constexpr SenderSet kFromBar = senderBit(Sender::bar);
constexpr SenderSet kFromWorkspace = senderBit(Sender::workspace);
constexpr SenderSet kFromOnboarding = senderBit(Sender::onboarding);
constexpr SenderSet kFromBarOrOnboarding = kFromBar | kFromOnboarding;
constexpr SenderSet kFromAnyPage = kFromBar | kFromWorkspace | kFromOnboarding;

// Every action and the pages that may send it. The workspace page shows outside content, so
// it gets only its own actions and the few setup ones it needs; the bar page alone opens it.
constexpr ActionRights kActions[] = {
    {"workspaceShow", kFromBar},
    {"workspaceProfileChanged", kFromBar},
    {"workspaceReady", kFromWorkspace},
    {"workspaceExpand", kFromWorkspace},
    {"workspaceClose", kFromWorkspace},
    {"workspaceAgentSelected", kFromWorkspace},
    {"workspaceUnread", kFromWorkspace},
    {"workspaceOpenURL", kFromWorkspace},
    {"workspaceResize", kFromWorkspace},
    {"workspaceScreenAction", kFromWorkspace},
    {"workspaceCopy", kFromWorkspace},
    {"workspaceMail", kFromWorkspace},
    {"workspaceToastDismiss", kFromWorkspace},
    {"workspaceToastAction", kFromWorkspace},
    {"workspaceSuggestionsSetting", kFromWorkspace},
    {"workspaceShortcutRecord", kFromWorkspace},
    {"workspaceShortcutCancel", kFromWorkspace},
    {"workspaceShortcutSave", kFromWorkspace},
    {"workspaceShortcutReset", kFromWorkspace},
    {"workspaceAccountRefresh", kFromWorkspace},
    {"remote_set_enabled", kFromWorkspace},
    {"remote_open_pairing", kFromWorkspace},
    {"remote_remove_device", kFromWorkspace},
    {"remote_set_scopes", kFromWorkspace},
    {"remote_set_paused", kFromWorkspace},
    {"remote_refresh", kFromWorkspace},
    {"remote_set_screen_enabled", kFromWorkspace},
    {"remote_stop_screen", kFromWorkspace},
    {"workspaceOpen", kFromWorkspace},
    {"workspaceTovik", kFromWorkspace},
    {"accountProfileAvatar", kFromOnboarding},
    {"onboardingResume", kFromBarOrOnboarding},
    {"onboardingStart", kFromBarOrOnboarding},
    {"onboardingCollapse", kFromBarOrOnboarding},
    {"onboardingLater", kFromBarOrOnboarding},
    {"onboardingTovik", kFromBarOrOnboarding},
    {"onboardingDone", kFromBarOrOnboarding},
    {"accountRead", kFromBarOrOnboarding},
    {"accountWrite", kFromBarOrOnboarding},
    {"accountClear", kFromBarOrOnboarding},
    {"setupStatus", kFromAnyPage},
    {"setupPermission", kFromAnyPage},
    {"disableLogin", kFromAnyPage},
    {"notifyTask", kFromBarOrOnboarding},
    {"voiceStart", kFromBarOrOnboarding},
    {"voiceStop", kFromBarOrOnboarding},
    {"voiceMute", kFromBarOrOnboarding},
    {"voiceInterrupt", kFromBarOrOnboarding},
    {"desktopApps", kFromBarOrOnboarding},
    {"desktopPermission", kFromBarOrOnboarding},
    {"desktopStart", kFromBarOrOnboarding},
    {"desktopAct", kFromBarOrOnboarding},
    {"desktopGuide", kFromBarOrOnboarding},
    {"desktopCheck", kFromBarOrOnboarding},
    {"desktopStop", kFromBarOrOnboarding},
    {"stopAll", kFromBarOrOnboarding},
    {"hide", kFromBarOrOnboarding},
    {"quit", kFromBarOrOnboarding},
    {"dragRegion", kFromBarOrOnboarding},
    {"resize", kFromBarOrOnboarding},
    {"chooseFolder", kFromBarOrOnboarding},
    {"chooseCodingTool", kFromBarOrOnboarding},
    {"copy", kFromBarOrOnboarding},
    {"openFolderInApp", kFromBarOrOnboarding},
    {"openFile", kFromBarOrOnboarding},
    {"download", kFromBarOrOnboarding},
    {"captureScreen", kFromBarOrOnboarding},
    {"speak", kFromBarOrOnboarding},
    {"showGuidance", kFromBarOrOnboarding},
    {"hideGuidance", kFromBarOrOnboarding},
    {"stopSpeaking", kFromBarOrOnboarding},
    {"dictate", kFromBarOrOnboarding},
};

// A linear scan compares whole names, case included. The pointer refers into the constant table
// and so stays valid; null means there is no such action.
const ActionRights* findAction(std::string_view action) {
  auto it = std::find_if(std::begin(kActions), std::end(kActions),
                         [action](const ActionRights& entry) { return entry.name == action; });
  return it == std::end(kActions) ? nullptr : &*it;
}
}  // namespace

std::span<const ActionRights> actions() { return kActions; }

bool isAction(std::string_view action) { return findAction(action) != nullptr; }

// An unknown action has no entry and the sender `other` has no bit, so both give false. For
// example, "setupStatus" from the workspace tests 7 & 2 and passes, while "quit" tests 5 & 2 and
// fails.
bool senderMayUse(std::string_view action, Sender sender) {
  const ActionRights* entry = findAction(action);
  return entry && (entry->senders & senderBit(sender)) != 0;
}

bool workspaceMayUse(std::string_view action) { return senderMayUse(action, Sender::workspace); }

std::optional<int> processIDMember(const Json& body, std::string_view key) {
  auto value = jsonInt(body, key);
  // The range is tested on the wide integer before the cast: 4194305 gives nothing, and so do 0
  // and negative numbers, which a call such as kill reads as process groups.
  if (!value || *value < 1 || *value > kMaxProcessID) return std::nullopt;
  return static_cast<int>(*value);
}

// The order matters: frame and origin are settled before the body is read, and the body must be an
// object holding a string "action" before get, which would throw on another type.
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
  // The workspace sender must also show the right document: plain http, a known request address
  // and the exact path. An action outside its rights is dropped already here.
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
