// The backend's pages in a real headless Chromium: messages with their frames and origins
// through the bridge's intake, page calls, the navigation policy on top-level and frame
// navigations, and a private-scheme fetch. One browser serves every case.

#include "native/platform/chromium/chromium_web_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "native/base/asio_executor.h"
#include "native/base/descriptor.h"
#include "native/base/file.h"
#include "native/base/json.h"
#include "native/bridge/navigation_policy.h"
#include "native/bridge/page_calls.h"
#include "native/bridge/page_messages.h"
#include "native/platform/chromium/chromium_browser.h"
#include "native/platform/headless/headless_web_view.h"
#include "native/platform/posix_process_launcher.h"
#include "tests/support/chromium_browser_test_access.h"
#include "tests/support/full_folder.h"
#include "tests/support/held_lock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/lock_failures.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_executor.h"
#include "tests/support/processes.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Runs `loop` until `done` holds, for at most `seconds` of real time.
bool runLoopUntil(EventLoop& loop, const std::function<bool()>& done, double seconds) {
  if (done()) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool met = false;
  auto check = loop.executor().repeat(0.005, [&] {
    if (done()) met = true;
    if (met || std::chrono::steady_clock::now() >= deadline) loop.stop();
  });
  loop.run();
  check.cancel();
  return met;
}

// This process's children that ended and were not reaped.
std::vector<int> zombieChildren() {
  std::vector<int> zombies;
  for (int child : test::childrenOf(::getpid()))
    if (test::processState(child) == 'Z') zombies.push_back(child);
  return zombies;
}

// Everything the cases share: the event loop, the browser, the development backend and a
// server for pages of another origin.
struct Shared {
  EventLoop loop;
  std::shared_ptr<ChromiumBrowser> browser;
  std::unique_ptr<ChromiumWebViewFactory> factory;
  std::unique_ptr<ChildProcess> backend;
  uint16_t backendPort = 0;
  test::HttpTestServer other;
  std::string startError;

  std::string backendURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(backendPort) + path;
  }

  // Runs the loop until `done` holds, for at most `seconds` of real time.
  bool runUntil(const std::function<bool()>& done, double seconds = 15) { return runLoopUntil(loop, done, seconds); }
};

Shared* shared = nullptr;

// Whether anything still runs with `profile` on its command line: the browser and its
// helpers, the crash handler included.
bool browserProcessRunning(const std::filesystem::path& profile) { return !test::browserProcesses(profile).empty(); }

// The socket inodes open in processes with `profile` on their command line.
std::set<std::string> browserSockets(const std::filesystem::path& profile) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto cmdline = readFile(entry.path() / "cmdline");
    if (!cmdline || cmdline->find(profile.string()) == std::string::npos) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fdError)) {
      std::error_code linkError;
      std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
      if (!linkError && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The inodes of listening TCP sockets, IPv4 and IPv6.
std::set<std::string> listeningInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = readFile(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
      if (f.size() > 9 && f[3] == "0A") inodes.insert(f[9]);
    }
  }
  return inodes;
}

class ChromiumEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The suite's browsers, and the folders its tests make, lie in a temporary folder short
    // enough for the browser's socket, whatever TMPDIR the run was given.
    temporary_ = std::make_unique<test::ShortTmpdirScope>();
    if (ChromiumBrowser::installedExecutable().empty()) return;
    shared = new Shared;
    shared->backendPort = test::freeLoopbackPort();
    ProcessSpec spec;
    spec.executable = "/usr/bin/python3";
    spec.arguments = {(test::developmentResources() / "server.py").string()};
    spec.environment = {{"QV_PORT", std::to_string(shared->backendPort)}, {"QV_TOKEN", "test-token"}};
    PosixProcessLauncher launcher;
    auto backend = launcher.launch(spec);
    if (backend) shared->backend = *std::move(backend);
    if (!shared->backend || !test::waitForListener(shared->backendPort, 10)) {
      shared->startError = "the development backend did not start: " + (backend ? "" : backend.error());
      return;
    }
    auto browser = ChromiumBrowser::launch(shared->loop.executor(), {});
    if (!browser) shared->startError = browser.error();
    shared->browser = browser ? *browser : nullptr;
    if (shared->browser)
      shared->factory = std::make_unique<ChromiumWebViewFactory>(shared->browser, shared->loop.executor());
  }

  void TearDown() override {
    const auto temporary = std::move(temporary_);  // removed after what is checked in it
    if (!shared) return;
    std::filesystem::path profile;
    if (shared->browser) profile = ChromiumBrowserTestAccess::profileFolder(*shared->browser);
    shared->factory.reset();
    shared->browser.reset();
    if (shared->backend) {
      shared->backend->terminate();
      shared->backend->waitForExit(5);
    }
    delete shared;
    shared = nullptr;
    if (profile.empty()) return;
    // Nothing of the browser outlives the suite.
    EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
    EXPECT_FALSE(browserProcessRunning(profile)) << "a browser process survived";
  }

 private:
  std::unique_ptr<test::ShortTmpdirScope> temporary_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ChromiumEnvironment);

// A page's host as the application builds it: the bridge's intake and navigation rules.
struct PageHost : ScriptMessageHandler, NavigationDelegate {
  std::vector<ScriptMessage> messages;
  std::vector<NavigationAction> asked;
  std::vector<NavigationRules::Decision> decisions;
  int finished = 0;
  std::vector<std::string> failures;
  std::optional<int64_t> previewPort;
  bool allowAll = false;

  void didReceiveScriptMessage(const ScriptMessage& message) override { messages.push_back(message); }
  void decidePolicy(WebView&, const NavigationAction& action, std::function<void(NavigationPolicy)> decide) override {
    asked.push_back(action);
    decisions.push_back(NavigationRules::decide(action, false, shared->backendPort, previewPort));
    if (allowAll) decisions.back().policy = NavigationPolicy::allow;
    decide(decisions.back().policy);
  }
  void didFinishNavigation(WebView&) override { ++finished; }
  void didFailProvisionalNavigation(WebView&, const std::string& error) override { failures.push_back(error); }

  const NavigationRules::Decision* decisionFor(const std::string& url) const {
    for (size_t i = 0; i < asked.size(); ++i)
      if (asked[i].url == url) return &decisions[i];
    return nullptr;
  }
};

class ChromiumWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shared) GTEST_SKIP() << "Chromium is not installed (Debian package chromium); web view tests need it.";
    ASSERT_TRUE(shared->factory) << shared->startError;
    host = std::make_shared<PageHost>();
  }

  std::shared_ptr<WebView> makeView(WebViewConfiguration configuration = {}) {
    configuration.userContentController->addScriptMessageHandler(host, PageMessages::handlerName);
    auto view = shared->factory->makeWebView(configuration);
    view->setNavigationDelegate(host);
    return view;
  }

  ScriptResult evaluate(WebView& view, const std::string& script) {
    std::optional<ScriptResult> result;
    view.evaluateJavaScript(script, [&](const ScriptResult& r) { result = r; });
    EXPECT_TRUE(shared->runUntil([&] { return result.has_value(); })) << script;
    return result.value_or(ScriptResult(Failure{std::string("no answer")}));
  }

  // The value an evaluation gave, as an optional so a missing one prints instead of crashing.
  static std::optional<Json> valueOf(const ScriptResult& r) {
    return r && *r ? std::optional<Json>(**r) : std::nullopt;
  }
  static std::string errorOf(const ScriptResult& r) { return r ? std::string() : r.error(); }

  std::shared_ptr<PageHost> host;
};

TEST_F(ChromiumWebViewTest, BarPageMessagesPageCallsAndOutsideLinks) {
  auto view = makeView();
  std::string page = shared->backendURL("/");
  view->load(page);
  EXPECT_TRUE(view->isLoading());
  ASSERT_TRUE(shared->runUntil([&] { return host->finished == 1; })) << ::testing::PrintToString(host->failures);
  EXPECT_FALSE(view->isLoading());
  EXPECT_EQ(view->url(), page);
  ASSERT_NE(host->decisionFor(page), nullptr);
  EXPECT_EQ(host->decisionFor(page)->policy, NavigationPolicy::allow);
  EXPECT_TRUE(host->asked.front().targetFrame && host->asked.front().targetFrame->isMainFrame);

  // The page's own post() reaches the handler with the main frame and the backend's origin.
  // (The development bar page reports its profile on load; that message comes first.)
  ASSERT_TRUE(shared->runUntil([&] { return host->messages.size() == 1; }));
  EXPECT_EQ(*host->messages[0].body, Json({{"action", "workspaceProfileChanged"}}));
  std::ignore = evaluate(*view, "post({action: 'hide'}); 0");
  ASSERT_TRUE(shared->runUntil([&] { return host->messages.size() == 2; }));
  const ScriptMessage& message = host->messages[1];
  EXPECT_EQ(message.name, "quorvel");
  EXPECT_EQ(*message.body, Json({{"action", "hide"}}));
  EXPECT_EQ(message.webView, view.get());
  EXPECT_TRUE(message.frameInfo.isMainFrame);
  EXPECT_EQ(message.frameInfo.securityOrigin, (SecurityOrigin{"http", "127.0.0.1", shared->backendPort}));
  EXPECT_EQ(message.frameInfo.requestURL, page);
  EXPECT_EQ(PageMessages::acceptedAction(message, PageMessages::Sender::bar, shared->backendPort), "hide");

  // A page call from native changes the document; the change reads back as JSON.
  ASSERT_TRUE(valueOf(evaluate(*view, "window.nativeShortcut = (t) => { document.body.dataset.shortcut = t; }; 0")));
  std::string text = "\u2325 Space \"quoted\" </script>";
  auto call = PageCalls::barScript("nativeShortcut", text);
  ASSERT_TRUE(call);
  EXPECT_EQ(errorOf(evaluate(*view, *call)), "");
  auto readBack = evaluate(*view, "({shortcut: document.body.dataset.shortcut, page: document.body.dataset.page})");
  EXPECT_EQ(valueOf(readBack), Json({{"shortcut", text}, {"page", "bar"}}));
  auto thrown = evaluate(*view, "throw new Error('page refused')");
  EXPECT_FALSE(valueOf(thrown));
  EXPECT_NE(errorOf(thrown).find("page refused"), std::string::npos) << errorOf(thrown);

  // A link out of the backend is asked about before it loads, cancelled and left to the
  // user's browser; the page stays.
  std::string outside = "http://outside.invalid/page";
  std::ignore = evaluate(*view, "const a = document.createElement('a'); a.href = '" + outside +
                                    "'; document.body.append(a); a.click(); 0");
  ASSERT_TRUE(shared->runUntil([&] { return host->decisionFor(outside) != nullptr; }));
  EXPECT_EQ(host->decisionFor(outside)->policy, NavigationPolicy::cancel);
  EXPECT_EQ(host->decisionFor(outside)->openExternally, outside);
  EXPECT_EQ(valueOf(evaluate(*view, "document.body.dataset.page + ' ' + location.href")), Json("bar " + page));
  EXPECT_EQ(view->url(), page);
  EXPECT_TRUE(host->failures.empty()) << ::testing::PrintToString(host->failures);

  // A window the page opens is closed at once; the policy hears of it without a target frame.
  std::string popup = "http://outside.invalid/popup";
  std::ignore = evaluate(*view, "window.open('" + popup + "'); 0");
  ASSERT_TRUE(shared->runUntil([&] { return host->decisionFor(popup) != nullptr; }));
  EXPECT_FALSE(host->asked.back().targetFrame);
  EXPECT_EQ(host->decisionFor(popup)->openExternally, popup);
  auto openedWindows = [] {
    std::optional<size_t> count;
    shared->browser->send("", "Target.getTargets", Json::object(), [&](const ChromiumBrowser::Answer& r) {
      count = 0;
      if (const Json* infos = r ? jsonArray(*r, "targetInfos") : nullptr)
        for (const auto& info : *infos) *count += info.contains("openerId") ? 1 : 0;
    });
    shared->runUntil([&] { return count.has_value(); });
    return count.value_or(1);
  };
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) closed = openedWindows() == 0;
  EXPECT_TRUE(closed) << "the opened window stayed";
}

TEST_F(ChromiumWebViewTest, FailedLoadsAreReportedAndCancelledOnesAreNot) {
  auto view = makeView();
  std::string refused = "http://outside.invalid/";
  view->load(refused);
  ASSERT_TRUE(shared->runUntil([&] { return !view->isLoading(); }));
  ASSERT_NE(host->decisionFor(refused), nullptr);
  EXPECT_EQ(host->decisionFor(refused)->policy, NavigationPolicy::cancel);
  EXPECT_TRUE(host->failures.empty()) << "a cancelled load is not a failure";

  // Nothing listens on the port: the load fails with the browser's reason, and its error
  // page is neither a finished load nor the view's address.
  host->allowAll = true;
  std::string closed = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/";
  view->load(closed);
  ASSERT_TRUE(shared->runUntil([&] { return !host->failures.empty(); }));
  EXPECT_NE(host->failures[0].find("ERR_CONNECTION_REFUSED"), std::string::npos) << host->failures[0];
  EXPECT_FALSE(view->isLoading());
  std::ignore = evaluate(*view, "0");  // lets the error page's events arrive
  EXPECT_EQ(host->failures.size(), 1u);
  EXPECT_EQ(host->finished, 0);
  EXPECT_NE(view->url(), std::optional<std::string>("chrome-error://chromewebdata/"));
}

