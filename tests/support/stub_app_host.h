/*
 * Stands in for the application by returning the objects a test passed in or the ones it owns, and
 * by doing nothing for most of the interface. Code under test sends events and runs modal bodies
 * through the base class, and the test then reads `sent` and `modals`. The HTTP client decides
 * whether `http` and `localService` work or throw. Calls that only affect the screen or register a
 * listener are dropped, so those listeners never fire.
 */
#pragma once
// The application as one subsystem sees it, without the delegate: the platform, a manual main
// queue and clock, operations, a headless bar web view and status item, and a local service
// when an HTTP client is given. Events sent and modal runs are recorded.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "native/bridge/app_host.h"
#include "native/bridge/local_service.h"
#include "native/platform/headless/headless_status_bar.h"
#include "native/platform/headless/headless_web_view.h"
#include "tests/support/manual_executor.h"

namespace qv::test {

class StubAppHost : public AppHost {
 public:
  // `main`, `clock` and `http` are kept by reference or pointer, so they must outlive this host;
  // `platform` is copied. The bar's load handler is empty and never calls its completion.
  StubAppHost(Platform platform, ManualExecutor& main, const Clock& clock, HttpClient* http = nullptr)
      : platform_(platform),
        main_(main),
        clock_(clock),
        http_(http),
        bar_(std::make_shared<HeadlessWebView>(WebViewConfiguration{}, main, [](const std::string&, PageLoadDone) {})) {
    // Built only with a client, since the service needs one by reference.
    if (http) local_ = std::make_unique<LocalService>(4174, std::string(32, 'Q'), std::string(32, 'R'), *http, main);
  }

  const Platform& platform() const override { return platform_; }
  Executor& mainQueue() const override { return main_; }
  const Clock& clock() const override { return clock_; }
  // A reference cannot be null, so a missing client throws here at the point of use.
  HttpClient& http() const override {
    if (!http_) throw std::logic_error("this test host has no HTTP client");
    return *http_;
  }
  LocalService& localService() override {
    if (!local_) throw std::logic_error("this test host has no local service");
    return *local_;
  }
  std::optional<int64_t> previewPort() const override { return std::nullopt; }
  // `root_` is never assigned, so this is the empty path, and a name joined to it stays relative
  // to the working directory.
  const std::filesystem::path& dataRoot() const override { return root_; }
  WebView* barWebView() const override { return bar_.get(); }
  StatusItem* statusItem() const override { return status_.get(); }
  // Always null, so code that opens a page must handle getting no view.
  std::shared_ptr<WebView> makePageWebView(PageMessages::Sender, Rect, Task) override { return nullptr; }
  void sendJS(const std::string&, const std::string&) override {}
  void sendEvent(const std::string& name, const Json& payload) override { sent.emplace_back(name, payload); }
  void listenToPermissionReports(std::function<void(const Json&)>) override {}
  void showError(const std::string&) override {}
  AppOperations& operations() override { return operations_; }
  // Counts first, then runs the body before returning, so a body that throws is still counted and
  // one nested call makes `modals` 2.
  void belowModal(const std::function<void()>& body) override {
    ++modals;
    body();
  }
  void showBar() override {}
  void orderBarOut() override {}
  Panel* barPanel() const override { return nullptr; }
  bool barExpanded() const override { return false; }
  void positionBar(bool) override {}
  void setBarHidden(bool) override {}
  void listenToBarLayout(Task) override {}
  std::string appVersion() const override { return "1.0 (1)"; }
  void requestPermissionStatus() override {}

  // The same object as `barWebView`, but with its headless type for the test's own use.
  HeadlessWebView& bar() { return *bar_; }
  HeadlessStatusItem& status() { return *status_; }
  std::vector<std::pair<std::string, Json>> sent;
  int modals = 0;

 private:
  Platform platform_;
  ManualExecutor& main_;
  const Clock& clock_;
  // Not owned; null when the test gave no client.
  HttpClient* http_;
  std::unique_ptr<LocalService> local_;
  std::filesystem::path root_;
  std::shared_ptr<HeadlessWebView> bar_;
  std::shared_ptr<HeadlessStatusItem> status_ = std::make_shared<HeadlessStatusItem>();
  AppOperations operations_;
};

}  // namespace qv::test
