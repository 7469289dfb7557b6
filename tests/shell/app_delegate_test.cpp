/*
 * Runs AppDelegate on a headless platform, with a manual clock and main queue but real HTTP on the
 * loopback interface. A test builds a rig, usually launches the delegate, then drains or pumps the
 * main queue so that queued scripts, page loads and replies arrive, and looks at what the headless
 * parts recorded. Scripts queued by launch stay in the record until cleared, so tests that count
 * scripts drain the queue and clear the list first. The bar's placement arithmetic and its saved
 * position file are tested without a delegate, and the local request tests use a delegate that has
 * not been launched.
 */
#include "native/shell/app_delegate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/bridge/page_calls.h"
#include "native/platform/headless/headless_platform.h"
#include "native/platform/headless/recording_process_launcher.h"
#include "native/platform/system_events.h"
#include "tests/support/app_delegate_test_access.h"
#include "tests/support/http_test_server.h"
#include "tests/support/kept_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_executor.h"
#include "tests/support/page_message.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// The delegate on the headless platform, against a scripted backend or the development one.
struct Rig {
  // Declaration order matters: main is built from clock, and members are destroyed in reverse, so
  // the delegate goes first, while the platform, the HTTP client and the folder still exist.
  test::TempDir dir;
  ManualClock clock;
  ManualExecutor main{clock};
  HttpClient http;
  RecordingProcessLauncher launcher;
  std::unique_ptr<HeadlessPlatform> platform;
  std::unique_ptr<AppDelegate> delegate;

  // Kept apart from construction so that a test can learn its port first, for example from a
  // server that is already listening. The platform has to exist before the delegate, which is
  // given its services here.
  void make(int64_t port, bool realProcesses = false, std::filesystem::path resources = {}) {
    HeadlessPlatform::Options o;
    o.facts.bundlePath = dir / "Quorvel.app";
    o.facts.resourceFolder = resources.empty() ? dir / "resources" : resources;
    o.facts.environment = processEnvironment();
    // Set after the process environment has been copied in, so a QV_DATA_DIR or QV_PORT from the
    // surrounding shell cannot send the test to real data or to another backend.
    o.facts.environment["QV_DATA_DIR"] = (dir / "data").string();
    o.facts.environment["QV_PORT"] = std::to_string(port);
    std::filesystem::create_directories(dir / "data");
    platform = std::make_unique<HeadlessPlatform>(o);
    platform->webViews.configure(main, httpPageLoader(http, main));
    Platform p = platform->platform();
    // By default a backend start is only recorded by the launcher; a test must ask for real
    // processes to get a child process.
    if (!realProcesses) p.processes = &launcher;
    delegate = std::make_unique<AppDelegate>(AppDelegate::Services{p, main, clock, http});
  }
  // Usable only after launch: until the bar is built barWebView() is null, and this dereferences
  // it.
  HeadlessWebView& web() { return static_cast<HeadlessWebView&>(*delegate->barWebView()); }
  const std::vector<std::string>& scripts() { return web().evaluatedScripts(); }
  // Retry delays pass in virtual time, but a child process starts in real time.
  bool pumpUntil(const std::function<bool()>& done, double realSeconds = 20) {
    return test::pumpUntil(main, done, {.realSeconds = realSeconds, .step = 0.2, .stepEvery = 0.1});
  }
  // Looks for the exact script text among those evaluated since the last clear, so an old match
  // counts unless the list was cleared first. The argument must be text barScript can encode, as
  // its result is dereferenced unchecked.
  bool sawScript(const std::string& name, const std::string& argument) {
    auto s = PageCalls::barScript(name, argument);
    return std::find(scripts().begin(), scripts().end(), *s) != scripts().end();
  }
};

