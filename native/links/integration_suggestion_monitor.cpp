#include "native/links/integration_suggestion_monitor.h"

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/stored_file.h"

namespace qv {

IntegrationSuggestionMonitor::IntegrationSuggestionMonitor(std::filesystem::path stateURL, Services services)
    : stateURL_(std::move(stateURL)), services_(services) {
  // A file that is not a JSON object is kept aside before save() replaces it.
  auto text =
      loadStoredFile<std::string>(stateURL_, 1 << 20, [](std::string_view text) -> Result<std::string, std::string> {
        auto parsed = parseStoredJson(text);
        if (!parsed) return Failure{parsed.error()};
        if (!parsed->is_object()) return Failure{std::string("not a JSON object")};
        return std::string(text);
      });
  policy = IntegrationSuggestionPolicy(
      IntegrationSuggestionState::fromData(text ? std::optional<std::string_view>(*text) : std::nullopt));
}

void IntegrationSuggestionMonitor::setEnabled(bool on) {
  policy.setEnabled(on, services_.clock.now());
  save();
  if (on) {
    start();
  } else {
    stop();
  }
}

void IntegrationSuggestionMonitor::start() {
  if (!enabled() || running()) return;
  if (onRefreshRegistry) onRefreshRegistry();
  // The timers belong to the monitor: they end with it, and their tasks also check the
  // anchor so a tick already queued does nothing once the monitor is gone.
  timer_ = services_.mainQueue.repeat(IntegrationSuggestionPolicy::sampleInterval, anchor_.bind([this] { tick(); }));
  registryTimer_ = services_.mainQueue.repeat(registryInterval, anchor_.bind([this] {
    if (onRefreshRegistry) onRefreshRegistry();
  }));
}

void IntegrationSuggestionMonitor::stop() {
  timer_.cancel();
  registryTimer_.cancel();
  registry.clear();
  IntegrationSuggestionContext off;
  off.enabled = false;
  policy.observe(std::nullopt, {}, off, services_.clock.now());
}

void IntegrationSuggestionMonitor::snooze(const std::string& id, double seconds) {
  policy.snooze(id, seconds, services_.clock.now());
  save();
}

void IntegrationSuggestionMonitor::neverAsk(const std::string& id) {
  policy.neverAsk(id);
  save();
}

void IntegrationSuggestionMonitor::tick() {
  double now = services_.clock.now();
  if (!context) return;
  IntegrationSuggestionContext ctx = context();
  if (ctx.accessibility) ctx.accessibility = services_.accessibility.isTrusted();
  if (policy.suppression(ctx, now) || registry.empty()) {
    policy.observe(std::nullopt, registry, ctx, now);
    return;
  }
  auto sampled = sample(services_.accessibility, services_.workspace, services_.ownPid);
  auto decision = policy.observe(sampled, registry, ctx, now);
  auto* show = std::get_if<IntegrationSuggestionDecision::Show>(&decision.value);
  if (!show || !sampled) return;
  policy.recordPrompt(show->entry.id, now);
  save();
  if (onSuggest) {
    auto iconURL = icon(services_.workspace, sampled->bundleID);
    onSuggest(show->entry, *sampled, iconURL);
  }
}

void IntegrationSuggestionMonitor::save() {
  auto data = policy.state.data();
  if (!data) return;
  // A failed write is left for the next save, which writes the whole state again.
  (void)atomicWrite(stateURL_, *data);
}

}  // namespace qv
