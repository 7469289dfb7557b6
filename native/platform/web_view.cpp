#include "native/platform/web_view.h"

#include <stdexcept>

#include "native/base/json.h"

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
  SecurityOrigin o;
  auto colon = url.find("://");
  if (colon == std::string::npos) return o;
  o.protocol = url.substr(0, colon);
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  auto portSep = authority.rfind(':');
  if (portSep != std::string::npos && authority.find(']', portSep) == std::string::npos) {
    o.host = authority.substr(0, portSep);
    try {
      o.port = std::stoi(authority.substr(portSep + 1));
    } catch (...) {
      o.port = 0;
    }
  } else {
    o.host = authority;
  }
  return o;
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
  return "(async function(" + names + "){" + body + "\n})(" + values + ")";
}

void WebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                  std::function<void(const ScriptResult&)> completion) {
  evaluateJavaScript(asyncCallExpression(body, arguments), std::move(completion));
}

}  // namespace qv