TEST(AppDelegate, LaunchReadyAndTerminationAgainstTheDevelopmentBackend) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  uint16_t port = test::freeLoopbackPort();
  Rig rig;
  rig.make(port, true, test::developmentResources());
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();

  // Before the backend answers: collapsed bar on screen without a page, menu and hot key up.
  EXPECT_TRUE(rig.platform->application.isAccessory());
  ASSERT_TRUE(d.barPanel());
  EXPECT_TRUE(d.barPanel()->isVisible());
  EXPECT_EQ(d.barPanel()->level(), WindowLevel::floating);
  EXPECT_FALSE(rig.web().url());
  auto item = rig.platform->statusBar.lastItem();
  ASSERT_TRUE(item && item->menu());
  ASSERT_EQ(item->menu()->items.size(), 3u);
  EXPECT_EQ(item->menu()->items[0].title, "Open Quorvel");
  EXPECT_TRUE(item->menu()->items[1].separator);
  EXPECT_EQ(item->menu()->items[2].title, "Quit Quorvel");
  EXPECT_EQ(item->menu()->items[2].keyEquivalent, "q");
  EXPECT_EQ(item->toolTip(), "Quorvel");
  EXPECT_TRUE(rig.platform->hotKeys.isRegistered(49, 768));
  // The file holds the status of the hot-key registration as text: "0" when it succeeded, the
  // refusal's code when no combination could be registered.
  EXPECT_EQ(readFile(rig.dir / "data" / "shortcut-status.txt"), "0");

  ASSERT_TRUE(test::waitForListener(port, 30));
  ASSERT_TRUE(
      rig.pumpUntil([&] { return AppDelegateTestAccess::isReady(d) || !rig.platform->dialogs.shown().empty(); }, 30));
  // The wait above also ends when a dialog appears, so a failed start is reported here at once and
  // does not use up the 30 seconds.
  ASSERT_TRUE(AppDelegateTestAccess::isReady(d));
  EXPECT_EQ(rig.web().url(), "http://127.0.0.1:" + std::to_string(port) + "/?native=1");
  // The page loads for real; when it finishes the page gets the hot-key label and layout.
  ASSERT_TRUE(rig.pumpUntil([&] {
    return !rig.web().isLoading() && rig.sawScript("nativeShortcut", AppDelegateTestAccess::shortcutText(d));
  }));
  EXPECT_TRUE(
      rig.sawScript("nativeBarLayout", Json{{"top", false}, {"left", AppDelegateTestAccess::dockLeft(d)}}.dump()));

  // The process behind the page ends: the page it was showing loads again.
  const int loads = rig.web().loadCount();
  // Without this clear, the wait below would be met by the script left over from the first load
  // and would prove nothing about the second.
  rig.web().clearEvaluatedScripts();
  rig.web().terminateContentProcess();
  EXPECT_EQ(rig.web().loadCount(), loads + 1);
  EXPECT_EQ(rig.web().url(), "http://127.0.0.1:" + std::to_string(port) + "/?native=1");
  ASSERT_TRUE(rig.pumpUntil([&] {
    return !rig.web().isLoading() && rig.sawScript("nativeShortcut", AppDelegateTestAccess::shortcutText(d));
  }));

  // A message from the loaded bar page reaches its action; the same from another port does not.
  std::vector<std::string> handled;
  // A name takes one handler and a second set() throws, so the test can plug in here only because
  // the delegate has none of its own for voiceStart.
  AppDelegateTestAccess::pageActions(d).set(
      "voiceStart", [&](const Json&, const std::string& a, const ScriptMessage&) { handled.push_back(a); });
  rig.web().postMessage("quorvel", {{"action", "voiceStart"}}, rig.web().mainFrame());
  FrameInfo stale = rig.web().mainFrame();
  // Only the port of the security origin changes; the frame's URL stays as it was. The refusal
  // therefore comes from the origin.
  stale.securityOrigin.port = port + 1;
  rig.web().postMessage("quorvel", {{"action", "voiceStart"}}, stale);
  EXPECT_EQ(handled, std::vector<std::string>{"voiceStart"});

  d.applicationWillTerminate();
  EXPECT_EQ(AppDelegateTestAccess::terminationSteps(d),
            (std::vector<std::string>{"savePosition", "unregisterHotKey", "sendWaitingRequests", "terminateBackend"}));
  EXPECT_EQ(rig.platform->hotKeys.registeredCount(), 0u);
  EXPECT_TRUE(AppDelegateTestAccess::localBackend(d).backend()->waitForExit(10));
  // The bar was not dragged in this test, so the anchor found here was written by the savePosition
  // step.
  EXPECT_TRUE(BarGeometry::readAnchor(rig.dir / "data"));
}

// A Rig whose backend is an HTTP server with fixed replies. The base is built first but has no
// delegate until make() runs in the constructor body, once the server's port is known. On
// destruction the server goes before the delegate, because members of the derived type are
// destroyed ahead of the base.
struct ScriptedBackend : Rig {
  test::HttpTestServer server;
  // A backend that never becomes ready keeps page loads out of tests that count scripts.
  explicit ScriptedBackend(bool answers = true) {
    test::HttpReply state;
    state.status = answers ? 200 : 503;
    // The delegate takes its preview port from this reply, which is why tests expect 5175.
    state.body = R"({"preview_port": 5175})";
    server.setReply("/api/state", state);
    test::HttpReply page;
    page.body = "<html></html>";
    // Replies are matched on the path without the query, so this one also serves the bar page at
    // /?native=1.
    server.setReply("/", page);
    make(server.port());
  }
};

