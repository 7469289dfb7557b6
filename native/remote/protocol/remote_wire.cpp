/*
 * Holds the tables that tie phone commands to scopes and lifetimes, along with the word lists for
 * acknowledgements, notices and arrow colours. Each table is built on first call and handed out by
 * const reference, so callers share one instance for the life of the process. Command types and
 * scopes are plain strings matched exactly, so a spelling has to agree between the tables here and
 * the branches of lifetime().
 */
#include "native/remote/protocol/remote_wire.h"

#include "native/base/json.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv::RemoteWire {

std::string directionInfo(std::string_view dir) {
  std::string out = "qv-remote/v1/";
  out += dir;
  return out;
}

// Function-local statics: built once, thread-safe on first use.
const std::vector<std::string>& defaultScopes() {
  static const std::vector<std::string> v{"view", "chat", "approve"};
  return v;
}

const std::vector<std::string>& pairingScopes() {
  static const std::vector<std::string> v{"view", "chat", "approve", "routines", "voice"};
  return v;
}

// Starts from a copy of pairingScopes(), so a scope added there also appears here, ahead of the
// sharing ones.
const std::vector<std::string>& allScopes() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out = pairingScopes();
    for (auto s : ScreenWire::scopes) out.emplace_back(s);
    return out;
  }();
  return v;
}

const std::vector<std::string>& arrowColors() {
  static const std::vector<std::string> v{"purple", "blue", "mint", "coral", "gold", "pink"};
  return v;
}

const std::map<std::string, std::string, std::less<>>& commandScopes() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"state.sync", "view"},
      {"chat.history", "view"},
      {"chat.mark_read", "view"},
      {"chat.send", "chat"},
      {"run.cancel", "chat"},
      {"run.retry", "chat"},
      {"approval.decide", "approve"},
      {"routine.action", "routines"},
      {"screen.start", "screen_view"},
      {"screen.answer", "screen_view"},
      {"screen.restart", "screen_view"},
      {"screen.keepalive", "screen_view"},
      {"screen.stop", "screen_view"},
  };
  return m;
}

const std::set<std::string, std::less<>>& ackReasons() {
  static const std::set<std::string, std::less<>> s{
      "revoked", "bad_signature", "decrypt_failed",   "replay",        "stale",  "unknown_type",
      "invalid", "scope",         "step_up_required", "hash_mismatch", "paused", "not_awake",
      "busy",    "rate_limited",  "not_found",        "permission"};
  return s;
}

const std::set<std::string, std::less<>>& noticeKinds() {
  static const std::set<std::string, std::less<>> s{"integration-connected", "integration-failed"};
  return s;
}

// Results are seconds: 43200 is 12 hours, 86400 a day and 1800 half an hour. An unlisted type gets
// 60 and not an error, so this cannot tell whether a type is known; commandScopes() can.
int64_t lifetime(std::string_view type, const Json* body) {
  if (type == "chat.send" || type == "run.retry") return 43200;
  if (type == "chat.mark_read" || type == "run.cancel") return 86400;
  if (type == "approval.decide") return 1800;
  // Only {"action": "run-now"} gets the short 60. A null body, one that is not an object, or a
  // missing or non-string action falls through to 86400.
  if (type == "routine.action") {
    if (body && body->is_object()) {
      auto it = body->find("action");
      if (it != body->end() && it->is_string() && it->get_ref<const std::string&>() == "run-now") return 60;
    }
    return 86400;
  }
  return 60;
}

}  // namespace qv::RemoteWire
