/*
 * Keeps script-message handlers by name, splits the origin out of a URL, and wraps a script body
 * with named arguments into one expression for evaluateJavaScript. Handlers are held by weak
 * reference, so a lookup gives null for an unknown name and for a handler whose owner has let it
 * go.
 */
#include "native/platform/web_view.h"

#include <charconv>
#include <stdexcept>

#include "native/base/json.h"
#include "native/base/uri_components.h"

namespace qv {

void UserContentController::addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
  handlers_[name] = std::move(handler);
}

void UserContentController::removeScriptMessageHandler(const std::string& name) { handlers_.erase(name); }

std::shared_ptr<ScriptMessageHandler> UserContentController::handler(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second.lock();
}

SecurityOrigin originOf(const std::string& url) {
  // The strict reader: an address it refuses has no origin, so it matches no page we trust.
  auto parts = UriComponents::parse(url);
  if (!parts || !parts->scheme || !parts->host) return {};
  int port = 0;
  if (parts->port && !parts->port->empty()) {
    const std::string& digits = *parts->port;
    // The parse stops at the first character that is no digit, so the end check refuses "80a"
    // instead of reading it as 80; 65536 fails the range check.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return {};
  }
  return SecurityOrigin{*parts->scheme, *parts->host, port};
}

std::string WebView::asyncCallExpression(const std::string& body, const Json& arguments) {
  std::string names, values;
  if (arguments.is_object()) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      if (!names.empty()) names += ",", values += ",";
      names += it.key();
      values += it.value().dump();
    }
  }
  // Body "return a" with {"a":1} becomes an async function of a, called at once with 1. The line
  // break keeps a line comment ending the body from swallowing the closing brace.
  return "(async function(" + names + "){" + body + "\n})(" + values + ")";
}

void WebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                  std::function<void(const ScriptResult&)> completion) {
  evaluateJavaScript(asyncCallExpression(body, arguments), std::move(completion));
}

}  // namespace qv