TEST_F(ChromiumWebViewTest, FramesOfAnotherOriginAreAskedForAndTheirMessagesRefused) {
  host->previewPort = shared->other.port();
  test::HttpReply frame;
  frame.headers = {{"Content-Type", "text/html"}};
  frame.body = "<script>window.webkit.messageHandlers.quorvel.postMessage({action: 'hide'});</script>";
  shared->other.setReply("/preview/frame.html", frame);
  shared->other.setReply("/elsewhere.html", frame);
  std::string preview = shared->other.url("/preview/frame.html");
  std::string elsewhere = shared->other.url("/elsewhere.html");

  // The test page has the backend's origin: its document is the given text.
  auto view = makeView();
  view->loadHTMLString(
      "<body><iframe src='" + preview + "'></iframe><iframe src='" + elsewhere +
          "'></iframe><script>window.webkit.messageHandlers.quorvel.postMessage({action: 'quit'})</script></body>",
      shared->backendURL("/frames.html"));
  ASSERT_TRUE(shared->runUntil([&] { return host->finished == 1 && host->messages.size() == 2; }));

  ASSERT_NE(host->decisionFor(preview), nullptr);
  EXPECT_EQ(host->decisionFor(preview)->policy, NavigationPolicy::allow);
  ASSERT_NE(host->decisionFor(elsewhere), nullptr);
  EXPECT_EQ(host->decisionFor(elsewhere)->policy, NavigationPolicy::cancel);
  for (const auto& action : host->asked) {
    ASSERT_TRUE(action.targetFrame);
    EXPECT_FALSE(action.targetFrame->isMainFrame) << *action.url;
    EXPECT_TRUE(action.sourceFrame.isMainFrame) << *action.url;
  }
  for (const auto& request : shared->other.requests()) EXPECT_NE(request.target, "/elsewhere.html");

  const ScriptMessage* fromPage = nullptr;
  const ScriptMessage* fromFrame = nullptr;
  for (const auto& m : host->messages) (m.frameInfo.isMainFrame ? fromPage : fromFrame) = &m;
  ASSERT_TRUE(fromPage && fromFrame);
  EXPECT_EQ(PageMessages::acceptedAction(*fromPage, PageMessages::Sender::bar, shared->backendPort), "quit");
  EXPECT_EQ(fromFrame->frameInfo.securityOrigin, (SecurityOrigin{"http", "127.0.0.1", shared->other.port()}));
  EXPECT_EQ(fromFrame->frameInfo.requestURL, preview);
  EXPECT_EQ(PageMessages::acceptedAction(*fromFrame, PageMessages::Sender::bar, shared->backendPort), std::nullopt);
}

TEST_F(ChromiumWebViewTest, AFrameOfAnotherSiteNamesItsAddressInItsMessages) {
  // Another host name is another site: the frame runs in a process of its own.
  test::HttpReply frame;
  frame.headers = {{"Content-Type", "text/html"}};
  frame.body = "<script>window.webkit.messageHandlers.quorvel.postMessage({action: 'hide'});</script>";
  shared->other.setReply("/cross.html", frame);
  const std::string cross = "http://localhost:" + std::to_string(shared->other.port()) + "/cross.html";
  host->allowAll = true;
  auto view = makeView();
  view->loadHTMLString("<body><iframe src='" + cross + "'></iframe></body>", shared->backendURL("/frames.html"));
  ASSERT_TRUE(shared->runUntil([&] { return host->finished == 1 && host->messages.size() == 1; }));
  const FrameInfo& sender = host->messages[0].frameInfo;
  EXPECT_FALSE(sender.isMainFrame);
  EXPECT_EQ(sender.securityOrigin, (SecurityOrigin{"http", "localhost", shared->other.port()}));
  EXPECT_EQ(sender.requestURL, cross);
}

// Answers "qvscreen://frame…" with a numbered frame and everything else with 404.
struct FrameScheme : URLSchemeHandler {
  std::vector<std::string> requests;
  void startURLSchemeTask(WebView&, std::shared_ptr<URLSchemeTask> task) override {
    requests.push_back(task->requestURL());
    bool frame = task->requestURL().rfind("qvscreen://frame", 0) == 0;
    task->didReceiveResponse(frame ? 200 : 404, {{"X-Frame", frame ? "7" : "0"}, {"Cache-Control", "no-store"}});
    if (frame) task->didReceiveData("frame-7");
    task->didFinish();
    task->didFinish();  // a second finish is ignored
  }
  void stopURLSchemeTask(WebView&, const std::shared_ptr<URLSchemeTask>&) override {}
};

TEST_F(ChromiumWebViewTest, PrivateSchemeFetchesAreAnsweredByTheHandler) {
  auto scheme = std::make_shared<FrameScheme>();
  WebViewConfiguration configuration;
  configuration.setURLSchemeHandler(scheme, "qvscreen");
  configuration.nonPersistentDataStore = true;
  auto view = makeView(configuration);
  view->loadHTMLString(R"(<script>
    const ask = (url) => fetch(url, {cache: "no-store"})
      .then(async (r) => ({status: r.status, frame: r.headers.get("X-Frame"), body: await r.text()}));
    Promise.all([ask("qvscreen://frame?after=3"), ask("qvscreen://other/x")])
      .then((replies) => window.webkit.messageHandlers.quorvel.postMessage(replies),
            (e) => window.webkit.messageHandlers.quorvel.postMessage(String(e)));
  </script>)",
                       "qvscreen://frame/");
  ASSERT_TRUE(shared->runUntil([&] { return host->messages.size() == 1; }));
  EXPECT_EQ(view->url(), "qvscreen://frame/");
  const ScriptMessage& message = host->messages[0];
  EXPECT_EQ(*message.body, Json::parse(R"([{"status":200,"frame":"7","body":"frame-7"},
                                          {"status":404,"frame":"0","body":""}])"));
  EXPECT_EQ(message.frameInfo.securityOrigin, (SecurityOrigin{"qvscreen", "frame", 0}));
  EXPECT_EQ(message.frameInfo.requestURL, "qvscreen://frame/");
  // The browser's own favicon request is answered like any other; the page asked for two.
  std::erase(scheme->requests, "qvscreen://favicon.ico");
  std::sort(scheme->requests.begin(), scheme->requests.end());
  EXPECT_EQ(scheme->requests, (std::vector<std::string>{"qvscreen://frame?after=3", "qvscreen://other/x"}));
}

