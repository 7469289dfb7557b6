/*
 * Checks phone-supplied values without converting between types: an absent or wrong-typed value
 * becomes an empty optional. member() returns null for a missing key and the value checks accept
 * null, so the two can be chained without a test in between.
 */
#include "native/remote/share_commands/screen_wire.h"

#include <algorithm>
#include <cmath>

#include "native/base/json.h"
#include "native/base/uuid.h"

namespace qv::ScreenWire {

bool isCommand(std::string_view type) { return std::find(commands.begin(), commands.end(), type) != commands.end(); }

bool isEndReason(std::string_view reason) {
  return std::find(endReasons.begin(), endReasons.end(), reason) != endReasons.end();
}

Json stunFallback(std::string_view host) {
  std::string url = "stun:";
  url.append(host);
  url.append(":3478");
  return Json::array({Json{{"urls", url}}});
}

bool isSessionID(std::string_view text) {
  // The length is settled first so that indexes 14 and 19 exist; in this form they are the first
  // digits of the third and fourth groups, which hold the version and the variant.
  if (text.size() != 36) return false;
  // One spelling per id lets sessions be matched by plain string comparison.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  if (!Uuid::parse(text)) return false;
  if (text[14] != '4') return false;
  char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

std::optional<bool> boolean(const Json* value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

namespace {
constexpr double kIntegerBound = 1e12;
}

std::optional<int64_t> integer(const Json* value) {
  std::optional<int64_t> i = value ? asInt(*value) : std::nullopt;
  // Both bounds are excluded: 999999999999 passes and 1000000000000 does not.
  if (!i || *i <= -static_cast<int64_t>(kIntegerBound) || *i >= static_cast<int64_t>(kIntegerBound))
    return std::nullopt;
  return i;
}

std::optional<double> number(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double d = value->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The result points into `object` and is good only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool keysExactly(const Json& object, std::initializer_list<std::string_view> keys) {
  // Equal sizes plus every key present rule out extra members, provided `keys` has no repeats.
  if (object.size() != keys.size()) return false;
  for (auto k : keys)
    if (!object.contains(k)) return false;
  return true;
}

bool keysWithin(const Json& object, std::initializer_list<std::string_view> allowed) {
  // Absent keys are fine, so an empty object passes.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
  }
  return true;
}

}  // namespace qv::ScreenWire