TEST(AppDelegate, PageMessagesAreTakenOnlyFromTheBackendsOwnPages) {
  ScriptedBackend rig;
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();
  ASSERT_TRUE(rig.pumpUntil([&] { return AppDelegateTestAccess::isReady(d) && !rig.web().isLoading(); }));
  EXPECT_EQ(d.previewPort(), 5175);
  std::vector<Json> bodies;
  for (auto name : {"voiceStop", "voiceMute", "voiceInterrupt"})
    AppDelegateTestAccess::pageActions(d).set(
        name, [&](const Json& body, const std::string&, const ScriptMessage&) { bodies.push_back(body); });

  std::string base = "http://127.0.0.1:" + std::to_string(rig.server.port());
  // Builds a frame whose origin is worked out from its URL, so the two agree and a case varies
  // just the address or the main-frame flag.
  auto from = [&](const std::string& url, bool mainFrame = true) { return FrameInfo{mainFrame, originOf(url), url}; };
  Json stop = {{"action", "voiceStop"}, {"extra", 1}};
  rig.web().postMessage("quorvel", stop, from(base + "/?native=1"));
  rig.web().postMessage("quorvel", {{"action", "voiceStop"}}, from(base + "/?native=1", false));
  rig.web().postMessage("quorvel", {{"action", "voiceStop"}},
                        from("http://localhost:" + std::to_string(rig.server.port()) + "/"));
  rig.web().postMessage("quorvel", {{"action", "voiceStop"}}, from("http://127.0.0.1:5175/preview/x"));
  rig.web().postMessage("quorvel", {{"action", "nothing"}}, from(base + "/"));
  rig.web().postMessage("quorvel", "voiceStop", from(base + "/"));
  // For the bar page the origin decides and not the path, so another path on the backend's own
  // port is accepted.
  rig.web().postMessage("quorvel", {{"action", "voiceMute"}}, from(base + "/other/path"));
  ASSERT_EQ(bodies.size(), 2u);
  // The handler gets the whole message body, including the extra field, and gets it without the
  // main queue being run.
  EXPECT_EQ(bodies[0], stop);
  EXPECT_EQ(bodies[1], (Json{{"action", "voiceMute"}}));
}

TEST(AppDelegate, AnActionFromAPageThatMayNotSendItNeverReachesItsHandler) {
  ScriptedBackend rig(false);
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();
  using PageMessages::Sender;
  // Each page view is created for one sender, and that sender decides which actions its messages
  // may start, whatever handlers are registered.
  auto workspace = d.makePageWebView(Sender::workspace, Rect(), nullptr);
  auto onboarding = d.makePageWebView(Sender::onboarding, Rect(), nullptr);
  std::vector<std::string> ran;
  auto record = [&](const Json&, const std::string& action, const ScriptMessage&) { ran.push_back(action); };
  for (auto name : {"workspaceShow", "workspaceExpand", "remote_refresh", "voiceStop"})
    AppDelegateTestAccess::pageActions(d).set(name, record);
  // The shell's own actions are seen by what they send.
  d.listenToEvent("nativeProfileAvatar", [&](const Json&) { ran.push_back("accountProfileAvatar"); });
  d.listenToEvent("nativeSetupPermissions", [&](const Json&) { ran.push_back("setupStatus"); });
  // voiceStop was registered in the loop above, so this second registration throws and the first
  // handler stays in place for the cases below.
  EXPECT_THROW(AppDelegateTestAccess::pageActions(d).set("voiceStop", record), std::logic_error);
  EXPECT_THROW(AppDelegateTestAccess::pageActions(d).set("hide", record), std::logic_error);
  EXPECT_THROW(AppDelegateTestAccess::pageActions(d).set("Hide", record), std::logic_error);

  // Each page posts from its own address, so a refusal comes from the action's rights.
  const std::string other = "http://127.0.0.1:" + std::to_string(rig.server.port()) + "/other.html";
  // A case without a frame posts from its sender's usual address. The last two rows send the same
  // action from the same page and differ only in that address: /other.html has the right host and
  // port and is still refused, so for the workspace the path counts too.
  struct Case {
    Sender sender;
    const char* action;
    bool runs;
    std::optional<FrameInfo> frame = std::nullopt;
  } cases[] = {
      {Sender::bar, "workspaceShow", true},
      {Sender::workspace, "workspaceShow", false},
      {Sender::onboarding, "workspaceShow", false},
      {Sender::workspace, "workspaceExpand", true},
      {Sender::bar, "workspaceExpand", false},
      {Sender::onboarding, "remote_refresh", false},
      {Sender::workspace, "remote_refresh", true},
      {Sender::onboarding, "accountProfileAvatar", true},
      {Sender::bar, "accountProfileAvatar", false},
      {Sender::workspace, "voiceStop", false},
      {Sender::onboarding, "voiceStop", true},
      {Sender::workspace, "setupStatus", true},
      {Sender::workspace, "setupStatus", false, FrameInfo{true, originOf(other), other}},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the size checked at the end of the loop is the number of handlers
    // this one message reached.
    ran.clear();
    WebView* page = c.sender == Sender::workspace    ? workspace.get()
                    : c.sender == Sender::onboarding ? onboarding.get()
                                                     : rig.delegate->barWebView();
    FrameInfo frame = c.frame.value_or(test::pageFrame(c.sender, rig.server.port()));
    // The avatar field is there for accountProfileAvatar, which passes it on in an event; the
    // recording handlers ignore the body.
    static_cast<HeadlessWebView&>(*page).postMessage(PageMessages::handlerName, {{"action", c.action}, {"avatar", "a"}},
                                                     frame);
    // Lets any work an action has queued finish inside its own case, so that it cannot be counted
    // in the next one.
    rig.main.runUntilIdle();
    EXPECT_EQ(ran.size(), c.runs ? 1u : 0u) << c.action << " from " << *frame.requestURL;
  }
}

