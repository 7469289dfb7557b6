#pragma once
// When to suggest connecting an integration: matching a sample against the registry, the
// suppressions that keep every suggestion back, the reasons a matched integration may not
// be suggested, and the dwell time before a suggestion is shown. A value without a clock:
// every decision takes the time (seconds since 1970) from its caller.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/links/integration_registry_entry.h"
#include "native/links/integration_suggestion_sample.h"
#include "native/links/integration_suggestion_state.h"

namespace qv {

struct IntegrationSuggestionContext {
  bool enabled = true;
  bool accessibility = true;
  bool signedIn = true;
  bool configured = true;
  bool notchIdle = true;
  bool voiceBusy = false;
  bool onboardingBusy = false;
  bool awake = true;
  bool alreadyActive = false;
  std::set<std::string> connected;

  friend bool operator==(const IntegrationSuggestionContext&, const IntegrationSuggestionContext&) = default;
};

enum class IntegrationSuggestionSuppression {
  disabled,
  accessibilityMissing,
  signedOut,
  notConfigured,
  notchBusy,
  voiceBusy,
  onboarding,
  asleep,
  quietContext,
  alreadyActive,
  quietPeriod,
  dailyCap,
  spacing,
};
std::string_view toString(IntegrationSuggestionSuppression s);

enum class IntegrationSuggestionIneligibility { connected, neverAsk, snoozed, recentlyAsked };
std::string_view toString(IntegrationSuggestionIneligibility i);

struct IntegrationSuggestionDecision {
  struct Suppressed {
    IntegrationSuggestionSuppression reason;
    friend bool operator==(const Suppressed&, const Suppressed&) = default;
  };
  struct Ineligible {
    std::string id;
    IntegrationSuggestionIneligibility reason;
    friend bool operator==(const Ineligible&, const Ineligible&) = default;
  };
  struct Dwelling {
    std::string id;
    friend bool operator==(const Dwelling&, const Dwelling&) = default;
  };
  struct Show {
    IntegrationRegistryEntry entry;
    friend bool operator==(const Show&, const Show&) = default;
  };
  struct NoMatch {
    friend bool operator==(const NoMatch&, const NoMatch&) = default;
  };

  std::variant<Suppressed, Ineligible, Dwelling, Show, NoMatch> value;
  friend bool operator==(const IntegrationSuggestionDecision&, const IntegrationSuggestionDecision&) = default;
};

class IntegrationSuggestionPolicy {
 public:
  static constexpr double sampleInterval = 10;
  static constexpr double dwell = 10;
  static constexpr double jitter = 0.5;
  static constexpr double quietPeriod = 600;
  static constexpr int dailyCap = 3;
  static constexpr double day = 86400;
  static constexpr double spacing = 7200;
  static constexpr double perToolkit = 604800;
  static constexpr double connectSnooze = 172800;
  static constexpr double notNowSnooze = 259200;

  // Browsers whose samples carry the page's host and path.
  static const std::set<std::string, std::less<>>& browsers();
  // Meeting applications and web-meeting hosts: no suggestion while the user is in one.
  static const std::set<std::string, std::less<>>& quietBundles();
  static const std::vector<std::string>& quietHosts();

  // The host is the domain or one of its sub-domains (case ignored); an empty domain never
  // matches.
  static bool hostMatches(std::string_view host, std::string_view domain);
  // The registry entry the sample belongs to: by page host and path prefix (longest wins),
  // else by bundle id, else by a keyword in the window title.
  static std::optional<IntegrationRegistryEntry> match(const IntegrationSuggestionSample& sample,
                                                       const std::vector<IntegrationRegistryEntry>& registry);
  static bool quiet(const IntegrationSuggestionSample& sample);

  explicit IntegrationSuggestionPolicy(IntegrationSuggestionState state = {}) : state(std::move(state)) {}

  std::optional<IntegrationSuggestionSuppression> suppression(const IntegrationSuggestionContext& context,
                                                              double now) const;
  std::optional<IntegrationSuggestionIneligibility> ineligibility(const IntegrationRegistryEntry& entry,
                                                                  const IntegrationSuggestionContext& context,
                                                                  double now) const;
  // Changes the dwell candidate only, never the state.
  IntegrationSuggestionDecision observe(const std::optional<IntegrationSuggestionSample>& sample,
                                        const std::vector<IntegrationRegistryEntry>& registry,
                                        const IntegrationSuggestionContext& context, double now);

  void recordPrompt(const std::string& id, double now);
  void snooze(const std::string& id, double seconds, double now);
  void neverAsk(const std::string& id);
  void setEnabled(bool on, double now);

  IntegrationSuggestionState state;

  struct Candidate {
    std::string id;
    double at = 0;
  };
  const std::optional<Candidate>& candidate() const { return candidate_; }

 private:
  std::optional<Candidate> candidate_;
};

}  // namespace qv
