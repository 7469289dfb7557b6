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

// The stretches of the launch, ready and termination sequences where subsystems take part,
// in the order they run. A phase is named for what the shell does around it, never for a
// subsystem, so a new subsystem takes part by choosing a phase and an order below.
enum class AppPhase {
  // Launch: after the backend starts, before the bar window is built.
  launchAfterBackend,
  // Launch: after the status item and hot key, before the shell registers its observers.
  launchAfterHotKey,
  // Launch: after the shell's observers, before the readiness wait begins.
  launchAfterObservers,
  // Ready: after the bar page starts loading and the bar comes to the front.
  readyAfterBarPage,
  // Termination: after the bar position is saved, before the hot key is unregistered.
  quitBeforeHotKey,
  // Termination: after the hot key is unregistered, before the backend is stopped; the loop
  // runs on while a step here waits.
  quitBeforeBackend,
};

// The steps registered for each phase. Within a phase they run by ascending `order`, and in
// registration order among equals, so the order never hangs on the order subsystems happen
// to attach in.
class AppLifecycle {
 public:
  using Ran = std::function<void(const std::string&)>;
  // A step that may end later: it calls `done` once, at once or later on the main queue.
  using WaitingTask = std::function<void(Task done)>;

  void add(AppPhase phase, int order, std::string name, Task task);
  void addWaiting(AppPhase phase, int order, std::string name, WaitingTask task);
  // Runs every task of `phase`, telling `ran` each one's name as soon as it has run; returns
  // their names in the order they ran. A waiting step there is a wiring mistake: it throws.
  std::vector<std::string> run(AppPhase phase, const Ran& ran = {}) const;
  // Runs the steps of `phase` as run() does, each after the one before has ended, then
  // `finished`; all at once when no step waits.
  void runThen(AppPhase phase, Ran ran, Task finished) const;

 private:
  struct Entry {
    int order;
    std::string name;
    Task task;
    WaitingTask waiting;  // instead of `task`
  };
  void insert(AppPhase phase, Entry entry);
  void runFrom(AppPhase phase, size_t next, Ran ran, Task finished) const;
  std::map<AppPhase, std::vector<Entry>> steps_;
};

// Each subsystem's step within its phase, in the order the sequences fix; spaced so a step
// fits between two without renumbering. Named here only, so the whole order reads in one place.
namespace LaunchAfterBackendOrder {
inline constexpr int configureRemoteLink = 10;
}  // namespace LaunchAfterBackendOrder

// The companion comes first: the talk keys the voice engine gets are read from its shortcut
// settings. Then its monitoring, the workspace's, and the suggestion monitor, made but not started.
namespace LaunchAfterHotKeyOrder {
inline constexpr int createCompanion = 10;
inline constexpr int startCompanionMonitoring = 20;
inline constexpr int startWorkspaceMonitoring = 30;
inline constexpr int configureSuggestions = 40;
}  // namespace LaunchAfterHotKeyOrder

namespace LaunchAfterObserversOrder {
inline constexpr int workspaceObservers = 10;
}  // namespace LaunchAfterObserversOrder

// Waiting deep links first, then the suggestion monitor, then the phone link.
namespace ReadyAfterBarPageOrder {
inline constexpr int releaseDeepLinks = 10;
inline constexpr int startSuggestions = 20;
inline constexpr int startRemoteLink = 30;
}  // namespace ReadyAfterBarPageOrder

// Report sleep; close pairing; stop the workspace timers; end the assistant session and shut
// the companion down; hide the workspace and remove its listeners; then stop the voice engine,
// desktop automation and page dictation. The phone link and desktop sharing end on their own
// at quit, where nothing depends on their place; they keep the one they had.
namespace QuitBeforeHotKeyOrder {
inline constexpr int reportSleep = 10;
inline constexpr int remoteLinkWillTerminate = 15;
inline constexpr int closePairing = 20;
inline constexpr int stopWorkspaceTimers = 30;
inline constexpr int stopTovikSession = 40;
inline constexpr int shutdownCompanion = 50;
inline constexpr int hideWorkspace = 60;
inline constexpr int removeWorkspaceListeners = 70;
inline constexpr int stopLiveVoice = 80;
inline constexpr int stopDesktopSharing = 85;
inline constexpr int stopDesktopAutomation = 90;
inline constexpr int stopSpeech = 100;
}  // namespace QuitBeforeHotKeyOrder

// The requests still waiting for the backend go before it is stopped.
namespace QuitBeforeBackendOrder {
inline constexpr int sendWaitingRequests = 10;
}  // namespace QuitBeforeBackendOrder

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
