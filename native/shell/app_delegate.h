#pragma once
// The application delegate: owns the long-lived components and all application state, and
// runs the launch, ready and termination sequences on the main queue. It is the "quorvel"
// script-message handler and the navigation delegate of the backend's pages.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/platform/platform.h"
#include "native/platform/status_bar.h"
#include "native/platform/web_view.h"
#include "native/platform/windows.h"
#include "native/shell/account_store.h"
#include "native/shell/bar_window.h"
#include "native/shell/local_backend.h"
#include "native/shell/setup_permissions.h"

namespace qv {

// A page loader that fetches the URL with a plain GET and reports on `main`.
PageLoader httpPageLoader(HttpClient& http, Executor& main);

class AppDelegate {
 public:
  struct Services {
    Platform platform;
    Executor* main = nullptr;
    Clock* clock = nullptr;
    HttpClient* http = nullptr;
  };

  explicit AppDelegate(Services services);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  // Bar window.
  void position(bool expanded);
  void updateBarLayout();
  void finishDrag();
  void savePosition();
  void screenChanged();
  // Sleep, wake and frontmost-application handling belong to the workspace monitoring.
  void workspaceWillSleep() {}
  void workspaceDidWake() {}
  void frontmostAppChanged() {}
  void toggle();
  void quit();

  // Calls window.<name> of the bar page with one text; any thread, evaluated later on main.
  void sendJS(const std::string& name, const std::string& json);
  // A JSON payload to the bar page and, when it exists, the onboarding page. Main thread.
  void sendEvent(const std::string& name, const Json& payload);

  // Page message intake.
  void userContentController(const ScriptMessage& message);
  using ActionHandler = std::function<void(const Json& body, const std::string& action, const ScriptMessage& message)>;
  // Fills an action's slot; every one of the actions has a slot that does nothing until filled.
  void setActionHandler(std::string_view action, ActionHandler handler);

  // The modal error alert titled "Quorvel"; any thread, shown later on main.
  void showError(const std::string& message);
  // Navigation delegate callbacks.
  void webViewDidFinish(WebView& webView);
  void decidePolicy(WebView& webView, const NavigationAction& action, std::function<void(NavigationPolicy)> decide);

  // Status item and hot key.
  void registerShortcut();

  // Loopback JSON requests to the backend.
  static constexpr const char* kInvalidService = "Invalid local service.";
  static constexpr const char* kInvalidAgentService = "Invalid local agent service.";
  static constexpr const char* kNoResult = "The local agent service did not return a result.";
  using DetailedCompletion =
      std::function<void(std::optional<Json> reply, std::optional<std::string> error, std::optional<std::string> code)>;
  using Completion = std::function<void(std::optional<Json> reply, std::optional<std::string> error)>;
  static constexpr double kDefaultTimeout = 15;
  // Nothing when refused; the completion has then already run, on the calling thread.
  std::optional<TaskHandle> localRequestDetailed(const std::string& path, std::optional<Json> body,
                                                 DetailedCompletion completion) {
    return localRequestDetailed(path, std::move(body), kDefaultTimeout, std::move(completion));
  }
  std::optional<TaskHandle> localRequestDetailed(const std::string& path, std::optional<Json> body,
                                                 double timeout, DetailedCompletion completion);
  std::optional<TaskHandle> localRequest(const std::string& path, std::optional<Json> body, double timeout,
                                         Completion completion);
  std::optional<TaskHandle> agentRequest(const std::string& path, std::optional<Json> body, Completion completion);

