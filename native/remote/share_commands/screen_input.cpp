/*
 * Reads one phone message into a typed input value. parse limits the size and decodes the text,
 * then hands the object to parseObject, which picks a branch by the "t" member. Each branch checks
 * the keys first and then reads its fields through the small helpers above it, which return none
 * for a bad value. Positions and button numbers out of range are refused, while scroll distances
 * are clamped.
 */
#include "native/remote/share_commands/screen_input.h"

#include <algorithm>
#include <initializer_list>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/remote/share_commands/screen_keys.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv {

namespace {

using ScreenWire::keysExactly;
using ScreenWire::keysWithin;
using ScreenWire::member;

constexpr double kMaxScroll = 10000;

std::optional<double> coord(const Json& object, std::string_view key) {
  auto v = ScreenWire::number(member(object, key));
  if (!v || *v < 0 || *v > 1) return std::nullopt;
  return v;
}

// An integral number within [lo, hi]; `fallback` when the member is absent and one is given.
std::optional<int64_t> intIn(const Json& object, std::string_view key, int64_t lo, int64_t hi,
                             std::optional<int64_t> fallback = std::nullopt) {
  const Json* v = member(object, key);
  // The fallback serves only an absent member; a present one must pass the checks below, so a
  // wrong value is not replaced by the default. Without a fallback, absence itself gives none.
  if (!v) return fallback;
  auto i = ScreenWire::integer(v);
  if (!i || *i < lo || *i > hi) return std::nullopt;
  return i;
}

std::optional<double> delta(const Json& object, std::string_view key) {
  auto v = ScreenWire::number(member(object, key));
  if (!v) return std::nullopt;
  // Clamped rather than refused, so a very fast scroll still scrolls: 25000 becomes 10000.
  return std::clamp(*v, -kMaxScroll, kMaxScroll);
}

std::optional<std::vector<std::string>> modifiers(const Json* value) {
  std::vector<std::string> out;
  if (!value || value->is_null()) return out;
  // Bounds the list before the searches below. Repeats count towards this limit, though within it
  // they are accepted.
  if (!value->is_array() || value->size() > ScreenKeys::modifierNames.size()) return std::nullopt;
  std::vector<std::string_view> seen;
  for (const Json& e : *value) {
    if (!e.is_string()) return std::nullopt;
    const auto& name = e.get_ref<const std::string&>();
    auto it = std::find(ScreenKeys::modifierNames.begin(), ScreenKeys::modifierNames.end(), name);
    if (it == ScreenKeys::modifierNames.end()) return std::nullopt;
    seen.push_back(*it);
  }
  // Walking the table of names instead of the input gives the fixed order and drops repeats: ctrl,
  // cmd, cmd comes out as cmd, ctrl.
  for (auto name : ScreenKeys::modifierNames)
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) out.emplace_back(name);
  return out;
}

}  // namespace

std::optional<ScreenInput> ScreenInput::parse(std::string_view text) {
  // Checked before decoding, so an oversized message costs no JSON work.
  if (text.size() > maxMessageBytes) return std::nullopt;
  auto json = parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  return parseObject(*json);
}

std::optional<ScreenInput> ScreenInput::parseObject(const Json& object) {
  // Repeated here because callers can reach this method without going through parse.
  if (!object.is_object()) return std::nullopt;
  const Json* t = member(object, "t");
  if (!t || !t->is_string()) return std::nullopt;
  const auto& kind = t->get_ref<const std::string&>();

  if (kind == "move") {
    if (!keysExactly(object, {"t", "x", "y"})) return std::nullopt;
    auto x = coord(object, "x");
    // Each field is read only when the one before it was good, so testing the last one covers them
    // all. The branches below chain their fields in the same way.
    auto y = x ? coord(object, "y") : std::nullopt;
    if (!y) return std::nullopt;
    return ScreenInput{Move{*x, *y}};
  }
  if (kind == "down" || kind == "up") {
    if (!keysExactly(object, {"t", "x", "y", "b"})) return std::nullopt;
    auto x = coord(object, "x");
    auto y = x ? coord(object, "y") : std::nullopt;
    // No fallback here: a press or release must name its button.
    auto b = y ? intIn(object, "b", 0, 2) : std::nullopt;
    if (!b) return std::nullopt;
    if (kind == "down") return ScreenInput{Down{*x, *y, *b}};
    return ScreenInput{Up{*x, *y, *b}};
  }
  if (kind == "click") {
    if (!keysWithin(object, {"t", "x", "y", "b", "n"})) return std::nullopt;
    auto x = coord(object, "x");
    auto y = x ? coord(object, "y") : std::nullopt;
    // Button and count may be left out: a click with only x and y becomes a single click of button
    // 0.
    auto b = y ? intIn(object, "b", 0, 1, 0) : std::nullopt;
    auto n = b ? intIn(object, "n", 1, 3, 1) : std::nullopt;
    if (!n) return std::nullopt;
    return ScreenInput{Click{*x, *y, *b, *n}};
  }
  if (kind == "scroll") {
    if (!keysExactly(object, {"t", "x", "y", "dx", "dy"})) return std::nullopt;
    auto x = coord(object, "x");
    auto y = x ? coord(object, "y") : std::nullopt;
    auto dx = y ? delta(object, "dx") : std::nullopt;
    auto dy = dx ? delta(object, "dy") : std::nullopt;
    if (!dy) return std::nullopt;
    return ScreenInput{Scroll{*x, *y, *dx, *dy}};
  }
  if (kind == "text") {
    if (!keysExactly(object, {"t", "s"})) return std::nullopt;
    const Json* s = member(object, "s");
    if (!s->is_string()) return std::nullopt;
    const auto& text = s->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // A character takes at least one byte, so only a text longer than the cap in bytes
    // needs counting.
    if (text.size() > static_cast<size_t>(ScreenWire::maxTextChars) &&
        graphemeCount(text) > static_cast<size_t>(ScreenWire::maxTextChars))
      return std::nullopt;
    return ScreenInput{Text{text}};
  }
  if (kind == "key") {
    // The key set here allows "m" to be left out, so "k" needs its own presence check before it is
    // dereferenced below.
    if (!keysWithin(object, {"t", "k", "m"}) || !object.contains("k")) return std::nullopt;
    const Json* k = member(object, "k");
    if (!k->is_string() || !ScreenKeys::known(k->get_ref<const std::string&>())) return std::nullopt;
    // Absent or null modifiers give an empty list, not a refusal; only a malformed list gives
    // none.
    auto m = modifiers(member(object, "m"));
    if (!m) return std::nullopt;
    return ScreenInput{Key{k->get<std::string>(), std::move(*m)}};
  }
  return std::nullopt;
}

}  // namespace qv
