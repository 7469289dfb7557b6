#pragma once
// The application delegate: runs the launch, ready and termination sequences on the main
// queue and owns what the shell itself shows (the bar window, the status item and hot key,
// the backend child, the account store and the permission reports). Every other subsystem
// is attached as one AppSubsystem that adds its own steps and page actions; the delegate
// is the "quorvel" script-message handler and the navigation delegate of the backend's
// pages and hands their messages to the dispatch table.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/bridge/app_host.h"
#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"
#include "native/net/http_client.h"
#include "native/platform/platform.h"
#include "native/platform/status_bar.h"
#include "native/platform/web_view.h"
#include "native/platform/windows.h"
#include "native/shell/account_store.h"
#include "native/shell/bar_window.h"
#include "native/shell/data_location.h"
#include "native/shell/local_backend.h"
#include "native/shell/setup_permissions.h"

namespace qv {

// A page loader that fetches the URL with a plain GET and reports on `main`.
PageLoader httpPageLoader(HttpClient& http, Executor& main);

class AppDelegate final : public AppHost {
 public:
  struct Services {
    Platform platform;
    Executor& main;
    const Clock& clock;
    HttpClient& http;
  };

  explicit AppDelegate(Services services);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Plugs a subsystem in; before launch only. The delegate owns it from then on.
  void attach(std::unique_ptr<AppSubsystem> subsystem);

  void applicationDidFinishLaunching();
  // Told once how the wait for the backend ended: with nothing once the ready sequence ran, so
  // that what is opened from then on opens at once, or with why it gave up. Set before launch.
  void listenToReadiness(std::function<void(const std::optional<std::string>& gaveUp)> listener) {
    readiness_ = std::move(listener);
  }
  // Runs the termination sequence, then `finished`: at once, unless a step waits (for the
  // backend's answers); the main queue runs on meanwhile.
  void applicationWillTerminate(Task finished = {});
  // Ends the termination sequence's waits at once, what the backend has not answered named
  // in the log: a second request to quit, or a main queue that no longer runs.
  void hurryTermination();

  // Bar window.
  void position(bool expanded);
  void updateBarLayout();
  void finishDrag();
  void savePosition();
  void screenChanged();
  void toggle();
  void quit();

  // AppHost.
  const Platform& platform() const override { return services_.platform; }
  Executor& mainQueue() const override { return main_; }
  const Clock& clock() const override { return services_.clock; }
  HttpClient& http() const override { return services_.http; }
  LocalService& localService() override { return localService_; }
  std::optional<int64_t> previewPort() const override { return backend_.previewPort(); }
  const std::filesystem::path& dataRoot() const override { return dataLocation_.url; }
  // The data folder as launch found or made it, with the reason when it could not be made.
  const QVDataLocation::Resolved& dataLocation() const { return dataLocation_; }
  WebView* barWebView() const override { return web_.get(); }
  std::shared_ptr<WebView> makePageWebView(PageMessages::Sender page, Rect frame, Task didFinish) override;
  void sendJS(const std::string& name, const std::string& json) override;
  void sendEvent(const std::string& name, const Json& payload) override;
  void listenToPermissionReports(std::function<void(const Json& report)> listener) override {
    listenToEvent("nativeSetupPermissions", std::move(listener));
  }
  // Hears every payload sent as event `name`.
  void listenToEvent(const std::string& name, std::function<void(const Json&)> listener);
  void showError(const std::string& message) override;
  AppOperations& operations() override { return operations_; }
  void belowModal(const std::function<void()>& body) override;
  void showBar() override;
  void orderBarOut() override;

  // Coding tools: checks the application and answers the bar page with "nativeCodingTool".
  void registerCodingTool(const std::filesystem::path& app, const std::string& source,
                          const std::optional<std::string>& tool, const std::string& requestID);
  // The picker for a coding-tool application; ends in exactly one "nativeCodingTool".
  void chooseCodingTool(const std::optional<std::string>& tool, const std::string& requestID);
  Panel* barPanel() const override { return panel_.get(); }
  bool barExpanded() const override { return expanded_; }
  void positionBar(bool expanded) override { position(expanded); }
  void setBarHidden(bool hidden) override { barHidden_ = hidden; }
  void listenToBarLayout(Task listener) override { barLayoutListeners_.push_back(std::move(listener)); }
  void requestPermissionStatus() override { setupPermissions_.status(); }

