#pragma once
// The page-action dispatch table: one slot per action of the "quorvel" handler. Subsystems
// fill the slots they own; dispatch runs a handler only for a message that passed the
// intake and whose page may send that action, so no handler has to check its sender.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "native/bridge/page_messages.h"

namespace qv {

class PageActions {
 public:
  using Handler = std::function<void(const Json& body, const std::string& action, const ScriptMessage& message)>;

  PageActions();
  PageActions(const PageActions&) = delete;
  PageActions& operator=(const PageActions&) = delete;

  // Fills an action's slot. Wiring mistakes (an unknown name, a slot filled twice) throw
  // std::logic_error at launch rather than losing messages later.
  void set(std::string_view action, Handler handler);
  // The same for a handler that needs only the message body.
  void setBody(std::string_view action, std::function<void(const Json& body)> handler);

  // Runs the action of `message` when it passes the intake and `sender` may send it.
  // Returns whether a handler ran.
  bool dispatch(const ScriptMessage& message, PageMessages::Sender sender, int64_t port) const;

  // The actions nobody handles, in table order. The assembled program checks at launch
  // that there are none (`checkHandled`); a part assembled in a test need not.
  std::vector<std::string> unhandled() const;
  // Throws std::logic_error naming every unhandled action.
  void checkHandled() const;

 private:
  friend struct PageActionsTestAccess;
  std::map<std::string, Handler, std::less<>> slots_;
};

}  // namespace qv