  // State.
  const std::string& token() const { return backend_.token(); }
  const std::string& remoteToken() const { return backend_.remoteToken(); }
  int64_t port() const { return backend_.port(); }
  std::optional<int64_t> previewPort() const { return backend_.previewPort(); }
  const std::filesystem::path& dataRoot() const { return dataRoot_; }
  std::filesystem::path appRoot() const;
  std::string appVersion() const;
  LocalBackend& localBackend() { return backend_; }
  bool isReady() const { return readyRan_; }
  AccountStore& accountStore() { return accountStore_; }
  SetupPermissions& setupPermissions() { return setupPermissions_; }
  const std::shared_ptr<Panel>& panel() const { return panel_; }
  const std::shared_ptr<WebView>& web() const { return web_; }
  const std::shared_ptr<BarDragHandle>& dragHandle() const { return dragHandle_; }
  std::optional<Point> barAnchor() const { return barAnchor_; }
  bool expanded() const { return expanded_; }
  bool dockOnTop() const { return dockOnTop_; }
  double dockLeft() const { return dockLeft_; }
  bool barHidden() const { return barHidden_; }
  void setBarHidden(bool hidden) { barHidden_ = hidden; }
  bool workspaceAvailable() const { return workspaceAvailable_; }
  const std::shared_ptr<StatusItem>& status() const { return status_; }
  std::optional<int> hotKey() const { return hotKey_; }
  const std::string& shortcutText() const { return shortcutText_; }
  int shortcutStatus() const { return shortcutStatus_; }
  const std::shared_ptr<WebView>& workspaceWeb() const { return workspaceWeb_; }
  const std::shared_ptr<WebView>& onboardingWeb() const { return onboardingWeb_; }
  const Json& workspacePermissions() const { return workspacePermissions_; }
  const std::string& workspacePermissionError() const { return workspacePermissionError_; }
  // The termination steps that ran at the last quit, by name, in order.
  const std::vector<std::string>& terminationSteps() const { return terminationSteps_; }

 private:
  class PageHooks;

  // Launch steps that belong to components of other subsystems; each is filled in where
  // that component is wired, at this step of the sequence.
  void installEventSinks();
  void startBackend();
  void configureRemoteLink() {}
  void buildBarWindow(const WebViewConfiguration& configuration);
  void setUpStatusItem();
  void createCompanion() {}
  void setTalkKeys() {}
  void startCompanionMonitoring() {}
  void startWorkspaceMonitoring() {}
  void configureSuggestions() {}
  void registerObservers();
  void waitForBackend(int tries) { backend_.waitForBackend(tries); }
  void runReadySequence();
  void releaseDeepLinks() {}
  void startSuggestions() {}
  void startRemoteLinkIfSignedIn() {}
  // Termination steps of other subsystems.
  void postAgentRuntimeSleep() {}
  void closeRemotePairing() {}
  void stopWorkspaceTimers() {}
  void stopTovikSession() {}
  void shutdownCompanion() {}
  void hideWorkspace() {}
  void removeWorkspaceFocusObservers() {}
  void stopEnginesQuietly() {}
  // Notch panels of subsystem 3.
  void positionOnboarding() {}
  void positionWorkspace() {}
  void refreshWorkspaceState() {}
  void sendWorkspaceState() {}
  void showWorkspace() {}
  // Runs a modal step with the notch panels lowered.
  void belowModal(const std::function<void()>& body) { body(); }

  Services services_;
  Executor& main_;
  std::shared_ptr<PageHooks> hooks_;
  LocalBackend backend_;
  AccountStore accountStore_;
  SetupPermissions setupPermissions_;

  std::shared_ptr<Panel> panel_;
  std::shared_ptr<WebView> web_;
  std::shared_ptr<BarDragHandle> dragHandle_;
  std::optional<Point> barAnchor_;
  bool expanded_ = false;
  bool dockOnTop_ = false;
  double dockLeft_ = 0;
  bool barHidden_ = false;
  bool workspaceAvailable_ = false;

  std::shared_ptr<StatusItem> status_;
  std::optional<int> hotKey_;
  std::string shortcutText_ = "\u2318 \u21e7 Space";
  int shortcutStatus_ = -1;

  std::shared_ptr<WebView> workspaceWeb_;
  std::shared_ptr<WebView> onboardingWeb_;
  Json workspacePermissions_ = Json::object();
  std::string workspacePermissionError_;

  std::map<std::string, ActionHandler, std::less<>> actions_;
  bool readyRan_ = false;
  std::vector<std::string> terminationSteps_;
  WeakAnchor anchor_;
  std::filesystem::path dataRoot_;  // resolved last, before launch reads or writes anything in it
};

}  // namespace qv
