#pragma once
// Intake of the script messages that the backend's pages post to the "quorvel" handler:
// who may send, which actions exist and which the workspace page may use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/json_fwd.h"
#include "native/platform/web_view.h"

namespace qv {

// The parts of one of our pages' addresses that the bridge judges, read by the strict reader
// (UriComponents); absent when the text is not an absolute URL.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;
  std::optional<int64_t> port;  // only when the URL names one
  std::string path;             // without query and fragment
};
[[nodiscard]] std::optional<ParsedURL> parseURL(std::string_view text);

namespace PageMessages {

inline constexpr const char* handlerName = "quorvel";

// Every action, in the order the handler compares them.
extern const std::array<std::string_view, 72> actionNames;
// The workspace page's two allow-lists, tested in this order.
extern const std::array<std::string_view, 23> workspaceFirstList;
extern const std::array<std::string_view, 8> workspaceSecondList;

bool isAction(std::string_view action);
bool workspaceMayUse(std::string_view action);

// Which of the delegate's web views posted a message.
enum class Sender { bar, workspace, onboarding, other };

// The action of a message that passes every sender and body check, else nothing.
// `sender` is the posting web view as the delegate identified it.
std::optional<std::string> acceptedAction(const ScriptMessage& message, Sender sender, int64_t port);

// Whether `sender` may send `action` at all: "workspaceShow" and "workspaceProfileChanged"
// only from the bar page, the other "workspace…" and "remote_…" actions only from the
// workspace page, "accountProfileAvatar" only from onboarding, the rest from any page.
bool senderMayUse(std::string_view action, Sender sender);

// The largest process id the platform hands out (Linux's limit on 64-bit systems).
inline constexpr int64_t kMaxProcessID = 4'194'304;
// A process id sent by a page: an integer member within 1...kMaxProcessID. Anything else,
// a larger integer included, is absent rather than cut down to another process's id.
std::optional<int> processIDMember(const Json& body, std::string_view key);

}  // namespace PageMessages
}  // namespace qv