TEST_F(ChromiumWebViewTest, NoPortIsListenedOnWhilePagesRun) {
  auto view = makeView();
  view->load(shared->backendURL("/"));
  ASSERT_TRUE(shared->runUntil([&] { return host->finished == 1; })) << ::testing::PrintToString(host->failures);
  ASSERT_EQ(valueOf(evaluate(*view, "6 * 7")), Json(42));
  const auto profile = ChromiumBrowserTestAccess::profileFolder(*shared->browser);
  EXPECT_FALSE(std::filesystem::exists(profile / "DevToolsActivePort"));
  auto sockets = browserSockets(profile);
  for (const auto& inode : listeningInodes()) EXPECT_EQ(sockets.count(inode), 0u) << "a browser socket listens";
}

// A page host that shows its page again when the process behind it ends, as the
// application's does.
struct ReloadingHost : NavigationDelegate {
  int finished = 0;
  int terminated = 0;
  std::vector<std::string> failures;
  std::string reload;        // loaded again when the page's process ends
  bool reloadShown = false;  // else the address the view shows, when it shows one
  void decidePolicy(WebView&, const NavigationAction&, std::function<void(NavigationPolicy)> decide) override {
    decide(NavigationPolicy::allow);
  }
  void didFinishNavigation(WebView&) override { ++finished; }
  void didFailProvisionalNavigation(WebView&, const std::string& error) override { failures.push_back(error); }
  void webContentProcessDidTerminate(WebView& view) override {
    ++terminated;
    if (!reload.empty())
      view.load(reload);
    else if (auto url = view.url(); url && reloadShown)
      view.load(*url);
  }
};

// A view on a browser source of its own, loading again the address it shows when its page's
// process ends.
struct ReloadingView {
  SystemClock clock;
  std::shared_ptr<ChromiumBrowserSource> browsers;
  ChromiumWebViewFactory factory;
  std::shared_ptr<ReloadingHost> reloading = std::make_shared<ReloadingHost>();
  std::shared_ptr<WebView> view;
  explicit ReloadingView(Executor& main)
      : browsers(std::make_shared<ChromiumBrowserSource>(main, clock, ChromiumOptions{})),
        factory(browsers, main),
        view(factory.makeWebView({})) {
    reloading->reloadShown = true;
    view->setNavigationDelegate(reloading);
  }
};

// The renderer processes of the browser that uses `profile`.
std::vector<int> rendererProcesses(const std::filesystem::path& profile) {
  return test::browserProcesses(profile, "renderer");
}

TEST_F(ChromiumWebViewTest, APageWhoseRendererDiesIsAContentProcessThatTerminatedAndLoadsAgain) {
  ReloadingView rig(shared->loop.executor());
  auto& browsers = rig.browsers;
  auto& reloading = rig.reloading;
  auto& view = rig.view;
  const std::string page = shared->backendURL("/");
  view->load(page);
  ASSERT_TRUE(shared->runUntil([&] { return reloading->finished == 1; }))
      << ::testing::PrintToString(reloading->failures);

  // A call the page never answers fails once the renderer is gone; the browser lives on.
  std::optional<ScriptResult> pending;
  view->callAsyncJavaScript("await new Promise(() => {})", Json::object(), [&](const ScriptResult& r) { pending = r; });
  const auto renderers = rendererProcesses(ChromiumBrowserTestAccess::profileFolder(*browsers->current()));
  ASSERT_FALSE(renderers.empty());
  for (int pid : renderers) ::kill(pid, SIGKILL);
  ASSERT_TRUE(shared->runUntil([&] { return reloading->terminated >= 1 && pending.has_value(); }))
      << "the view did not hear its renderer go";
  EXPECT_FALSE(*pending);
  // The page comes back on the same browser (the first reload may land on a spare renderer
  // killed with the others, and crash once more).
  ASSERT_TRUE(shared->runUntil([&] { return reloading->finished == 2; }))
      << ::testing::PrintToString(reloading->failures);
  EXPECT_EQ(valueOf(evaluate(*view, "6 * 7")), Json(42));
  EXPECT_EQ(view->url(), page);
  EXPECT_EQ(browsers->launches(), 1);

  // A page target that goes without the view closing it (closed from outside) is the same.
  std::optional<std::string> target;
  browsers->current()->send("", "Target.getTargets", Json::object(), [&](const ChromiumBrowser::Answer& r) {
    target = "";
    if (const Json* infos = r ? jsonArray(*r, "targetInfos") : nullptr)
      for (const auto& info : *infos)
        if (jsonString(info, "type") == "page" && jsonString(info, "url") == page)
          target = jsonString(info, "targetId");
  });
  ASSERT_TRUE(shared->runUntil([&] { return target.has_value(); }));
  ASSERT_FALSE(target->empty());
  const int terminatedBefore = reloading->terminated;
  browsers->current()->send("", "Target.closeTarget", {{"targetId", *target}});
  ASSERT_TRUE(shared->runUntil([&] { return reloading->terminated == terminatedBefore + 1; }))
      << "the view did not hear its page go";
  ASSERT_TRUE(shared->runUntil([&] { return reloading->finished == 3; }))
      << ::testing::PrintToString(reloading->failures);
  EXPECT_EQ(valueOf(evaluate(*view, "6 * 7")), Json(42));
}

TEST_F(ChromiumWebViewTest, ALoadInFlightWhenTheBrowserDiesIsTriedAgainOnTheNextOne) {
  ReloadingView rig(shared->loop.executor());
  auto& browsers = rig.browsers;
  auto& reloading = rig.reloading;
  auto& view = rig.view;
  const std::string page = shared->backendURL("/");
  // Killed as the first load begins: nothing has committed, so the view shows no address.
  view->load(page);
  const int first = browsers->current()->pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(shared->runUntil([&] { return reloading->finished == 1; }, 30))
      << ::testing::PrintToString(reloading->failures);
  EXPECT_EQ(reloading->terminated, 1);
  EXPECT_EQ(browsers->launches(), 2);
  EXPECT_NE(browsers->current()->pid(), first);
  EXPECT_EQ(view->url(), page);
  EXPECT_EQ(valueOf(evaluate(*view, "6 * 7")), Json(42));
}

// Liveness runs on the views' main queue: on virtual time here, against a real browser whose
// answers are waited for in real time. Views on a browser source of their own, loading again
// the address they show when their page's process ends.
struct VirtualRig {
  ManualClock clock;
  ManualExecutor main{clock};
  ChromiumOptions options;
  std::shared_ptr<ChromiumBrowserSource> browsers;
  std::unique_ptr<ChromiumWebViewFactory> factory;
  std::vector<int> exits;
  struct Page {
    std::shared_ptr<WebView> view;
    std::shared_ptr<ReloadingHost> host = std::make_shared<ReloadingHost>();
  };
  std::vector<Page> pages;

