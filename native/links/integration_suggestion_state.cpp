/*
 * Turns the saved suggestion memory into a struct and back, treating the file as data that may be
 * damaged. fromData tests a member's type before reading it, so a bad member or list item is lost
 * alone and the rest survives. json writes the same names that fromData looks up; a name changed
 * in one must change in the other, or the saved value is lost on the next load.
 */
#include "native/links/integration_suggestion_state.h"

#include <cmath>
#include <set>

#include "native/base/json.h"
#include "native/links/native_deep_link.h"

namespace qv {
namespace {

// A finite, non-negative JSON number.
std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::optional<double> numberMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : number(*it);
}

// Bad entries are dropped one by one, whether the key fails valid or the time fails number; a
// missing or non-object member gives an empty map.
std::map<std::string, double> timesByToolkit(const Json& object, const char* key) {
  std::map<std::string, double> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (!IntegrationSuggestionState::valid(k)) continue;
    if (auto d = number(v)) out[k] = *d;
  }
  return out;
}

}  // namespace

bool IntegrationSuggestionState::valid(std::string_view id) {
  return NativeDeepLink::matches(id, "^[a-z0-9_-]{1,64}$");
}

IntegrationSuggestionState IntegrationSuggestionState::fromData(std::optional<std::string_view> data) {
  IntegrationSuggestionState s;
  if (!data) return s;
  auto parsed = parseJson(*data);
  if (!parsed || !parsed->is_object()) return s;
  const Json& o = *parsed;

  if (auto it = o.find("enabled"); it != o.end() && it->is_boolean()) s.enabled = it->get<bool>();
  s.enabledAt = numberMember(o, "enabledAt").value_or(0);
  s.lastGlobalPromptAt = numberMember(o, "lastGlobalPromptAt").value_or(0);

  if (auto it = o.find("recentPromptTimestamps"); it != o.end() && it->is_array()) {
    for (const Json& v : *it) {
      if (auto d = number(v)) s.recentPromptTimestamps.push_back(*d);
    }
    if (s.recentPromptTimestamps.size() > maxRecentPrompts) {
      // The oldest times come first, so the surplus goes from the front: 23 saved times lose the
      // first 3. The size test above keeps end() - maxRecentPrompts from falling before begin().
      s.recentPromptTimestamps.erase(s.recentPromptTimestamps.begin(),
                                     s.recentPromptTimestamps.end() - maxRecentPrompts);
    }
  }
  s.lastPromptAtByToolkit = timesByToolkit(o, "lastPromptAtByToolkit");
  s.snoozedUntilByToolkit = timesByToolkit(o, "snoozedUntilByToolkit");

  if (auto it = o.find("neverAskToolkitSlugs"); it != o.end() && it->is_array()) {
    std::set<std::string, std::less<>> seen;
    for (const Json& v : *it) {
      // Counts accepted ids, so invalid and repeated ones use up none of the 500 places.
      if (s.neverAskToolkitSlugs.size() >= maxNeverAsk) break;
      if (!v.is_string()) continue;
      const auto& id = v.get_ref<const std::string&>();
      if (!valid(id) || !seen.insert(id).second) continue;
      s.neverAskToolkitSlugs.push_back(id);
    }
  }
  return s;
}

Json IntegrationSuggestionState::json() const {
  return Json{{"enabled", enabled},
              {"enabledAt", enabledAt},
              {"recentPromptTimestamps", recentPromptTimestamps},
              {"lastGlobalPromptAt", lastGlobalPromptAt},
              {"lastPromptAtByToolkit", lastPromptAtByToolkit},
              {"snoozedUntilByToolkit", snoozedUntilByToolkit},
              {"neverAskToolkitSlugs", neverAskToolkitSlugs}};
}

std::optional<std::string> IntegrationSuggestionState::data() const {
  // Json objects keep their keys sorted, so the text is in sorted key order.
  try {
    // dump throws on a string that is not valid UTF-8, which becomes an empty result here.
    return json().dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace qv
