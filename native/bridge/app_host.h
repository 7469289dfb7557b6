#pragma once
// How a subsystem plugs into the application. The delegate owns the launch, ready and
// termination sequences; each subsystem is one object that, when attached, registers its
// own steps at named places of those sequences and fills the page-action slots it owns.
// Subsystems reach the application only through AppHost, never through the delegate type.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/bridge/app_operations.h"
#include "native/bridge/page_messages.h"
#include "native/platform/platform.h"

namespace qv {

class HttpClient;
class Panel;
class StatusItem;
class LocalService;
class PageActions;

// Places in the sequences where subsystems take part, in the order they run.
enum class AppStep {
  // Launch: after the accessory policy, before the backend starts.
  installEventSinks,
  // Launch: after the backend starts, before the bar window is built.
  configureLink,
  // Launch, after the status item and hot key: the companion, then monitoring.
  createCompanion,
  startCompanionMonitoring,
  startWorkspaceMonitoring,
  configureSuggestions,
  registerObservers,
  // Ready, after the bar page starts loading.
  releaseDeepLinks,
  startSuggestions,
  startRemoteLink,
  // Termination, between saving the bar position and unregistering the hot key.
  reportSleep,
  closePairing,
  stopWorkspaceTimers,
  endAssistantSession,
  shutdownCompanion,
  hideWorkspace,
  removeWorkspaceListeners,
  stopEngines,
};

// The steps registered at each place. Within a place they run by ascending `order`, and in
// registration order among equals, so a sequence that fixes an order within one place does
// not hang on the order subsystems happen to attach in.
class AppLifecycle {
 public:
  void add(AppStep step, std::string name, Task task, int order = 0);
  // Runs every task of `step`; returns their names in the order they ran.
  std::vector<std::string> run(AppStep step) const;

 private:
  struct Entry {
    int order;
    std::string name;
    Task task;
  };
  std::map<AppStep, std::vector<Entry>> steps_;
};

// Orders within AppStep::stopEngines: the voice engine (order 0), then desktop automation,
// then page dictation. Desktop sharing's own teardown, at order 0, depends on none of them.
namespace StopEnginesOrder {
inline constexpr int desktopAutomation = 1;
inline constexpr int pageDictation = 2;
}  // namespace StopEnginesOrder

// What the application offers its subsystems. Main thread only, unless a member says so.
class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual const Platform& platform() const = 0;
  virtual Executor& mainQueue() const = 0;
  virtual const Clock& clock() const = 0;
  virtual HttpClient& http() const = 0;
  virtual LocalService& localService() = 0;
  virtual std::optional<int64_t> previewPort() const = 0;
  virtual const std::filesystem::path& dataRoot() const = 0;
  // The bar page's web view; null before the bar window is built.
  virtual WebView* barWebView() const = 0;
  // The menu-bar status item; null before it is made.
  virtual StatusItem* statusItem() const = 0;
  // A web view for one of the backend's pages: the "quorvel" handler and the navigation
  // policy are installed, its messages are judged as coming from `page`, and `didFinish`
  // runs when a load finishes.
  virtual std::shared_ptr<WebView> makePageWebView(PageMessages::Sender page, Rect frame, Task didFinish) = 0;
  // window.<name> of the bar page with one JSON text; any thread.
  virtual void sendJS(const std::string& name, const std::string& json) = 0;
  // A payload to the bar page and, when loaded, the onboarding page; then to the listeners.
  virtual void sendEvent(const std::string& name, const Json& payload) = 0;
  // Hears every permission report, as the pages get it in the "nativeSetupPermissions" event.
  virtual void listenToPermissionReports(std::function<void(const Json& report)> listener) = 0;
  // The modal alert titled "Quorvel"; any thread.
  virtual void showError(const std::string& message) = 0;
  virtual AppOperations& operations() = 0;
  // Runs a modal alert or panel with the notch panels lowered below it.
  virtual void belowModal(const std::function<void()>& body) = 0;
  // Shows the bar window again after a capture hid it: key and in front.
  virtual void showBar() = 0;
  // Takes the bar window off the screen without closing it.
  virtual void orderBarOut() = 0;

  // The bar window: its panel (null before it is built), whether it is expanded, laying it
  // out collapsed or expanded, and showing or hiding it.
  virtual Panel* barPanel() const = 0;
  virtual bool barExpanded() const = 0;
  virtual void positionBar(bool expanded) = 0;
  virtual void setBarHidden(bool hidden) = 0;
  // Runs after every layout of the bar, so panels placed beside it follow.
  virtual void listenToBarLayout(Task listener) = 0;
  // The application's version text: "<short version> (<build>)".
  virtual std::string appVersion() const = 0;
  // A fresh permission report, delivered as the "nativeSetupPermissions" event.
  virtual void requestPermissionStatus() = 0;
};

class AppSubsystem {
 public:
  virtual ~AppSubsystem() = default;
  // Called once, before launch. The host outlives the subsystem.
  virtual void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) = 0;
};

}  // namespace qv