  explicit VirtualRig(int views, ChromiumOptions o = {}) : options(std::move(o)) {
    browsers = std::make_shared<ChromiumBrowserSource>(main, clock, options);
    browsers->onExit = [this](int pid) { exits.push_back(pid); };
    factory = std::make_unique<ChromiumWebViewFactory>(browsers, main);
    for (int i = 0; i < views; ++i) {
      Page page;
      page.host->reloadShown = true;
      page.view = factory->makeWebView({});
      page.view->setNavigationDelegate(page.host);
      pages.push_back(std::move(page));
    }
  }
  ~VirtualRig() {
    pages.clear();
    factory.reset();
    browsers.reset();
    main.runUntilIdle();
  }

  // Runs what the browser's answers posted until `done` holds, for at most 30 s of real time.
  bool pump(const std::function<bool()>& done) { return test::pumpUntil(main, done, {.realSeconds = 30}); }
  // Every question put to the browser itself so far has been answered once a later one is.
  bool browserAnswered() {
    std::optional<bool> answered;
    browsers->current()->send("", "Browser.getVersion", Json::object(),
                              [&](const ChromiumBrowser::Answer& r) { answered = bool(r); });
    return pump([&] { return answered.has_value(); }) && *answered;
  }
  // The same for a page, and its browser.
  bool answered(WebView& view) {
    std::optional<ScriptResult> r;
    view.evaluateJavaScript("1", [&](const ScriptResult& x) { r = x; });
    return pump([&] { return r.has_value(); }) && *r && browserAnswered();
  }
  // Moves virtual time on by `seconds` in steps of the interval, the browser answering each
  // step's question before the next.
  bool advanceWithBrowserAnswering(double seconds) {
    for (; seconds >= options.livenessInterval; seconds -= options.livenessInterval) {
      main.advance(options.livenessInterval);
      if (!browserAnswered()) return false;
    }
    main.advance(seconds);
    return true;
  }
  bool loadAll(const std::string& url) {
    std::vector<int> before;
    for (auto& page : pages) {
      before.push_back(page.host->finished);
      page.view->load(url);
    }
    return pump([&] {
      for (size_t i = 0; i < pages.size(); ++i)
        if (pages[i].host->finished == before[i]) return false;
      return true;
    });
  }
};

TEST_F(ChromiumWebViewTest, AStoppedBrowserIsEndedWithinTheDeadlineAndAStoppedRendererOnlyItsPage) {
  for (bool wholeBrowser : {true, false}) {
    SCOPED_TRACE(wholeBrowser ? "the browser stopped" : "the renderers stopped");
    VirtualRig rig(1);
    const auto& options = rig.options;
    auto& view = *rig.pages[0].view;
    auto& reloading = *rig.pages[0].host;
    const std::string page = shared->backendURL("/");
    ASSERT_TRUE(rig.loadAll(page)) << ::testing::PrintToString(reloading.failures);

    // A page that answers is asked again and again and never ended.
    for (int i = 0; i < 5; ++i) {
      rig.main.advance(options.livenessInterval);
      ASSERT_TRUE(rig.answered(view));
    }
    EXPECT_EQ(reloading.terminated, 0);

    const int first = rig.browsers->current()->pid();
    const auto firstProfile = ChromiumBrowserTestAccess::profileFolder(*rig.browsers->current());
    std::vector<int> stopped{first};
    if (!wholeBrowser) stopped = rendererProcesses(firstProfile);
    ASSERT_FALSE(stopped.empty());
    for (int pid : stopped) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The next questions go out an interval later. A stopped browser is given the liveness
    // deadline; a page whose browser answers, far longer.
    rig.main.advance(options.livenessInterval);
    const double deadline = wholeBrowser ? options.livenessDeadline : options.unresponsivePageDeadline;
    if (wholeBrowser)
      rig.main.advance(deadline - 0.01);
    else
      ASSERT_TRUE(rig.advanceWithBrowserAnswering(deadline - 0.01));
    EXPECT_EQ(reloading.terminated, 0);
    rig.main.advance(0.01);
    EXPECT_EQ(reloading.terminated, 1) << "not ended within " << options.livenessInterval + deadline << " s";
    EXPECT_LE(options.livenessInterval + options.livenessDeadline, 10);
    EXPECT_GE(options.unresponsivePageDeadline, 20);
    // Only the page went: its browser runs on. Its renderers go on too, as the page's next
    // one may be among them.
    EXPECT_EQ(rig.exits, wholeBrowser ? std::vector<int>{first} : std::vector<int>{});
    if (!wholeBrowser)
      for (int pid : stopped) ::kill(pid, SIGCONT);

    // The page loads again: on a new browser, the stopped one gone, or on the same one.
    ASSERT_TRUE(rig.pump([&] { return reloading.finished == 2; })) << ::testing::PrintToString(reloading.failures);
    EXPECT_EQ(rig.browsers->current()->pid() != first, wholeBrowser);
    EXPECT_EQ(rig.browsers->launches(), wholeBrowser ? 2 : 1);
    EXPECT_EQ(view.url(), page);
    EXPECT_TRUE(rig.answered(view));
    if (wholeBrowser) {
      EXPECT_TRUE(rig.pump([&] { return !browserProcessRunning(firstProfile); }))
          << "the stopped browser left processes";
    }
  }
}

// A browser stopped before the page it was started for shows is ended as one that stops
// answering later is, and the page loads on the next one.
TEST_F(ChromiumWebViewTest, ABrowserStoppedBeforeItsFirstPageIsEndedAndThePageLoadsOnAnother) {
  for (bool answeredOnce : {false, true}) {
    SCOPED_TRACE(answeredOnce ? "stopped after its first answer" : "stopped before its first answer");
    VirtualRig rig(1);
    const auto& options = rig.options;
    auto& reloading = *rig.pages[0].host;
    const std::string page = shared->backendURL("/");
    rig.pages[0].view->load(page);
    const int first = rig.browsers->current()->pid();
    if (answeredOnce) {
      ASSERT_TRUE(rig.browserAnswered());
    }
    ASSERT_EQ(::kill(-first, SIGSTOP), 0);
    const int shown = reloading.finished;  // the page may have shown while the browser answered
    const double bound = answeredOnce ? options.livenessInterval + options.livenessDeadline : options.startDeadline;
    rig.main.advance(bound - 0.01);
    EXPECT_EQ(reloading.terminated, 0);
    rig.main.advance(0.01);
    EXPECT_EQ(reloading.terminated, 1) << "not ended within " << bound << " s";
    EXPECT_EQ(rig.exits, std::vector<int>{first});
    EXPECT_LE(bound, 10);
    ASSERT_TRUE(rig.pump([&] { return reloading.finished == shown + 1; }))
        << ::testing::PrintToString(reloading.failures);
    EXPECT_EQ(rig.browsers->launches(), 2);
    EXPECT_EQ(rig.pages[0].view->url(), page);
  }
}

