#pragma once
// The application with the workspace controller attached, on the headless platform and a
// manual clock, against a scriptable loopback backend. Replies travel over real HTTP; the
// rig waits for them in real time without moving the virtual clock.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/platform/headless/headless_platform.h"
#include "native/platform/headless/recording_process_launcher.h"
#include "native/shell/app_delegate.h"
#include "native/workspace/workspace_controller.h"
#include "tests/support/app_delegate_test_access.h"
#include "tests/support/http_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_executor.h"
#include "tests/support/page_message.h"
#include "tests/support/pump.h"
#include "tests/support/recorded_operations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workspace_controller_test_access.h"

namespace qv::test {

struct WorkspaceRig {
  TempDir dir;
  ManualClock clock;
  ManualExecutor main{clock};
  HttpClient http;
  RecordingProcessLauncher launcher;
  HttpTestServer server;
  HttpTestServer barrier;  // answers the rig's own requests, out of the backend's log
  std::unique_ptr<HeadlessPlatform> platform;
  std::unique_ptr<AppDelegate> delegate;
  WorkspaceController* ws = nullptr;

  // Without `attachWorkspace` the test attaches the subsystems itself (`ws` is then its to set).
  explicit WorkspaceRig(bool backendAnswers = true, bool attachWorkspace = true) {
    setBackendAnswers(backendAnswers);
    HttpReply page;
    page.body = "<html></html>";
    for (auto path : {"/", "/workspace.html", "/onboarding-shell.html"}) server.setReply(path, page);
    server.setReply("/api/agents", json(Json{{"agents", Json::array()}}));
    server.setReply("/api/agent-runtime", json(Json{{"ok", true}}));
    HeadlessPlatform::Options o;
    o.facts.bundlePath = dir / "Quorvel.app";
    o.facts.resourceFolder = dir / "resources";
    o.facts.environment = processEnvironment();
    o.facts.environment["QV_DATA_DIR"] = (dir / "data").string();
    o.facts.environment["QV_PORT"] = std::to_string(server.port());
    std::filesystem::create_directories(dir / "data");
    platform = std::make_unique<HeadlessPlatform>(o);
    platform->webViews.configure(main, httpPageLoader(http, main));
    platform->screens.setScreens({HeadlessScreens::notchedDisplay(1)});
    platform->screens.setPointer(Point{100, 100});
    Platform p = platform->platform();
    p.processes = &launcher;
    delegate = std::make_unique<AppDelegate>(AppDelegate::Services{p, main, clock, http});
    if (!attachWorkspace) return;
    auto controller = std::make_unique<WorkspaceController>();
    ws = controller.get();
    delegate->attach(std::move(controller));
  }

  static HttpReply json(const Json& body, int status = 200) {
    HttpReply r;
    r.status = status;
    r.body = body.dump();
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  // The bar found the account's onboarding complete and tells the workspace so.
  void makeWorkspaceAvailable() { test::perform(delegate->operations(), op::SetWorkspaceAvailable{.available = true}); }
  void setBackendAnswers(bool answers) {
    server.setReply("/api/state", json(Json{{"ok", answers}}, answers ? 200 : 503));
  }

  // Runs what is due, waiting in real time (never in virtual time) until `done` holds.
  bool pump(const std::function<bool()>& done, double realSeconds = 10) {
    return test::pumpUntil(main, done, {.realSeconds = realSeconds});
  }
  size_t requestCount(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.substr(0, r.target.find('?')) == path;
    return n;
  }
  std::vector<Json> bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : server.requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(parseJson(r.body).value_or(Json()));
    return out;
  }
  // Waits until `count` requests reached `path` and their completions ran.
  bool waitForRequests(const std::string& path, size_t count) {
    if (!pump([&] { return requestCount(path) >= count; })) return false;
    if (!server.waitUntilRepliesTaken(10)) return false;
    // Once a reply is read, its completion is posted from the client's one network thread. A
    // later exchange on that thread posts its own after it, so when that one has run, so has
    // every completion before it.
    auto behind = std::make_shared<bool>(false);
    HttpRequest probe;
    probe.url = barrier.url("/");
    http.send(std::move(probe), main, [behind](HttpResult) { *behind = true; });
    return pump([&] { return *behind; });
  }
  void launch() {
    delegate->applicationDidFinishLaunching();
    main.runUntilIdle();
  }
  bool launchReady() {
    launch();
    return pump([&] { return AppDelegateTestAccess::isReady(*delegate); });
  }
  // Advances the virtual clock in tick-sized steps.
  // Ends exactly at the target, so timers due then run.
  void advance(double seconds) {
    double target = clock.uptime() + seconds;
    while (clock.uptime() < target) clock.advance(std::min(WorkspaceController::tickInterval, target - clock.uptime()));
  }
  // Lets the launch's readiness checks run: their retries wait in virtual time, a quarter
  // second of it for every 20 ms of real time.
  bool waitUntilReady() {
    return test::pumpUntil(main, [&] { return AppDelegateTestAccess::isReady(*delegate); },
                           {.realSeconds = 10, .step = 0.25, .stepEvery = 0.02});
  }
  size_t barScriptCount(const std::string& script) const {
    const auto& all = barWeb().evaluatedScripts();
    return static_cast<size_t>(std::count(all.begin(), all.end(), script));
  }

  HeadlessWebView* workspaceWeb() const {
    return static_cast<HeadlessWebView*>(WorkspaceControllerTestAccess::workspaceWeb(*ws));
  }
  HeadlessWebView& barWeb() const { return static_cast<HeadlessWebView&>(*delegate->barWebView()); }
  // The workspace page reports ready, as its script would.
  void workspacePageReady() { postWorkspace({{"action", "workspaceReady"}}); }
  void postWorkspace(Json body) {
    workspaceWeb()->postMessage(PageMessages::handlerName, std::move(body),
                                pageFrame(PageMessages::Sender::workspace, server.port()));
  }
  // Every message the workspace page received, decoded from the quoted literal.
  std::vector<Json> pageMessages() const {
    std::vector<Json> out;
    HeadlessWebView* web = workspaceWeb();
    if (!web) return out;
    const std::string prefix = "window.nativeWorkspace?.(\"";
    for (const auto& script : web->evaluatedScripts()) {
      if (script.rfind(prefix, 0) != 0) continue;
      std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
      std::string text;
      for (size_t i = 0; i < literal.size(); ++i) {
        char c = literal[i];
        if (c == '\\' && i + 1 < literal.size()) {
          char n = literal[++i];
          text += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
        } else {
          text += c;
        }
      }
      if (auto parsed = parseJson(text)) out.push_back(*parsed);
    }
    return out;
  }
  std::vector<Json> pageMessages(const std::string& type) const {
    std::vector<Json> out;
    for (auto& m : pageMessages())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  std::vector<std::string> pageTypes() const {
    std::vector<std::string> out;
    for (auto& m : pageMessages()) out.push_back(m.value("type", ""));
    return out;
  }
};

}  // namespace qv::test
