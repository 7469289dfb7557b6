/*
 * Keeps a map from action name to handler whose keys are fixed at construction, from the table in
 * PageMessages. set and setBody put handlers in, dispatch looks them up and calls them, and
 * checkHandled turns slots left empty into one exception, so it belongs after the wiring.
 */
#include "native/bridge/page_actions.h"

#include <stdexcept>

namespace qv {

PageActions::PageActions() {
  for (const auto& action : PageMessages::actions()) slots_.emplace(std::string(action.name), nullptr);
}

void PageActions::set(std::string_view action, Handler handler) {
  auto it = slots_.find(action);
  if (it == slots_.end()) throw std::logic_error("no page action named " + std::string(action));
  if (it->second) throw std::logic_error("page action " + std::string(action) + " is already handled");
  it->second = std::move(handler);
}

void PageActions::setBody(std::string_view action, std::function<void(const Json& body)> handler) {
  // An empty function must stay empty in the slot: wrapped in the lambda it would count as handled
  // and throw std::bad_function_call when run.
  if (!handler) return set(action, nullptr);
  set(action,
      [handler = std::move(handler)](const Json& body, const std::string&, const ScriptMessage&) { handler(body); });
}

bool PageActions::dispatch(const ScriptMessage& message, PageMessages::Sender sender, int64_t port) const {
  auto action = PageMessages::acceptedAction(message, sender, port);
  if (!action || !PageMessages::senderMayUse(*action, sender)) return false;
  auto it = slots_.find(*action);
  if (it == slots_.end() || !it->second) return false;
  it->second(message.body, *action, message);
  return true;
}

std::vector<std::string> PageActions::unhandled() const {
  std::vector<std::string> out;
  // The constructor made a slot for each of these names, so find cannot miss here.
  for (const auto& action : PageMessages::actions())
    if (!slots_.find(action.name)->second) out.emplace_back(action.name);
  return out;
}

void PageActions::checkHandled() const {
  auto missing = unhandled();
  if (missing.empty()) return;
  std::string message = "page actions nobody handles:";
  // Gives for example "page actions nobody handles: quit, copy".
  for (size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : " ") + missing[i];
  throw std::logic_error(message);
}

}  // namespace qv