// A page that is busy is not a hung browser: a script that runs past the browser's deadline is
// left to finish, and one that never ends costs only its own page, after the page's deadline.
TEST_F(ChromiumWebViewTest, ABusyPageLeavesItsBrowserAndTheOtherPagesAlone) {
  VirtualRig rig(2);
  const auto& options = rig.options;
  auto& busy = rig.pages[0];
  auto& other = rig.pages[1];
  // Of another site than the busy page, so in a renderer of its own.
  const std::string page = shared->backendURL("/");
  ASSERT_TRUE(rig.loadAll(page)) << ::testing::PrintToString(busy.host->failures);
  other.view->load("http://localhost:" + std::to_string(shared->backendPort) + "/?page=workspace");
  ASSERT_TRUE(rig.pump([&] { return other.host->finished == 2; })) << ::testing::PrintToString(other.host->failures);
  const int browser = rig.browsers->current()->pid();

  busy.view->evaluateJavaScript("const end = Date.now() + 3000; while (Date.now() < end) {}");
  ASSERT_TRUE(rig.advanceWithBrowserAnswering(options.livenessInterval + options.livenessDeadline + 1));
  EXPECT_TRUE(rig.answered(*other.view));
  EXPECT_TRUE(rig.answered(*busy.view));  // once its script is done
  EXPECT_EQ(busy.host->terminated, 0);

  busy.view->evaluateJavaScript("for (;;) {}");
  ASSERT_TRUE(rig.advanceWithBrowserAnswering(options.livenessInterval + options.unresponsivePageDeadline));
  EXPECT_EQ(busy.host->terminated, 1);
  ASSERT_TRUE(rig.pump([&] { return busy.host->finished == 2; })) << ::testing::PrintToString(busy.host->failures);
  EXPECT_TRUE(rig.answered(*busy.view));
  EXPECT_TRUE(rig.answered(*other.view));
  EXPECT_EQ(other.host->terminated, 0);
  EXPECT_TRUE(rig.exits.empty());
  EXPECT_EQ(rig.browsers->current()->pid(), browser);
  EXPECT_EQ(rig.browsers->launches(), 1);
}

// Nobody shows a page's dialogs: they are answered as a web view without anyone to show them
// to answers them, and the page, its browser and the other pages go on.
TEST_F(ChromiumWebViewTest, APagesDialogsAreAnsweredAndLeaveItsBrowserAndTheOtherPagesAlone) {
  VirtualRig rig(2);
  auto& asking = rig.pages[0];
  auto& other = rig.pages[1];
  ASSERT_TRUE(rig.loadAll(shared->backendURL("/"))) << ::testing::PrintToString(asking.host->failures);
  asking.view->loadHTMLString("<body><script>alert('loaded'); document.body.dataset.after = 'yes';</script></body>",
                              shared->backendURL("/dialogs.html"));
  ASSERT_TRUE(rig.pump([&] { return asking.host->finished == 2; })) << ::testing::PrintToString(asking.host->failures);
  std::optional<ScriptResult> answers;
  asking.view->evaluateJavaScript("[alert('a'), confirm('c'), prompt('p', 'given'), document.body.dataset.after]",
                                  [&](const ScriptResult& r) { answers = r; });
  ASSERT_TRUE(rig.pump([&] { return answers.has_value(); }));
  EXPECT_EQ(valueOf(*answers), Json::array({nullptr, false, nullptr, "yes"})) << errorOf(*answers);
  // Time goes on past every deadline with all of them answering.
  for (int i = 0; i * rig.options.livenessInterval <= rig.options.unresponsivePageDeadline; ++i) {
    rig.main.advance(rig.options.livenessInterval);
    ASSERT_TRUE(rig.answered(*asking.view));
    ASSERT_TRUE(rig.answered(*other.view));
  }
  EXPECT_EQ(asking.host->terminated + other.host->terminated, 0);
  EXPECT_TRUE(rig.exits.empty());
  EXPECT_EQ(rig.browsers->launches(), 1);
}

TEST_F(ChromiumWebViewTest, AKilledBrowserIsAContentProcessThatTerminatedAndTheNextLoadStartsAnother) {
  SystemClock clock;
  auto browsers = std::make_shared<ChromiumBrowserSource>(shared->loop.executor(), clock, ChromiumOptions{});
  std::vector<int> exits;
  browsers->onExit = [&](int pid) { exits.push_back(pid); };
  ChromiumWebViewFactory factory(browsers, shared->loop.executor());
  auto hostA = std::make_shared<ReloadingHost>(), hostB = std::make_shared<ReloadingHost>();
  auto a = factory.makeWebView({}), b = factory.makeWebView({});
  a->setNavigationDelegate(hostA);
  b->setNavigationDelegate(hostB);
  a->load(shared->backendURL("/"));
  b->load(shared->backendURL("/?page=workspace"));
  ASSERT_TRUE(shared->runUntil([&] { return hostA->finished == 1 && hostB->finished == 1; }))
      << ::testing::PrintToString(hostA->failures) << ::testing::PrintToString(hostB->failures);
  const int first = browsers->current()->pid();
  const auto firstProfile = ChromiumBrowserTestAccess::profileFolder(*browsers->current());

  // Mid-page: every view hears it once, and what it is asked fails instead of hanging.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(shared->runUntil([&] { return hostA->terminated == 1 && hostB->terminated == 1; }))
      << "the views did not hear the browser go";
  EXPECT_EQ(exits, std::vector<int>{first});
  EXPECT_FALSE(errorOf(evaluate(*a, "1")).empty());

  // The next load starts a new browser; the other view's next load finds it running.
  a->load(shared->backendURL("/"));
  ASSERT_TRUE(shared->runUntil([&] { return hostA->finished == 2; })) << ::testing::PrintToString(hostA->failures);
  EXPECT_NE(browsers->current()->pid(), first);
  EXPECT_EQ(valueOf(evaluate(*a, "6 * 7")), Json(42));
  b->load(shared->backendURL("/?page=workspace"));
  ASSERT_TRUE(shared->runUntil([&] { return hostB->finished == 2; })) << ::testing::PrintToString(hostB->failures);
  EXPECT_EQ(valueOf(evaluate(*b, "6 * 7")), Json(42));
  EXPECT_EQ(browsers->launches(), 2);
  EXPECT_TRUE(shared->runUntil([&] { return !browserProcessRunning(firstProfile); }, 10))
      << "the killed browser left processes";
  EXPECT_FALSE(std::filesystem::exists(firstProfile));
}

}  // namespace

