#pragma once
// What integration suggestions remember across launches: the on switch and when it was
// turned on, recent prompts, and per-integration prompt times, snoozes and never-ask answers.
// Kept in "integration-suggestions.json" in the data folder. Times are seconds since 1970.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv {

struct IntegrationSuggestionState {
  static constexpr size_t maxRecentPrompts = 20;
  static constexpr size_t maxNeverAsk = 500;

  bool enabled = false;
  double enabledAt = 0;
  std::vector<double> recentPromptTimestamps;  // oldest first
  double lastGlobalPromptAt = 0;
  std::map<std::string, double> lastPromptAtByToolkit;
  std::map<std::string, double> snoozedUntilByToolkit;
  std::vector<std::string> neverAskToolkitSlugs;  // distinct, in the order added

  IntegrationSuggestionState() = default;
  // Reads a file's bytes (nothing when it could not be read). Anything unreadable gives the
  // default; a bad member defaults only its own field.
  [[nodiscard]] static IntegrationSuggestionState fromData(std::optional<std::string_view> data);

  Json json() const;
  // Compact JSON with sorted keys; nothing when it cannot be written.
  std::optional<std::string> data() const;

  // An integration id: 1 to 64 of a-z, 0-9, "_" and "-".
  static bool valid(std::string_view id);

  friend bool operator==(const IntegrationSuggestionState&, const IntegrationSuggestionState&) = default;
};

}  // namespace qv