TEST(AppDelegate, PageCallsAndEvents) {
  ScriptedBackend rig(false);
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();
  rig.main.runUntilIdle();
  // Launch has queued scripts of its own. Running and dropping them first lets the checks below
  // use positions from zero.
  rig.web().clearEvaluatedScripts();
  // The quotes and the line break must survive being written into a script; the expected text
  // comes from the same barScript encoder.
  d.sendJS("nativeFolder", "/a \"b\"\n");
  d.sendJS("nativeError", "second");
  EXPECT_TRUE(rig.scripts().empty());  // always later, on the main queue
  rig.main.runUntilIdle();
  ASSERT_GE(rig.scripts().size(), 2u);
  EXPECT_EQ(rig.scripts()[0], *PageCalls::barScript("nativeFolder", "/a \"b\"\n"));
  EXPECT_EQ(rig.scripts()[1], *PageCalls::barScript("nativeError", "second"));

  rig.web().clearEvaluatedScripts();
  std::vector<Json> heard;
  d.listenToEvent("nativeSetupPermissions", [&](const Json& payload) { heard.push_back(payload); });
  Json snapshot = {{"permissions", {{"screen", true}}}, {"error", "e"}};
  d.sendEvent("nativeSetupPermissions", snapshot);
  d.sendEvent("nativeVoice", {{"state", "idle"}});
  d.sendEvent("nativeSetupPermissions", {{"bad", "\xff"}});  // cannot be encoded: nothing at all
  // Listeners are called during sendEvent itself, before the main queue runs, and hear only the
  // event they asked for. Scripts for the page come later.
  EXPECT_EQ(heard, std::vector<Json>{snapshot});
  rig.main.runUntilIdle();
  // Three events were sent and two scripts result: nativeVoice reaches the page although nothing
  // listens for it here, and the payload with the invalid byte gives neither a call nor a script.
  EXPECT_EQ(rig.scripts().size(), 2u);

  // The permission sink installed at launch reports through the same road.
  rig.web().clearEvaluatedScripts();
  // An unknown permission name is answered with one script that carries the error sentence, so the
  // page is told and the request is not silently dropped.
  AppDelegateTestAccess::setupPermissions(d).request("nonsense");
  rig.main.runUntilIdle();
  ASSERT_EQ(rig.scripts().size(), 1u);
  EXPECT_NE(rig.scripts()[0].find("This setup option is unavailable."), std::string::npos);
}

TEST(AppDelegate, NavigationPolicyOpensOutsideLinksInTheBrowser) {
  ScriptedBackend rig;
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();
  // The reply that makes the delegate ready also carries the preview port, which the second
  // navigation below depends on.
  ASSERT_TRUE(rig.pumpUntil([&] { return AppDelegateTestAccess::isReady(d); }));
  NavigationAction link;
  link.url = "https://example.com/docs";
  // The link targets the main frame, so allowing it would replace the bar page. It is cancelled,
  // and its URL goes to the browser instead.
  link.targetFrame = FrameInfo{true, originOf(*link.url), link.url};
  EXPECT_EQ(rig.web().navigate(link), NavigationPolicy::cancel);
  NavigationAction preview;
  preview.url = "http://127.0.0.1:5175/preview/p";
  // A subframe on the preview port may load in place, and the list of opened URLs shows that it
  // did not go to the browser as well.
  preview.targetFrame = FrameInfo{false, originOf(*preview.url), preview.url};
  EXPECT_EQ(rig.web().navigate(preview), NavigationPolicy::allow);
  EXPECT_EQ(rig.platform->workspace.openedURLs(), std::vector<std::string>{"https://example.com/docs"});
}

TEST(AppDelegate, HotKeyFallbackLabelAndStatusFile) {
  // Each row refuses none, one or both of the key combinations. When only the first is refused,
  // the second is registered and the file still says "0"; when both are, the label points to the
  // menu bar and the file holds -9878. A key of 0 in the table means that no hot key is expected.
  struct Case {
    bool refuseFirst, refuseSecond;
    const char* label;
    const char* file;
    int key, modifiers;
  } cases[] = {{false, false, "\u2318 \u21e7 Space", "0", 49, 768},
               {true, false, "\u2318 \u2325 B", "0", 11, 2304},
               {true, true, "Open from menu bar", "-9878", 0, 0}};
  for (const auto& c : cases) {
    ScriptedBackend rig(false);
    // Refusals have to be in place before launch, because that is when the delegate registers its
    // hot key.
    if (c.refuseFirst) rig.platform->hotKeys.refuse(49, 768, -9878);
    if (c.refuseSecond) rig.platform->hotKeys.refuse(11, 2304, -9878);
    AppDelegate& d = *rig.delegate;
    d.applicationDidFinishLaunching();
    EXPECT_EQ(AppDelegateTestAccess::shortcutText(d), c.label);
    EXPECT_EQ(readFile(rig.dir / "data" / "shortcut-status.txt"), c.file);
    EXPECT_EQ(AppDelegateTestAccess::hotKey(d).has_value(), c.key != 0);
    if (!c.key) continue;
    rig.web().clearEvaluatedScripts();
    // Runs the scripts that launch queued, so the count below holds nothing but toggles.
    rig.main.runUntilIdle();
    rig.web().clearEvaluatedScripts();
    // Two presses queue two toggles, run in order on the main queue; the menu item does the same.
    ASSERT_TRUE(rig.platform->hotKeys.press(c.key, c.modifiers));
    ASSERT_TRUE(rig.platform->hotKeys.press(c.key, c.modifiers));
    EXPECT_TRUE(rig.scripts().empty());
    rig.main.runUntilIdle();
    ASSERT_TRUE(rig.platform->statusBar.lastItem()->click("Open Quorvel"));
    // Two presses and one menu click give three scripts. The presses waited for the main queue,
    // while the click's script is there without another run of it.
    EXPECT_EQ(rig.scripts(), std::vector<std::string>(3, "window.toggleWorkspace && window.toggleWorkspace()"));
  }
}

