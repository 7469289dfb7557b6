#pragma once
// A script message as one of our pages posts it, so that it passes the page intake: the main
// frame, the loopback host, the backend's port and, for the workspace, the workspace page's
// own address. Tests that send page actions build their messages here, so a message reaches
// its handler, or is refused for its action's rights, never for a frame the intake refuses.

#include <cstdint>
#include <string>
#include <utility>

#include "native/base/json.h"
#include "native/bridge/page_messages.h"
#include "native/platform/web_view.h"

namespace qv::test {

// The port StubAppHost's local service answers on.
inline constexpr int64_t kPagePort = 4174;

// The address `page` is loaded from.
inline std::string pageAddress(PageMessages::Sender page, int64_t port = kPagePort) {
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  switch (page) {
    case PageMessages::Sender::workspace:
      return base + "/workspace.html?native=1";
    case PageMessages::Sender::onboarding:
      return base + "/onboarding-shell.html";
    default:
      return base + "/?native=1";
  }
}

inline FrameInfo pageFrame(PageMessages::Sender page, int64_t port = kPagePort) {
  return FrameInfo{true, SecurityOrigin{"http", "127.0.0.1", static_cast<int>(port)}, pageAddress(page, port)};
}

inline ScriptMessage pageMessage(Json body, PageMessages::Sender page, int64_t port = kPagePort) {
  return ScriptMessage{PageMessages::handlerName, std::move(body), pageFrame(page, port), nullptr};
}

}  // namespace qv::test