  // Page message intake: every message posted to "quorvel" in one of our page web views.
  void userContentController(const ScriptMessage& message);
  // Navigation delegate callbacks.
  void webViewDidFinish(WebView& webView);
  void webViewTerminated(WebView& webView);
  void decidePolicy(WebView& webView, const NavigationAction& action, std::function<void(NavigationPolicy)> decide);

  // Status item and hot key.
  void registerShortcut();

  // State.
  int64_t port() const { return backend_.port(); }
  std::filesystem::path appRoot() const;
  std::string appVersion() const override;
  AccountStore& accountStore() { return accountStore_; }
  // The page-action table, for the assembled program's launch check.
  const PageActions& pageActions() const { return actions_; }
  StatusItem* statusItem() const override { return status_.get(); }

 private:
  friend struct AppDelegateTestAccess;
  class PageHooks;
  struct Page {
    std::weak_ptr<WebView> view;
    PageMessages::Sender sender;
    Task didFinish;
  };

  void installBarActions();
  void installEventSinks();
  void startBackend();
  void buildBarWindow();
  void setUpStatusItem();
  void registerObservers();
  void runReadySequence();
  // Runs the subsystems' steps of `phase`, a stretch of `sequence` ("launch" or "ready"), noting each.
  void run(const char* sequence, AppPhase phase);
  void noteTerminationStep(const std::string& name);
  const Page* pageOf(const WebView* view) const;
  WebView* onboardingWebView() const;

  Services services_;
  Executor& main_;
  std::shared_ptr<PageHooks> hooks_;
  LocalBackend backend_;
  LocalService localService_;
  AccountStore accountStore_;
  SetupPermissions setupPermissions_;
  QVDataLocation::Resolved dataLocation_;

  std::shared_ptr<Panel> panel_;
  std::shared_ptr<WebView> web_;
  std::shared_ptr<BarDragHandle> dragHandle_;
  std::optional<Point> barAnchor_;
  bool expanded_ = false;
  bool dockOnTop_ = false;
  double dockLeft_ = 0;
  bool barHidden_ = false;

  std::shared_ptr<StatusItem> status_;
  std::optional<int> hotKey_;
  std::string shortcutText_ = "\u2318 \u21e7 Space";
  int shortcutStatus_ = -1;

  std::vector<Task> barLayoutListeners_;
  std::vector<Page> pages_;
  std::map<std::string, std::vector<std::function<void(const Json&)>>> eventListeners_;
  PageActions actions_;
  AppLifecycle lifecycle_;
  AppOperations operations_;
  // What the shell performs and asks of the subsystems.
  using Needs = AppNeeds<op::LowerPanelsForModal, op::RestorePanelsAfterModal, op::SetWorkspaceAvatar,
                         op::SendWorkspaceState, op::SetOnboardingDismissed, op::ShowOnboarding, op::CollapseOnboarding,
                         op::HideOnboarding, op::ShowCompanionOnboarding, op::SetWorkspaceAvailable, op::ShowWorkspace,
                         op::FlushPendingWorkspaceOpen, op::RemoteAccountStored, op::StopRemoteLink,
                         op::ClearWorkspaceProfile, op::StopDesktop, op::StopTovikSession, op::StopSpeech,
                         op::HideGuidance, op::HideCompanion, op::EndSelection, op::HideWorkspace, op::ToggleWorkspace>;
  Needs needs_ = operations_.need<Needs>("shell");
  bool launched_ = false;
  bool readyRan_ = false;
  std::function<void(const std::optional<std::string>&)> readiness_;
  std::vector<std::string> terminationSteps_;
  // Destroyed before everything above, so a subsystem's teardown can still reach the host.
  std::vector<std::unique_ptr<AppSubsystem>> subsystems_;
  WeakAnchor anchor_;
};

}  // namespace qv