// A subsystem plugs in through its own steps and actions; the delegate runs each phase at
// its stretch of the sequences, and within a phase the orders decide, not registration.
TEST(AppDelegate, AttachedSubsystemsRunAtTheirPlacesInTheSequences) {
  // Logs to a vector owned by the test, which is declared after the rig but is used only while the
  // test body runs.
  struct Probe final : AppSubsystem {
    std::vector<std::string>* log;
    explicit Probe(std::vector<std::string>* l) : log(l) {}
    void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override {
      EXPECT_EQ(host.barWebView(), nullptr);  // nothing is built before launch
      struct Step {
        AppPhase phase;
        int order;
        const char* name;
      };
      // The quit steps are registered with the late one first, to show that order numbers decide:
      // 10 runs before 20. The two steps of order 20 keep the order in which they were added, so
      // stopLate comes before stopLateToo.
      for (const Step& step :
           {Step{AppPhase::quitBeforeHotKey, 20, "stopLate"}, Step{AppPhase::quitBeforeHotKey, 10, "stopEarly"},
            Step{AppPhase::quitBeforeHotKey, 20, "stopLateToo"},
            Step{AppPhase::launchAfterObservers, 0, "afterObservers"},
            Step{AppPhase::launchAfterHotKey, 0, "afterHotKey"}, Step{AppPhase::launchAfterBackend, 0, "afterBackend"}})
        lifecycle.add(step.phase, step.order, step.name, [this, &host, name = std::string(step.name)] {
          // Where the phase runs: the bar is built after the backend starts, the status item
          // before the hot key, and both stay up through the termination steps.
          bool bar = host.barWebView() != nullptr, status = host.statusItem() != nullptr;
          // Adds to the step's name what existed when it ran. A plain "afterBackend" means there
          // was neither a bar nor a status item yet.
          log->push_back(name + (bar ? " bar" : "") + (status ? " status" : ""));
        });
      actions.set("voiceStart", [this](const Json&, const std::string& a, const ScriptMessage&) { log->push_back(a); });
    }
  };
  ScriptedBackend rig(false);
  AppDelegate& d = *rig.delegate;
  std::vector<std::string> log;
  // Subsystems must be attached before launch, since that is when their steps run; the later
  // attempt below throws.
  d.attach(std::make_unique<Probe>(&log));
  d.applicationDidFinishLaunching();
  using Names = std::vector<std::string>;
  EXPECT_EQ(log, (Names{"afterBackend", "afterHotKey bar status", "afterObservers bar status"}));
  EXPECT_THROW(d.attach(std::make_unique<Probe>(&log)), std::logic_error);
  rig.web().postMessage(PageMessages::handlerName, {{"action", "voiceStart"}},
                        test::pageFrame(PageMessages::Sender::bar, rig.server.port()));
  d.applicationWillTerminate();
  EXPECT_EQ(log, (Names{"afterBackend", "afterHotKey bar status", "afterObservers bar status", "voiceStart",
                        "stopEarly bar status", "stopLate bar status", "stopLateToo bar status"}));
  // Steps from a subsystem are listed among the delegate's own. The quitBeforeHotKey phase falls
  // after the position is saved and before the hot key is given up.
  EXPECT_EQ(AppDelegateTestAccess::terminationSteps(d),
            (Names{"savePosition", "stopEarly", "stopLate", "stopLateToo", "unregisterHotKey", "sendWaitingRequests",
                   "terminateBackend"}));
}

// A step's line is written when it has run, so a step that hangs or crashes shows where the
// sequence stopped.
TEST(AppDelegate, EachStepLogsBeforeTheNextRuns) {
  // Its second step notes the newest log line at the moment it runs. That is the first step's
  // "done" line only if each line is written before the next step starts, not gathered until the
  // end.
  struct Probe final : AppSubsystem {
    const test::LogCapture& lines;
    std::vector<std::string> seen;
    explicit Probe(const test::LogCapture& l) : lines(l) {}
    void attach(AppHost&, AppLifecycle& lifecycle, PageActions&) override {
      for (AppPhase phase : {AppPhase::launchAfterBackend, AppPhase::quitBeforeHotKey}) {
        lifecycle.add(phase, 10, "first", [] {});
        lifecycle.add(phase, 20, "second", [this] {
          auto all = lines.lines();
          seen.push_back(all.empty() ? "" : all.back());
        });
      }
    }
  };
  // Declared before the rig, so it outlives the delegate, which owns the probe that holds a
  // reference to it.
  test::LogCapture lines;
  ScriptedBackend rig(false);
  auto probe = std::make_unique<Probe>(lines);
  // The delegate owns the probe once it is attached. This reference stays valid for as long as the
  // rig's delegate does, and is used to read what the probe saw.
  Probe& p = *probe;
  rig.delegate->attach(std::move(probe));
  rig.delegate->applicationDidFinishLaunching();
  rig.delegate->applicationWillTerminate();
  EXPECT_EQ(p.seen, (std::vector<std::string>{"Quorvel: launch: first done", "Quorvel: quit: first done"}));
}