// Needs no real browser: a program that exits at once stands for one that cannot run.
TEST(ChromiumBrowserSourceTest, ABrowserThatKeepsExitingIsStartedABoundedNumberOfTimes) {
  if (::access("/usr/bin/false", X_OK) != 0) GTEST_SKIP() << "/usr/bin/false is missing";
  EventLoop loop;
  SystemClock clock;
  ChromiumOptions options;
  options.executable = "/usr/bin/false";
  options.maxRestarts = 2;
  auto browsers = std::make_shared<ChromiumBrowserSource>(loop.executor(), clock, options);
  // What is told at each exit: whether the pages load again, then the giving up.
  std::vector<std::string> told;
  browsers->onExit = [&](int) { told.push_back(browsers->exhausted() ? "last exit" : "exit"); };
  browsers->onGiveUp = [&] { told.push_back("give up"); };
  ChromiumWebViewFactory factory(browsers, loop.executor());
  auto host = std::make_shared<ReloadingHost>();
  host->reload = "http://127.0.0.1:9/";
  auto view = factory.makeWebView({});
  view->setNavigationDelegate(host);
  view->load("http://127.0.0.1:9/");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto check = loop.executor().repeat(0.01, [&] {
    if (!host->failures.empty() || std::chrono::steady_clock::now() >= deadline) loop.stop();
  });
  loop.run();
  check.cancel();
  ASSERT_FALSE(host->failures.empty()) << "the last load did not fail";
  EXPECT_EQ(browsers->launches(), 3);  // the first start and two restarts
  EXPECT_EQ(told, (std::vector<std::string>{"exit", "exit", "last exit", "give up"}));
  EXPECT_EQ(host->terminated, 3);
}

// Past the limit, the view and the views made later run on the fallback: pages load there.
TEST(ChromiumBrowserSourceTest, PastTheRestartLimitPagesLoadOnTheFallbackWebViews) {
  if (::access("/usr/bin/false", X_OK) != 0) GTEST_SKIP() << "/usr/bin/false is missing";
  EventLoop loop;
  SystemClock clock;
  ChromiumOptions options;
  options.executable = "/usr/bin/false";
  options.maxRestarts = 2;
  auto browsers = std::make_shared<ChromiumBrowserSource>(loop.executor(), clock, options);
  int giveUps = 0;
  browsers->onGiveUp = [&] { ++giveUps; };
  HeadlessWebViewFactory fallback;
  std::vector<std::string> fetched;
  fallback.configure(loop.executor(), [&](const std::string& url, PageLoadDone done) {
    fetched.push_back(url);
    done({});
  });
  ChromiumWebViewFactory factory(browsers, loop.executor(), &fallback);
  auto host = std::make_shared<ReloadingHost>();
  auto view = factory.makeWebView({});
  view->setNavigationDelegate(host);
  const std::string page = "http://127.0.0.1:9/bar";
  view->load(page);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto check = loop.executor().repeat(0.01, [&] {
    if (host->finished > 0 || !host->failures.empty() || std::chrono::steady_clock::now() >= deadline) loop.stop();
  });
  loop.run();
  check.cancel();
  ASSERT_EQ(host->finished, 1) << ::testing::PrintToString(host->failures);
  EXPECT_TRUE(host->failures.empty()) << ::testing::PrintToString(host->failures);
  EXPECT_EQ(fetched, std::vector<std::string>{page});
  EXPECT_EQ(view->url(), page);
  EXPECT_EQ(browsers->launches(), 3);
  EXPECT_EQ(giveUps, 1);
  auto later = factory.makeWebView({});
  EXPECT_TRUE(std::dynamic_pointer_cast<HeadlessWebView>(later));
  EXPECT_EQ(fallback.webViews().size(), 2u);
  // The last browser's process is reaped once it is given up, not left until quit.
  EXPECT_TRUE(runLoopUntil(
      loop, [] { return zombieChildren().empty(); }, 10))
      << ::testing::PrintToString(zombieChildren());
}

// A browser program that starts and never answers is ended at the start deadline, like one
// that stops answering later; past the restart limit the pages load on the fallback.
TEST(ChromiumBrowserSourceTest, ABrowserThatNeverAnswersIsEndedAndThePagesGoOnWithoutIt) {
  test::TempDir dir;
  const auto program = dir / "silent-browser";
  ASSERT_TRUE(atomicWrite(program, "#!/bin/sh\nexec sleep 600\n", 0700).ok());
  EventLoop loop;
  SystemClock clock;
  ChromiumOptions options;
  options.executable = program.string();
  options.startDeadline = 0.5;
  options.maxRestarts = 1;
  auto browsers = std::make_shared<ChromiumBrowserSource>(loop.executor(), clock, options);
  std::vector<int> exits;
  browsers->onExit = [&](int pid) { exits.push_back(pid); };
  HeadlessWebViewFactory fallback;
  fallback.configure(loop.executor(), [](const std::string&, PageLoadDone done) { done({}); });
  ChromiumWebViewFactory factory(browsers, loop.executor(), &fallback);
  auto host = std::make_shared<ReloadingHost>();
  auto view = factory.makeWebView({});
  view->setNavigationDelegate(host);
  view->load("http://127.0.0.1:9/bar");
  ASSERT_TRUE(runLoopUntil(
      loop, [&] { return host->finished > 0 || !host->failures.empty(); }, 20));
  EXPECT_EQ(host->finished, 1) << ::testing::PrintToString(host->failures);
  EXPECT_EQ(browsers->launches(), 2);
  ASSERT_EQ(exits.size(), 2u);
  for (int pid : exits) EXPECT_TRUE(test::waitUntilGone(pid, 10)) << pid;
}

// A running program's browser holds the lock of its profile's owner file too, so a browser
// that outlives its killed program (its parent's death signal ignored) keeps its profile
// through the next start; the start after its end removes it.
TEST(ChromiumBrowserSourceTest, ABrowserThatOutlivesItsProgramKeepsItsProfileUntilItEnds) {
  test::TempDir dir, programs;
  test::TmpdirScope temporary(dir.path());
  EventLoop loop;
  ChromiumOptions options;
  const auto lingering = programs / "lingering-browser";
  ASSERT_TRUE(atomicWrite(lingering, "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n", 0700).ok());
  options.executable = lingering.string();
  auto outliving = ChromiumBrowser::launch(loop.executor(), options);
  ASSERT_TRUE(outliving) << outliving.error();
  const auto itsProfile = ChromiumBrowserTestAccess::profileFolder(**outliving);
  ChromiumBrowserTestAccess::dropOwnerAsAKillWould(**outliving);
  options.executable = "/usr/bin/true";
  auto whileItRuns = ChromiumBrowser::launch(loop.executor(), options);
  ASSERT_TRUE(whileItRuns) << whileItRuns.error();
  EXPECT_TRUE(std::filesystem::exists(itsProfile));
  EXPECT_TRUE(test::lockHeld(profileOwnerFile(itsProfile)));
  const int browser = (*outliving)->pid();
  ASSERT_EQ(::kill(-browser, SIGKILL), 0);
  ASSERT_TRUE(test::waitUntilGone(browser, 10, true));
  auto once = ChromiumBrowser::launch(loop.executor(), options);
  ASSERT_TRUE(once) << once.error();
  EXPECT_FALSE(std::filesystem::exists(itsProfile));
  EXPECT_FALSE(std::filesystem::exists(profileOwnerFile(itsProfile)));
}

