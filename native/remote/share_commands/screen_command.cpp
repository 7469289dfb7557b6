/*
 * Turns a message type and its JSON body into one typed command. The session id is checked first
 * because all the commands carry one; the type then selects a branch. Each branch checks the set
 * of keys before it reads values, and builds its result through the matching factory, so a command
 * is made only after its checks have passed.
 */
#include "native/remote/share_commands/screen_command.h"

#include <type_traits>

#include "native/base/json.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv {

const std::string& ScreenCommand::sessionId() const {
  // Start keeps its id inside the nested ScreenStart, the others hold it directly, hence the
  // compile-time branch. The lambda spells out a reference return type because a deduced one would
  // copy the string and leave the caller with a dangling reference.
  return std::visit(
      [](const auto& c) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, Start>) {
          return c.start.sessionId;
        } else {
          return c.sessionId;
        }
      },
      value_);
}

namespace {

using ScreenWire::keysExactly;
using ScreenWire::keysWithin;
using ScreenWire::member;

// 1 to 10 ASCII digits whose value fits an unsigned 32-bit display id; kept as written.
std::optional<std::optional<std::string>> displayId(const Json* value) {
  // The outer optional tells whether the value is acceptable, the inner one whether a display was
  // named. Absent or null gives a filled outer with an empty inner, which passes the caller's
  // check.
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // at most 10 digits: no overflow of 64 bits
  }
  // Ten digits can still be too large: 4294967295 passes, 4294967296 is refused.
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return std::optional<std::string>{text};
}

}  // namespace

std::optional<ScreenCommand> ScreenCommand::parse(std::string_view type, const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Json* sid = member(body, "session_id");
  if (!sid || !sid->is_string()) return std::nullopt;
  std::string sessionId = sid->get<std::string>();
  if (!ScreenWire::isSessionID(sessionId)) return std::nullopt;

  if (type == "screen.start") {
    if (!keysWithin(body, {"session_id", "control", "display_id", "max_width"})) return std::nullopt;
    auto control = ScreenWire::boolean(member(body, "control"));
    if (!control) return std::nullopt;
    auto display = displayId(member(body, "display_id"));
    if (!display) return std::nullopt;
    int64_t maxWidth = ScreenWire::defaultWidth;
    const Json* width = member(body, "max_width");
    // An explicit null counts as absent and keeps the default width.
    if (width && !width->is_null()) {
      auto w = ScreenWire::integer(width);
      if (!w || !ScreenWire::widthRange.contains(*w)) return std::nullopt;
      maxWidth = *w;
    }
    return start(ScreenStart{std::move(sessionId), *control, std::move(*display), maxWidth});
  }
  if (type == "screen.answer") {
    if (!keysExactly(body, {"session_id", "gen", "sdp"})) return std::nullopt;
    auto gen = ScreenWire::integer(member(body, "gen"));
    if (!gen || *gen < 0 || *gen > 1000000) return std::nullopt;
    const Json* sdp = member(body, "sdp");
    // Dereferenced without a null check, relying on keysExactly having required the key.
    if (!sdp->is_string()) return std::nullopt;
    const auto& text = sdp->get_ref<const std::string&>();
    if (text.empty() || text.size() > static_cast<size_t>(ScreenWire::maxSDPBytes) || !text.starts_with("v=0"))
      return std::nullopt;
    return answer(std::move(sessionId), *gen, text);
  }
  if (type == "screen.restart" || type == "screen.keepalive" || type == "screen.stop") {
    if (!keysExactly(body, {"session_id"})) return std::nullopt;
    if (type == "screen.restart") return restart(std::move(sessionId));
    if (type == "screen.keepalive") return keepalive(std::move(sessionId));
    return stop(std::move(sessionId));
  }
  return std::nullopt;
}

}  // namespace qv
