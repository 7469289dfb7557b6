#pragma once
// Intake of the script messages that the backend's pages post to the "quorvel" handler:
// which actions exist and which pages may send each.

#include <cstdint>
#include <optional>
#include <span>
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

// Which of the delegate's web views posted a message.
enum class Sender { bar, workspace, onboarding, other };

// A set of senders, one bit each; `other` is never in one.
using SenderSet = uint8_t;
constexpr SenderSet senderBit(Sender sender) {
  return sender == Sender::other ? 0 : static_cast<SenderSet>(1u << static_cast<unsigned>(sender));
}

// One action of the "quorvel" handler and the pages that may send it.
struct ActionRights {
  std::string_view name;
  SenderSet senders;
};
// Every action, from the table in page_messages.cpp: a new action is one entry there, naming
// its pages, and its subsystem fills its slot.
std::span<const ActionRights> actions();
bool isAction(std::string_view action);
bool workspaceMayUse(std::string_view action);

// The action of a message that passes every sender and body check, else nothing.
// `sender` is the posting web view as the delegate identified it.
std::optional<std::string> acceptedAction(const ScriptMessage& message, Sender sender, int64_t port);

// Whether `sender` may send `action` at all, as its entry in actions() says; no page may
// send an action that has none.
bool senderMayUse(std::string_view action, Sender sender);

// The largest process id the platform hands out (Linux's limit on 64-bit systems).
inline constexpr int64_t kMaxProcessID = 4'194'304;
// A process id sent by a page: an integer member within 1...kMaxProcessID. Anything else,
// a larger integer included, is absent rather than cut down to another process's id.
std::optional<int> processIDMember(const Json& body, std::string_view key);

}  // namespace PageMessages
}  // namespace qv