// A stand-in browser on the DevTools pipe that answers every command, and makes its socket's
// folder in its temporary folder and links it from its profile when asked "Test.makeSocket",
// before it answers that.
constexpr const char* kSocketMakingBrowser = R"(#!/usr/bin/python3
import json, os, sys
profile = next(a.split('=', 1)[1] for a in sys.argv if a.startswith('--user-data-dir='))
pending = b''
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    pending += chunk
    while b'\0' in pending:
        text, pending = pending.split(b'\0', 1)
        message = json.loads(text)
        if message.get('method') == 'Test.makeSocket':
            folder = os.path.join(os.environ['TMPDIR'], 'org.chromium.Chromium.standn')
            os.mkdir(folder)
            open(os.path.join(folder, 'SingletonSocket'), 'w').close()
            os.symlink(os.path.join(folder, 'SingletonSocket'), os.path.join(profile, 'SingletonSocket'))
        os.write(4, json.dumps({'id': message['id'], 'result': {}}).encode() + b'\0')
)";

// The browser's socket, in a folder of its own beside the profile, is recorded in the owner
// file by the first answer after the browser linked it, not at a later question whether it
// lives: a program killed in its browser's first seconds leaves a profile whose socket folder
// a sweep finds even when the link is gone. The stop removes that folder with the profile.
TEST(ChromiumBrowserSourceTest, TheSocketIsRecordedByTheFirstAnswerAfterItsLink) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  test::TempDir programs;
  // Too long for the browser's temporary folder inside the profile.
  const test::FolderOfLength folder(50);
  test::TmpdirScope temporary(folder.path());
  const auto standIn = programs / "browser";
  ASSERT_TRUE(atomicWrite(standIn, kSocketMakingBrowser, 0700).ok());
  EventLoop loop;
  ChromiumOptions options;
  options.executable = standIn.string();
  options.livenessInterval = 600;  // no question whether it lives after the first
  auto launched = ChromiumBrowser::launch(loop.executor(), options);
  ASSERT_TRUE(launched) << launched.error();
  const auto owner = profileOwnerFile(ChromiumBrowserTestAccess::profileFolder(**launched));
  const auto socket = folder.path() / "org.chromium.Chromium.standn" / "SingletonSocket";
  std::optional<std::string> first, linked;
  // Asked for the socket only once the answer before it was taken.
  (*launched)->send("", "Test.nothing", Json::object(), [&](const auto&) {
    first = readFile(owner);
    (*launched)->send("", "Test.makeSocket", Json::object(), [&](const auto&) { linked = readFile(owner); });
  });
  ASSERT_TRUE(runLoopUntil(
      loop, [&] { return linked.has_value(); }, 20));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find(socket.string()), std::string::npos) << *first;
  EXPECT_EQ(*linked, std::to_string(::getpid()) + "\n" + socket.string() + "\n");
  launched->reset();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0);
}

// What a browser holds goes when it stops, and what the check of the temporary folder made
// goes at once: one restart after another holds no more, and leaves nothing there.
TEST(ChromiumBrowserSourceTest, AStoppedBrowserLetsGoOfEveryDescriptorItHeld) {
  if (::access("/usr/bin/true", X_OK) != 0) GTEST_SKIP() << "/usr/bin/true is missing";
  test::TempDir dir;
  test::TmpdirScope temporary(dir.path());
  EventLoop loop;
  ChromiumOptions options;
  options.executable = "/usr/bin/true";
  auto open = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto before = open();
  auto parent = ChromiumBrowser::profileParent();
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  for (int i = 0; i < 3; ++i) {
    auto launched = ChromiumBrowser::launch(loop.executor(), options);
    ASSERT_TRUE(launched) << launched.error();
  }
  EXPECT_EQ(open(), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// A temporary folder where a file can be made but nothing written (a full disk), or where no
// lock can be taken, takes no profile: one whose owner cannot be recorded or locked would
// never be removed after a crash. The check before any browser is needed and the start itself
// both fail naming the folder and the system's reason, and neither leaves anything there.
TEST(ChromiumBrowserSourceTest, AFolderThatCannotKeepAProfilesOwnerTakesNoProfile) {
  if (::access("/usr/bin/true", X_OK) != 0) GTEST_SKIP() << "/usr/bin/true is missing";
  test::TempDir dir;
  test::FullFolder full(dir / "full");
  std::filesystem::create_directory(dir / "lockless");
  struct Row {
    std::filesystem::path folder;
    std::string reason;
    std::vector<std::string> left;
    bool locksFail = false;
  } rows[] = {
      {full.path(), "No space left on device", {"filler"}},
      {dir / "lockless", "No locks available", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    if (!row.locksFail && !full.unavailable().empty()) {
      std::cout << "skipped: " << full.unavailable() << "\n";
      continue;
    }
    test::TmpdirScope temporary(row.folder);
    std::optional<test::FailingLocks> locks;
    if (row.locksFail) locks.emplace();
    const std::string reason = "The temporary folder " + row.folder.string() + " cannot be used: " + row.reason + ".";
    auto parent = ChromiumBrowser::profileParent();
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error(), reason);
    EventLoop loop;
    ChromiumOptions options;
    options.executable = "/usr/bin/true";
    auto launched = ChromiumBrowser::launch(loop.executor(), options);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), reason);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(row.folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, row.left);
  }
}

// Features a caller switches off join those the browser is started without (the ones that
// would call out to services by themselves) instead of replacing them: of two such switches
// the browser reads only the last.
TEST(ChromiumBrowserSourceTest, FeaturesACallerSwitchesOffJoinTheBrowsersOwn) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "/bin/sh is missing";
  test::TempDir dir;
  const auto recorder = dir / "browser";
  ASSERT_TRUE(
      atomicWrite(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.arguments\"\n", 0700)
          .ok());
  EventLoop loop;
  ChromiumOptions options;
  options.executable = recorder.string();
  options.extraArguments = {"--disable-features=WebRtcHideLocalIpsWithMdns"};
  auto launched = ChromiumBrowser::launch(loop.executor(), options);
  ASSERT_TRUE(launched) << launched.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir / "browser.arguments") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> features;
  std::istringstream lines(readFile(dir / "browser.arguments").value_or(""));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("--disable-features=")) features.push_back(line);
  ASSERT_EQ(features.size(), 1u) << ::testing::PrintToString(features);
  EXPECT_NE(features[0].find("WebRtcHideLocalIpsWithMdns"), std::string::npos) << features[0];
  EXPECT_NE(features[0].find("NetworkTimeServiceQuerying"), std::string::npos) << features[0];
}

}  // namespace qv