TEST(AppDelegate, QuitBeforeTheBackendAnswersRunsTheWholeSequence) {
  Rig rig;
  rig.make(1);  // no backend: QV_PORT 1 is out of range, so 4174 is used and nothing is awaited here
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();
  bool terminated = false;
  rig.platform->application.onTerminate([&] { terminated = true; });
  ASSERT_TRUE(rig.platform->statusBar.lastItem()->click("Quit Quorvel"));
  EXPECT_TRUE(terminated);
  // Quitting on the headless application just reports the request through onTerminate, so the test
  // makes the termination call itself.
  d.applicationWillTerminate();
  EXPECT_EQ(AppDelegateTestAccess::terminationSteps(d),
            (std::vector<std::string>{"savePosition", "unregisterHotKey", "sendWaitingRequests", "terminateBackend"}));
  ASSERT_EQ(rig.launcher.count(), 1u);
  // The backend process is ended exactly once even though it never answered and the delegate never
  // became ready.
  EXPECT_EQ(rig.launcher.at(0).terminations, 1);
  EXPECT_FALSE(AppDelegateTestAccess::isReady(d));
}

TEST(BarGeometry, PlacementTable) {
  // The visible area runs from y 80 up to 900, with y growing upwards. The anchor is the bottom
  // centre of the collapsed bar: by default x is 1440 / 2 = 720 and y is 80 + 8 = 88, so a bar 540
  // wide starts at 720 - 270 = 450.
  Rect v(0, 80, 1440, 820);
  // Expanded at the top, the upper edge stays where it was: a collapsed bar at 806 ends at 806 +
  // 86 = 892, which is 8 below 900, and the 690 high frame then starts at 892 - 690 = 202. On the
  // narrow screen the width shrinks to 400 - 20 = 380, which leaves 10 on either side, and the
  // height stays 690.
  struct Case {
    const char* what;
    Rect visible;
    std::optional<Point> anchor;
    bool expanded;
    Rect frame;
    bool top;
    double left;
  } cases[] = {
      {"default collapsed", v, std::nullopt, false, Rect(450, 88, 540, 86), false, 270},
      {"expanded at default", v, Point{720, 88}, true, Rect(310, 88, 820, 690), false, 410},
      {"expanded at the top", v, Point{720, 806}, true, Rect(310, 202, 820, 690), true, 410},
      {"clamped high", v, Point{720, 5000}, false, Rect(450, 806, 540, 86), false, 270},
      {"leftmost", v, Point{0, 88}, false, Rect(10, 88, 540, 86), false, 260},
      {"narrow screen", Rect(0, 0, 400, 800), std::nullopt, true, Rect(10, 8, 380, 690), false, 190},
  };
  for (const auto& c : cases) {
    auto p = BarGeometry::place(c.visible, c.anchor, c.expanded);
    EXPECT_EQ(p.frame, c.frame) << c.what;
    EXPECT_EQ(p.dockOnTop, c.top) << c.what;
    EXPECT_DOUBLE_EQ(p.dockLeft, c.left) << c.what;
  }
}

