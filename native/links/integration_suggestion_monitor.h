#pragma once
// Drives integration suggestions: every 10 s it samples what the user works in, lets the
// policy decide, and hands a suggestion (entry, sample, icon) to the application; every 6 h
// it asks the application to reload the registry. The prompt state is read from its file at
// creation and written back after every change. Main queue only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/links/integration_registry_entry.h"
#include "native/links/integration_suggestion_policy.h"
#include "native/links/integration_suggestion_sample.h"
#include "native/platform/accessibility.h"
#include "native/platform/workspace.h"

namespace qv {

class IntegrationSuggestionMonitor {
 public:
  struct Services {
    Executor& mainQueue;
    const Clock& clock;
    Accessibility& accessibility;
    Workspace& workspace;
    int ownPid = 0;  // this process: never sampled
  };

  static constexpr double registryInterval = 21600;
  // Sampling bounds.
  static constexpr double messagingTimeout = 0.25;
  static constexpr size_t maxSearchElements = 400;
  static constexpr int maxSearchDepth = 8;
  static constexpr size_t maxAppName = 80;
  static constexpr size_t maxTitle = 300;
  static constexpr size_t maxPath = 300;
  static constexpr int iconSize = 64;

  // Reads the prompt state from `stateURL` (a missing or bad file gives the default, with
  // suggestions off). Starts nothing.
  IntegrationSuggestionMonitor(std::filesystem::path stateURL, Services services);
  // Ends both timers.
  ~IntegrationSuggestionMonitor() = default;
  IntegrationSuggestionMonitor(const IntegrationSuggestionMonitor&) = delete;
  IntegrationSuggestionMonitor& operator=(const IntegrationSuggestionMonitor&) = delete;

  bool enabled() const { return policy.state.enabled; }
  bool running() const { return timer_.active(); }
  void setEnabled(bool on);
  // Asks for the registry and starts the timers when suggestions are on and not running.
  void start();
  // Ends both timers and forgets the registry and the dwell candidate.
  void stop();
  void snooze(const std::string& id, double seconds);
  void neverAsk(const std::string& id);

  // Set by the application.
  std::vector<IntegrationRegistryEntry> registry;
  std::function<IntegrationSuggestionContext()> context;
  std::function<void(const IntegrationRegistryEntry&, const IntegrationSuggestionSample&,
                     const std::optional<std::string>& icon)>
      onSuggest;
  // Starts a registry fetch and returns; the reply is stored in `registry` later.
  std::function<void()> onRefreshRegistry;

  IntegrationSuggestionPolicy policy;

  // The frontmost application (never this process), its focused window's title and, in a
  // known browser, the page's host and path.
  static std::optional<IntegrationSuggestionSample> sample(Accessibility& accessibility, Workspace& workspace,
                                                           int ownPid);
  // The application's icon as a 64 × 64 PNG data URL of at most 50,000 bytes.
  static std::optional<std::string> icon(Workspace& workspace, const std::string& bundleID);
  // An image drawn scaled into 64 × 64 pixels, as a PNG data URL (no size cap).
  static std::optional<std::string> pngDataURL(const RgbaImage& image);

 private:
  // The URL of the first web area, breadth first, within the search bounds.
  static std::optional<std::string> webAreaURL(Accessibility& accessibility, const AXElement& window);
  void tick();
  void save();

  std::filesystem::path stateURL_;
  Services services_;
  ScopedTask timer_;
  ScopedTask registryTimer_;
  WeakAnchor anchor_;
};

}  // namespace qv
