#include "native/links/integration_suggestion_policy.h"

#include <algorithm>

#include "native/base/text.h"

namespace qv {

IntegrationSuggestionSample::IntegrationSuggestionSample(std::string bundleID, std::string appName, std::string title,
                                                         std::string host, std::string path)
    : bundleID(std::move(bundleID)),
      appName(std::move(appName)),
      title(std::move(title)),
      host(toLower(host)),
      path(std::move(path)) {}

std::string_view toString(IntegrationSuggestionSuppression s) {
  switch (s) {
    case IntegrationSuggestionSuppression::disabled:
      return "disabled";
    case IntegrationSuggestionSuppression::accessibilityMissing:
      return "accessibilityMissing";
    case IntegrationSuggestionSuppression::signedOut:
      return "signedOut";
    case IntegrationSuggestionSuppression::notConfigured:
      return "notConfigured";
    case IntegrationSuggestionSuppression::notchBusy:
      return "notchBusy";
    case IntegrationSuggestionSuppression::voiceBusy:
      return "voiceBusy";
    case IntegrationSuggestionSuppression::onboarding:
      return "onboarding";
    case IntegrationSuggestionSuppression::asleep:
      return "asleep";
    case IntegrationSuggestionSuppression::quietContext:
      return "quietContext";
    case IntegrationSuggestionSuppression::alreadyActive:
      return "alreadyActive";
    case IntegrationSuggestionSuppression::quietPeriod:
      return "quietPeriod";
    case IntegrationSuggestionSuppression::dailyCap:
      return "dailyCap";
    case IntegrationSuggestionSuppression::spacing:
      return "spacing";
  }
  return "";
}

std::string_view toString(IntegrationSuggestionIneligibility i) {
  switch (i) {
    case IntegrationSuggestionIneligibility::connected:
      return "connected";
    case IntegrationSuggestionIneligibility::neverAsk:
      return "neverAsk";
    case IntegrationSuggestionIneligibility::snoozed:
      return "snoozed";
    case IntegrationSuggestionIneligibility::recentlyAsked:
      return "recentlyAsked";
  }
  return "";
}

const std::set<std::string, std::less<>>& IntegrationSuggestionPolicy::browsers() {
  static const std::set<std::string, std::less<>> s{
      "com.apple.Safari",  "com.google.Chrome",   "company.thebrowser.Browser", "com.microsoft.edgemac",
      "com.brave.Browser", "com.vivaldi.Vivaldi", "com.operasoftware.Opera"};
  return s;
}

const std::set<std::string, std::less<>>& IntegrationSuggestionPolicy::quietBundles() {
  static const std::set<std::string, std::less<>> s{"us.zoom.xos", "com.apple.FaceTime", "com.microsoft.teams2",
                                                    "com.microsoft.teams", "com.cisco.webexmeetingsapp"};
  return s;
}

const std::vector<std::string>& IntegrationSuggestionPolicy::quietHosts() {
  static const std::vector<std::string> h{"meet.google.com", "zoom.us", "teams.microsoft.com"};
  return h;
}

bool IntegrationSuggestionPolicy::hostMatches(std::string_view host, std::string_view domain) {
  std::string h = toLower(host);
  std::string d = toLower(domain);
  if (d.empty()) return false;
  if (h == d) return true;
  return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

std::optional<IntegrationRegistryEntry> IntegrationSuggestionPolicy::match(
    const IntegrationSuggestionSample& sample, const std::vector<IntegrationRegistryEntry>& registry) {
  if (!sample.host.empty()) {
    const IntegrationRegistryEntry* best = nullptr;
    size_t bestScore = 0;
    for (const auto& entry : registry) {
      for (const auto& h : entry.hosts) {
        if (!hostMatches(sample.host, h)) continue;
        std::optional<size_t> prefix;
        if (entry.pathPrefixes.empty()) {
          prefix = 0;
        } else {
          for (const auto& p : entry.pathPrefixes) {
            if (!sample.path.starts_with(p)) continue;
            size_t len = graphemeCount(p);
            if (!prefix || len > *prefix) prefix = len;
          }
        }
        if (!prefix) continue;
        size_t score = graphemeCount(h) * 1000 + *prefix;
        if (!best || score > bestScore) {
          best = &entry;
          bestScore = score;
        }
      }
    }
    if (best) return *best;
  }
  if (!sample.bundleID.empty()) {
    for (const auto& entry : registry) {
      if (std::find(entry.bundleIDs.begin(), entry.bundleIDs.end(), sample.bundleID) != entry.bundleIDs.end()) {
        return entry;
      }
    }
  }
  std::string title = toLower(sample.title);
  if (!title.empty()) {
    for (const auto& entry : registry) {
      for (const auto& k : entry.titleKeywords) {
        if (title.find(toLower(k)) != std::string::npos) return entry;
      }
    }
  }
  return std::nullopt;
}

bool IntegrationSuggestionPolicy::quiet(const IntegrationSuggestionSample& sample) {
  if (quietBundles().count(sample.bundleID)) return true;
  return std::any_of(quietHosts().begin(), quietHosts().end(),
                     [&](const std::string& q) { return hostMatches(sample.host, q); });
}

std::optional<IntegrationSuggestionSuppression> IntegrationSuggestionPolicy::suppression(
    const IntegrationSuggestionContext& c, double now) const {
  using S = IntegrationSuggestionSuppression;
  if (!c.enabled || !state.enabled) return S::disabled;
  if (!c.accessibility) return S::accessibilityMissing;
  if (!c.awake) return S::asleep;
  if (c.onboardingBusy) return S::onboarding;
  if (!c.signedIn) return S::signedOut;
  if (!c.configured) return S::notConfigured;
  if (c.voiceBusy) return S::voiceBusy;
  if (!c.notchIdle) return S::notchBusy;
  if (c.alreadyActive) return S::alreadyActive;
  if (now - state.enabledAt < quietPeriod) return S::quietPeriod;
  auto inDay = std::count_if(state.recentPromptTimestamps.begin(), state.recentPromptTimestamps.end(),
                             [now](double t) { return t <= now && now - t < day; });
  if (inDay >= dailyCap) return S::dailyCap;
  double since = now - state.lastGlobalPromptAt;
  if (since >= 0 && since < spacing) return S::spacing;
  return std::nullopt;
}

std::optional<IntegrationSuggestionIneligibility> IntegrationSuggestionPolicy::ineligibility(
    const IntegrationRegistryEntry& entry, const IntegrationSuggestionContext& context, double now) const {
  using I = IntegrationSuggestionIneligibility;
  if (context.connected.count(entry.id)) return I::connected;
  const auto& never = state.neverAskToolkitSlugs;
  if (std::find(never.begin(), never.end(), entry.id) != never.end()) return I::neverAsk;
  if (auto it = state.snoozedUntilByToolkit.find(entry.id);
      it != state.snoozedUntilByToolkit.end() && now < it->second) {
    return I::snoozed;
  }
  if (auto it = state.lastPromptAtByToolkit.find(entry.id); it != state.lastPromptAtByToolkit.end()) {
    double t = it->second;
    if (t <= now && now - t < perToolkit) return I::recentlyAsked;
  }
  return std::nullopt;
}

IntegrationSuggestionDecision IntegrationSuggestionPolicy::observe(
    const std::optional<IntegrationSuggestionSample>& sample, const std::vector<IntegrationRegistryEntry>& registry,
    const IntegrationSuggestionContext& context, double now) {
  using D = IntegrationSuggestionDecision;
  if (auto reason = suppression(context, now)) {
    candidate_.reset();
    return {D::Suppressed{*reason}};
  }
  if (!sample) {
    candidate_.reset();
    return {D::NoMatch{}};
  }
  if (quiet(*sample)) {
    candidate_.reset();
    return {D::Suppressed{IntegrationSuggestionSuppression::quietContext}};
  }
  auto entry = match(*sample, registry);
  if (!entry) {
    candidate_.reset();
    return {D::NoMatch{}};
  }
  if (auto reason = ineligibility(*entry, context, now)) {
    candidate_.reset();
    return {D::Ineligible{entry->id, *reason}};
  }
  if (candidate_ && candidate_->id == entry->id && now - candidate_->at >= dwell - jitter) {
    candidate_.reset();
    return {D::Show{std::move(*entry)}};
  }
  if (!candidate_ || candidate_->id != entry->id || now < candidate_->at) candidate_ = Candidate{entry->id, now};
  return {D::Dwelling{entry->id}};
}

void IntegrationSuggestionPolicy::recordPrompt(const std::string& id, double now) {
  std::vector<double> kept;
  for (double t : state.recentPromptTimestamps) {
    if (t <= now && now - t < day) kept.push_back(t);
  }
  kept.push_back(now);
  if (kept.size() > IntegrationSuggestionState::maxRecentPrompts) {
    kept.erase(kept.begin(), kept.end() - IntegrationSuggestionState::maxRecentPrompts);
  }
  state.recentPromptTimestamps = std::move(kept);
  state.lastGlobalPromptAt = now;
  state.lastPromptAtByToolkit[id] = now;
  std::erase_if(state.lastPromptAtByToolkit, [now](const auto& kv) { return now - kv.second >= perToolkit; });
  std::erase_if(state.snoozedUntilByToolkit, [now](const auto& kv) { return !(kv.second > now); });
}

void IntegrationSuggestionPolicy::snooze(const std::string& id, double seconds, double now) {
  if (IntegrationSuggestionState::valid(id)) state.snoozedUntilByToolkit[id] = now + seconds;
}

void IntegrationSuggestionPolicy::neverAsk(const std::string& id) {
  auto& never = state.neverAskToolkitSlugs;
  if (!IntegrationSuggestionState::valid(id)) return;
  if (std::find(never.begin(), never.end(), id) != never.end()) return;
  if (never.size() >= IntegrationSuggestionState::maxNeverAsk) return;
  never.push_back(id);
}

void IntegrationSuggestionPolicy::setEnabled(bool on, double now) {
  if (on && !state.enabled) state.enabledAt = now;
  state.enabled = on;
  candidate_.reset();
}

}  // namespace qv
