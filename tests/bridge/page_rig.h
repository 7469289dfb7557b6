#pragma once
// The delegate on the headless platform with the page services attached, for driving page
// actions through the intake. Every operation that other subsystems offer is recorded.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "native/bridge/services/page_services.h"
#include "native/platform/headless/headless_platform.h"
#include "native/platform/headless/recording_process_launcher.h"
#include "native/shell/app_delegate.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recorded_operations.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

struct PageRig {
  using Performed = RecordedOperation;

  TempDir dir;
  ManualClock clock;
  ManualExecutor main{clock};
  HttpClient http;
  RecordingProcessLauncher launcher;
  std::unique_ptr<HeadlessPlatform> platform;
  std::unique_ptr<AppDelegate> delegate;
  PageServices* services = nullptr;
  std::vector<Performed> performed;
  std::vector<std::pair<std::string, Json>> events;

  // `port` is the backend port the pages come from (a test server's, when there is one);
  // `subsystems` are attached after the page services, before launch.
  explicit PageRig(int64_t port = 4174, bool withServices = true,
                   std::vector<std::unique_ptr<AppSubsystem>> subsystems = {});
  ~PageRig();

  HeadlessWebView& web() { return static_cast<HeadlessWebView&>(*delegate->barWebView()); }
  std::filesystem::path dataRoot() const { return delegate->dataRoot(); }
  // Posts an action message from the bar page (or another page) through the intake.
  void post(Json body, PageMessages::Sender from = PageMessages::Sender::bar);
  // Runs what is due now.
  void run() { main.runUntilIdle(); }
  // The bar page calls made since the last clear, as (function, text).
  std::vector<std::pair<std::string, std::string>> barCalls();
  void clear();
  // Pumps the main queue in real time until `done` (for real HTTP).
  bool pumpUntil(const std::function<bool()>& done, double seconds = 20);

 private:
  std::shared_ptr<WebView> onboarding_;
  std::shared_ptr<WebView> workspace_;
};

}  // namespace qv::test
