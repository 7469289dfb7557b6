// A page's script message and a navigation, both built from the input: what the intake lets
// through and what the navigation rules allow must keep to their origin checks.
//
// Input: one flag byte, then lines "protocol", "host", "port", "request URL" (an empty line
// is none), and the rest is the message body (JSON, or a plain string when it does not parse).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "native/base/json.h"
#include "native/bridge/navigation_policy.h"
#include "native/bridge/page_messages.h"

namespace {

using qv::fuzz::check;
using qv::fuzz::line;

// Both acceptedAction and decide get this as the app's own port, so the input reaches the
// accepting branches only by spelling 49152 in its port line.
constexpr int64_t kPort = 49152;
constexpr int64_t kPreviewPort = 49153;

// Reads at most nine characters, so the value stays within 999,999,999 and the cast to int can't
// overflow; whatever follows the ninth is ignored, digit or not. "49152" gives 49152, an empty
// line gives 0, and "80a" or "-1" gives -1.
int portOf(std::string_view text) {
  int64_t value = 0;
  for (char c : text.substr(0, 9)) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return static_cast<int>(value);
}

void checkMessage(const qv::ScriptMessage& message) {
  namespace PM = qv::PageMessages;
  using Sender = PM::Sender;
  // Asked before the loop so that each sender's refusal can be compared with the workspace answer.
  auto workspace = PM::acceptedAction(message, Sender::workspace, kPort);
  for (Sender sender : {Sender::bar, Sender::workspace, Sender::onboarding, Sender::other}) {
    auto action = PM::acceptedAction(message, sender, kPort);
    // A refusal for one sender must mean a refusal for the workspace page too; put the other way,
    // what the workspace page may send, all four senders may send.
    if (!action) {
      // The workspace page is the most restricted sender.
      check(!workspace);
      continue;
    }
    const qv::FrameInfo& frame = message.frameInfo;
    check(frame.isMainFrame && frame.securityOrigin.host == "127.0.0.1" && frame.securityOrigin.port == kPort);
    // The object test comes first because the action is then looked up by key. A body that is a
    // plain string must therefore yield no action.
    check(message.body->is_object() && qv::jsonString(message.body, "action") == *action);
    if (sender == Sender::workspace) {
      check(PM::workspaceMayUse(*action) && PM::isAction(*action));
      // The test for a request URL has to stand before the next statement, which dereferences it;
      // check traps on a missing one.
      check(frame.securityOrigin.protocol == "http" && frame.requestURL);
      auto url = qv::parseURL(*frame.requestURL);
      // The path is compared whole, so "/workspace.html/x" fails.
      check(url && url->path == "/workspace.html");
    }
  }
}

// Checks what a decision grants, not what it withholds: a navigation that is neither allowed nor
// opened externally passes whatever the reason.
void checkNavigation(const qv::NavigationAction& action, bool workspace, std::optional<int64_t> previewPort) {
  auto d = qv::NavigationRules::decide(action, workspace, kPort, previewPort);
  auto url = action.url ? qv::parseURL(*action.url) : std::nullopt;
  if (url) {
    // The scheme comparisons further down use lower-case literals, so they rely on the parser
    // having folded case.
    for (char c : url->scheme) check(!(c >= 'A' && c <= 'Z'));
    // This bounds what the parser may return and is wider than the range of real ports: 70000
    // passes here, and it is the comparison with kPort that keeps it from being allowed.
    if (url->port) check(*url->port >= -1 && *url->port <= 999999);
  }
  if (d.policy == qv::NavigationPolicy::allow) {
    check(url && url->host == "127.0.0.1" && !d.openExternally);
    // A navigation without a target frame does not count as a subframe, so it can't use the
    // preview exception below.
    bool sub = action.targetFrame && !action.targetFrame->isMainFrame;
    if (workspace) {
      check(url->scheme == "http" && url->port == kPort && url->path == "/workspace.html");
      check(action.targetFrame && action.targetFrame->isMainFrame);
    } else {
      // With the preview port set, a subframe may load port 49153 at "/preview/a", but a main
      // frame may not, and neither may a subframe at "/previews".
      check(url->port == kPort ||
            (sub && previewPort && url->port == *previewPort && url->path.rfind("/preview/", 0) == 0));
    }
  }
  // Only a main frame outside the workspace page may send a URL out of the app, and the URL must
  // be handed on exactly as it was given.
  if (d.openExternally) {
    check(!workspace && action.sourceFrame.isMainFrame && *d.openExternally == *action.url);
    check(url && (url->scheme == "http" || url->scheme == "https"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Bits from the lowest: message frame is main, target frame exists, target is main, source is
  // main, preview port set, workspace page. For example 22 (16 + 4 + 2) is a main target frame
  // with a preview port, requested from a subframe outside the workspace.
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Each call to line removes what it returns from rest, so the order of these four calls is the
  // input format, and the message body is what remains.
  std::string_view protocol = line(rest);
  std::string_view host = line(rest);
  int port = portOf(line(rest));
  std::string_view requestURL = line(rest);

  qv::FrameInfo frame;
  frame.isMainFrame = flags & 1;
  frame.securityOrigin = {std::string(protocol), std::string(host), port};
  if (!requestURL.empty()) frame.requestURL = std::string(requestURL);

  qv::ScriptMessage message;
  message.name = qv::PageMessages::handlerName;
  if (auto body = qv::parseJson(rest))
    message.body = std::move(*body);
  else
    message.body = qv::Json(std::string(rest));
  message.frameInfo = frame;
  checkMessage(message);

  qv::NavigationAction action;
  if (frame.requestURL) action.url = frame.requestURL;
  if (flags & 2) {
    // Target and source are copies of the message's frame and differ from it only in isMainFrame,
    // so one input line sets the origin of all three.
    qv::FrameInfo target = frame;
    target.isMainFrame = flags & 4;
    action.targetFrame = target;
  }
  action.sourceFrame = frame;
  action.sourceFrame.isMainFrame = flags & 8;
  std::optional<int64_t> previewPort;
  if (flags & 16) previewPort = kPreviewPort;
  checkNavigation(action, flags & 32, previewPort);
  return 0;
}
