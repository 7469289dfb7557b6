/*
 * Builds toasts as JSON from three sources: events, a remote command's text and a registry entry.
 * For events, fresh picks and orders those above a given sequence number, fromEvent turns one into
 * a toast, and refreshKinds lists the distinct kinds among them. Event members are copied by name
 * after their own checks, so others do not reach the toast. No state is kept between calls; a
 * caller that polls passes latest back as after.
 */
#include "native/links/native_toast.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/links/native_deep_link.h"

namespace qv {
namespace {

// A non-object gives null just as a missing key does, so one null test covers malformed events
// too. The pointer refers into object and must not outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool isNewline(char32_t cp) { return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029; }

bool isControlOrFormat(char32_t cp) {
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Truncates toward zero; values beyond the range stick to its ends.
int64_t truncated(double d) {
  // NaN fails the comparison, so it enters this branch, where d != d turns it into 0. The bounds
  // sit just inside the int64_t range because casting a double beyond that range is undefined.
  if (!(d > -9.2e18)) return d != d ? 0 : INT64_MIN;
  if (d > 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(d);
}

}  // namespace

const std::set<std::string, std::less<>>& NativeToast::eventKinds() {
  static const std::set<std::string, std::less<>> s{"integration-connected", "integration-failed",
                                                    "integration-duplicate", "referral-claimed"};
  return s;
}

const std::set<std::string, std::less<>>& NativeToast::refreshable() {
  static const std::set<std::string, std::less<>> s{"integration-connected", "integration-failed",
                                                    "integration-duplicate", "referral-claimed"};
  return s;
}

std::optional<int64_t> NativeToast::seq(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double d = value->get<double>();
  // Below 9e15 a double holds whole numbers exactly (the limit is 2^53, about 9.007e15), so
  // neighbouring sequence numbers stay distinct. A fraction is cut: 7.9 gives 7.
  if (!std::isfinite(d) || d < 0 || d >= 9e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

// With after 5, the numbers 7, 4 and 6 give events 6 and 7 and latest 7; with nothing newer,
// latest stays 5. Just the first 50 array items are looked at.
NativeToast::Fresh NativeToast::fresh(const Json& events, int64_t after) {
  Fresh out;
  out.latest = after;
  if (!events.is_array()) return out;
  std::vector<std::pair<int64_t, const Json*>> kept;
  size_t n = std::min<size_t>(events.size(), 50);
  for (size_t i = 0; i < n; ++i) {
    const Json& e = events[i];
    if (!e.is_object()) continue;
    auto s = seq(member(e, "seq"));
    if (s && *s > after) kept.emplace_back(*s, &e);
  }
  // Stable, so events sharing a number keep their array order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [s, e] : kept) out.events.push_back(*e);
  if (!kept.empty()) out.latest = std::max(after, kept.back().first);
  return out;
}

std::optional<std::string> NativeToast::logoURL(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& s = value->get_ref<const std::string&>();
  if (!NativeDeepLink::matches(s, "^/integration-logo/[a-z0-9_-]{1,64}$")) return std::nullopt;
  return s;
}

std::vector<std::string> NativeToast::useCases(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& item : *value) {
    if (out.size() >= 6) break;
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
    out.push_back(graphemePrefix(item.get_ref<const std::string&>(), 120));
  }
  return out;
}

std::optional<Json> NativeToast::fromEvent(const Json& event, double now) {
  auto s = seq(member(event, "seq"));
  if (!s) return std::nullopt;
  const Json* kind = member(event, "kind");
  if (!kind || !kind->is_string() || !eventKinds().count(kind->get_ref<const std::string&>())) return std::nullopt;
  // A missing or non-numeric time does not refuse the event, and a time ahead of now gives a
  // negative age, which passes.
  if (const Json* at = member(event, "at"); at && at->is_number()) {
    double a = at->get<double>();
    if (std::isfinite(a) && now - a > maxEventAge) return std::nullopt;
  }
  // The id rests on the sequence number alone, so converting the same event again gives the same
  // id.
  Json toast{{"id", "event-" + std::to_string(*s)}, {"kind", *kind}};
  if (const Json* id = member(event, "integration_id");
      id && id->is_string() && NativeDeepLink::matches(id->get_ref<const std::string&>(), "^[a-z0-9_-]{1,64}$")) {
    toast["integration_id"] = *id;
  }
  for (const char* key : {"name", "referrer_first_name"}) {
    const Json* v = member(event, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      toast[key] = graphemePrefix(v->get_ref<const std::string&>(), 80);
    }
  }
  if (auto logo = logoURL(member(event, "logo_url"))) toast["logo_url"] = *logo;
  if (auto u = useCases(member(event, "use_cases")); !u.empty()) toast["use_cases"] = u;
  return toast;
}

std::optional<Json> NativeToast::remoteCommand(std::string_view text, double now, const Uuid& uuid) {
  std::vector<char32_t> kept;
  for (char32_t cp : codePoints(text)) {
    // Tested first because U+000A to U+000D and U+0085 are control characters too, which the next
    // branch drops: words on two lines must not run together. A tab is no newline here and is
    // removed.
    if (isNewline(cp)) {
      kept.push_back(U' ');
    } else if (!isControlOrFormat(cp)) {
      kept.push_back(cp);
    }
  }
  std::string detail = graphemePrefix(joinWords(fromCodePoints(kept)), 160);
  if (detail.empty()) return std::nullopt;
  int64_t ms = truncated(now * 1000);
  return Json{{"id", "remote-" + std::to_string(ms) + "-" + uuid.upper().substr(0, 8)},
              {"kind", std::string(remoteCommandKind)},
              {"detail", detail}};
}

std::optional<Json> NativeToast::remoteCommand(std::string_view text, double now) {
  return remoteCommand(text, now, Uuid::random());
}

Json NativeToast::suggestion(const IntegrationRegistryEntry& entry, std::string_view appName,
                             const std::optional<std::string>& icon, double now) {
  Json source{{"app_name", graphemePrefix(appName, 80)}};
  // An icon that is too large or lacks the prefix is left out, and the suggestion is still built.
  if (icon && icon->starts_with(pngDataURLPrefix) && icon->size() <= maxIconBytes) source["icon"] = *icon;
  std::vector<std::string> uses(
      entry.useCases.begin(),
      entry.useCases.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(6, entry.useCases.size())));
  return Json{{"id", "suggestion-" + entry.id + "-" + std::to_string(truncated(now))},
              {"kind", "suggestion"},
              {"integration_id", entry.id},
              {"name", entry.name},
              {"logo_url", "/integration-logo/" + entry.id},
              {"use_cases", uses},
              {"source", source}};
}

// Looks at the kind alone, so an event that fromEvent refuses for its age still counts. A kind
// appears once, in order of first appearance.
std::vector<std::string> NativeToast::refreshKinds(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    const Json* kind = member(e, "kind");
    if (!kind || !kind->is_string()) continue;
    const auto& k = kind->get_ref<const std::string&>();
    if (refreshable().count(k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

}  // namespace qv