TEST(BarGeometry, SavedAnchorFile) {
  test::TempDir dir;
  // An anchor needs x and y as numbers. A missing field, a number given as text, an extra field
  // holding text, an array and broken JSON all give no anchor.
  struct Case {
    const char* text;
    std::optional<Point> anchor;
  } cases[] = {{R"({"x": 100, "y": 200.5})", Point{100, 200.5}},
               {R"({"x": 100})", std::nullopt},
               {R"({"x": "100", "y": 2})", std::nullopt},
               {R"({"x": 1, "y": 2, "z": "s"})", std::nullopt},
               {"[1, 2]", std::nullopt},
               {"not json", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_TRUE(atomicWrite(dir / "bar-position.json", c.text).ok());
    EXPECT_EQ(BarGeometry::readAnchor(dir.path()), c.anchor) << c.text;
    // A file that gives no anchor is kept before the next anchor is written over it.
    auto kept = test::keptCopies(dir.path(), "bar-position.json");
    ASSERT_EQ(kept.size(), c.anchor ? 0u : 1u) << c.text;
    if (kept.empty()) continue;
    EXPECT_EQ(readFile(kept[0]), c.text);
    // Removed so that the next case starts with no kept copies and its count of 0 or 1 speaks for
    // itself.
    std::filesystem::remove(kept[0]);
  }
  BarGeometry::writeAnchor(dir.path(), {12.5, 34});
  EXPECT_EQ(BarGeometry::readAnchor(dir.path()), (Point{12.5, 34}));
}

TEST(AppDelegate, DragMovesTheAnchorAndSavesIt) {
  ScriptedBackend rig;
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();
  Rect before = d.barPanel()->frame();
  // The drag takes its positions from the screens' pointer, not from the mouse events, which are
  // empty here. The pointer goes from (500, 100) to (400, 5000), so the bar must move by -100 and
  // +4900.
  rig.platform->screens.setPointer({500, 100});
  AppDelegateTestAccess::dragHandle(d)->mouseDown({});
  EXPECT_EQ(rig.platform->windows.cursorStack(), std::vector<Cursor>{Cursor::closedHand});
  rig.platform->screens.setPointer({400, 5000});  // far off the top: clamped back when the drag ends
  AppDelegateTestAccess::dragHandle(d)->mouseDragged({});
  // During the drag the bar follows the pointer even off the screen; it is clamped on mouseUp.
  EXPECT_EQ(d.barPanel()->frame().origin, (Point{before.minX() - 100, before.minY() + 4900}));
  AppDelegateTestAccess::dragHandle(d)->mouseUp({});
  EXPECT_TRUE(rig.platform->windows.cursorStack().empty());
  auto screen = rig.platform->screens.screens()[0].visibleFrame;
  // The collapsed bar is 86 high and keeps 8 clear of the top, so the highest anchor is 86 + 8 =
  // 94 below the screen's upper edge. The move of 100 to the left needs no clamping and is kept
  // whole.
  EXPECT_EQ(AppDelegateTestAccess::barAnchor(d), (Point{before.midX() - 100, screen.maxY() - 94}));
  // Ending the drag already writes the file, so the new position does not depend on a later
  // orderly quit.
  EXPECT_EQ(BarGeometry::readAnchor(rig.dir / "data"), AppDelegateTestAccess::barAnchor(d));
  EXPECT_EQ(d.barPanel()->frame().maxY(), screen.maxY() - 8);
}

TEST(AppDelegate, ScreenChangesPlaceTheBarAgain) {
  ScriptedBackend rig;
  AppDelegate& d = *rig.delegate;
  d.applicationDidFinishLaunching();
  EXPECT_EQ(rig.platform->systemEvents.observerCount(SystemEvent::screenParametersChanged), 1u);
  // The only display is replaced by a narrower one: the bar moves onto it, centred.
  ScreenInfo narrow = HeadlessScreens::plainDisplay(7, Rect(0, 0, 400, 600));
  rig.platform->screens.setScreens({narrow});
  // Changing the screens alone is not what moves the bar; the delegate acts on this event, and one
  // observer is registered for it.
  rig.platform->systemEvents.post(SystemEvent::screenParametersChanged);
  Rect v = narrow.visibleFrame;
  // The bar is 540 wide where there is room. Here it gets 400 - 20 = 380, starts 10 from the left
  // edge and so is centred.
  EXPECT_EQ(d.barPanel()->frame(), Rect(v.minX() + 10, v.minY() + 8, 380, 86));
}

// ---- Local requests ----

TEST(LocalRequest, RefusalsAreImmediateAndSendNothing) {
  ScriptedBackend rig;
  // The delegate is not launched, so it sends no requests of its own and the server's log must
  // still be empty at the end.
  AppDelegate& d = *rig.delegate;
  // The refused paths are real endpoints outside the permitted group, ones with dots that could
  // climb out of it, one without the leading slash and one containing a space.
  for (const char* path :
       {"/api/state", "/api/tovik/status", "/api/agent/../state", "/api/remote..", "api/agent", "/api/agent x"}) {
    std::optional<LocalServiceError> error;
    bool called = false;
    auto task = d.localService().localRequest(path, std::nullopt, [&](LocalReply r) {
      called = true;
      if (!r) error = r.error();
    });
    // The callback has already run when localRequest returns, and the returned task is empty. A
    // caller must therefore be ready for its callback before it has stored the task.
    EXPECT_TRUE(called) << path;
    EXPECT_FALSE(task) << path;
    ASSERT_TRUE(error) << path;
    EXPECT_EQ(error->sentence, "Invalid local service.") << path;
    // A refusal carries no code, which sets it apart from a request that was sent and failed as
    // "unreachable".
    EXPECT_FALSE(error->code) << path;
  }
  bool refused = false;
  EXPECT_FALSE(d.localService().localRequest("/api/referral", Json{{"code", "\xff"}}, 15, [&](LocalReply r) {
    refused = !r && r.error().sentence == "Invalid local service.";
  }));
  EXPECT_TRUE(refused);  // a body that cannot be written is never sent as an empty POST
  std::optional<std::string> agentError;
  // agentRequest accepts fewer paths than localRequest: /api/integrations is allowed there, as the
  // next test shows, but is refused here with a sentence of its own.
  EXPECT_FALSE(d.localService().agentRequest("/api/integrations", std::nullopt, [&](LocalReply r) {
    if (!r) agentError = r.error().sentence;
  }));
  EXPECT_EQ(agentError, "Invalid local agent service.");
  EXPECT_TRUE(rig.server.requests().empty());
}

TEST(LocalRequest, HeadersMethodsAndOutcomes) {
  ScriptedBackend rig;
  AppDelegate& d = *rig.delegate;
  auto reply = [](int status, std::string body) {
    test::HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  rig.server.setReply("/api/remote/state", reply(200, R"({"ok": true})"));
  rig.server.setReply("/api/referral", reply(200, "[1]"));
  rig.server.setReply("/api/agents", reply(201, R"({"ok": true})"));
  rig.server.setReply("/api/integrations", reply(409, R"({"error": "Taken.", "error_code": "conflict"})"));
  rig.server.setReply("/api/agent-runtime", reply(500, "<html>oops</html>"));
  // Keeps the success flag apart from the payload, because a request can succeed without returning
  // an object.
  struct Outcome {
    bool ok = false;
    std::optional<Json> reply;
    std::optional<std::string> error, code;
  };
  std::map<std::string, Outcome> out;
  auto track = [&](const std::string& path, std::optional<Json> body = std::nullopt) {
    // The path is captured by value because the callback runs after track has returned; out
    // belongs to the test and outlives the wait.
    ASSERT_TRUE(d.localService().localRequest(path, body, [&, path](LocalReply r) {
      if (r)
        out[path] = {true, *r, std::nullopt, std::nullopt};
      else
        out[path] = {false, std::nullopt, r.error().sentence, r.error().code};
    }));
  };
  track("/api/remote/state");
  track("/api/referral", Json{{"code", "x\"y"}});
  track("/api/agents");
  // Stored under the full path with its query, although the server finds the reply by
  // /api/integrations alone.
  track("/api/integrations?view=registry");
  track("/api/agent-runtime");
  ASSERT_TRUE(rig.pumpUntil([&] { return out.size() == 5; }));

  EXPECT_TRUE(out["/api/remote/state"].ok);
  EXPECT_EQ(out["/api/remote/state"].reply, (Json{{"ok", true}}));
  EXPECT_TRUE(out["/api/referral"].ok);  // 200 without an object: success with no payload
  EXPECT_FALSE(out["/api/referral"].reply);
  EXPECT_FALSE(out["/api/agents"].ok);
  EXPECT_EQ(out["/api/agents"].error, "The local agent service did not return a result.");  // only 200 succeeds
  EXPECT_FALSE(out["/api/agents"].reply);
  // An error reply that is JSON passes on its own sentence and code. The 500 with an HTML body has
  // neither, so it falls back to the general sentence and no code.
  EXPECT_EQ(out["/api/integrations?view=registry"].error, "Taken.");
  EXPECT_EQ(out["/api/integrations?view=registry"].code, "conflict");
  EXPECT_EQ(out["/api/agent-runtime"].error, "The local agent service did not return a result.");
  EXPECT_FALSE(out["/api/agent-runtime"].code);

  for (const auto& r : rig.server.requests()) {
    // Leaves out page loads and readiness polls, which are not local requests made by this test.
    if (r.target.rfind("/api/", 0) != 0 || r.target == "/api/state") continue;
    EXPECT_EQ(r.header("X-QV-Token"), AppDelegateTestAccess::token(d)) << r.target;
    bool remote = r.target.rfind("/api/remote", 0) == 0;
    // The remote token goes only to paths that begin with /api/remote; for the others nullopt
    // means the header must be missing altogether, not empty.
    EXPECT_EQ(r.header("X-QV-Remote-Token"),
              remote ? std::optional(AppDelegateTestAccess::remoteToken(d)) : std::nullopt)
        << r.target;
    // The referral request is the one given a body, and that alone makes it a POST with a
    // Content-Type; those without a body go out as GET.
    bool post = r.target == "/api/referral";
    EXPECT_EQ(r.method, post ? "POST" : "GET") << r.target;
    EXPECT_EQ(r.header("Content-Type").has_value(), post) << r.target;
    if (post) {
      EXPECT_EQ(Json::parse(r.body), (Json{{"code", "x\"y"}}));
    }
  }
}

TEST(LocalRequest, TimeOutAndBackendDownAreUnreachable) {
  ScriptedBackend rig;
  AppDelegate& d = *rig.delegate;
  // The server takes the request and never answers, so only the 0.3 second limit can end it.
  rig.server.setReply("/api/agents", test::HttpReply::silence());
  std::optional<std::string> error, code;
  bool done = false;
  auto started = std::chrono::steady_clock::now();
  d.localService().localRequest("/api/agents", std::nullopt, 0.3, [&](LocalReply r) {
    // Set before the assertion, because a failed ASSERT leaves just this callback and the wait
    // below would otherwise run to its limit.
    done = true;
    ASSERT_FALSE(r);
    error = r.error().sentence;
    code = r.error().code;
  });
  ASSERT_TRUE(rig.pumpUntil([&] { return done; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(code, "unreachable");
  EXPECT_TRUE(error && !error->empty());

  Rig down;
  // Nothing listens on this port, and the rig's launcher only records processes, so the connection
  // itself fails. The caller sees the same "unreachable" code as for the timeout.
  uint16_t port = test::freeLoopbackPort();
  down.make(port);
  done = false;
  down.delegate->localService().localRequest("/api/referral", std::nullopt, 15, [&](LocalReply r) {
    done = true;
    ASSERT_FALSE(r);
    error = r.error().sentence;
    code = r.error().code;
  });
  ASSERT_TRUE(down.pumpUntil([&] { return done; }));
  EXPECT_TRUE(error && !error->empty());
  EXPECT_EQ(code, "unreachable");
}

}  // namespace
}  // namespace qv
