/*
 * Drives the companion controller through a headless platform and checks what it reports, shows
 * and sends to its web page. Rig holds a manual clock and executor, so polling, retries and
 * animations happen when a test moves time on. Input enters through the fake keyboard, pointer,
 * key events and page messages; results come back through the callbacks, which append to one
 * shared log, and through the scripts evaluated in the web view. Tests that read page payloads
 * must show the companion first, then report the page ready.
 */
#include "native/companion/tovik_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native/companion/shortcut_storage.h"
#include "native/notch/notch_surface.h"
#include "native/platform/headless/headless_platform.h"
#include "tests/support/companion_test_access.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

// The page addresses in the tests spell this port out, so the two must change together.
constexpr int kPort = 4174;
// Control and option form the default talk hold; the fake keyboard takes them as raw flags.
const uint64_t kTalkFlags = (ShortcutModifiers::control | ShortcutModifiers::option).rawValue();

// The page payload inside one evaluated script.
Json payloadOf(const std::string& script) {
  // The script wraps a one-element array in a call and picks its element with [0]. That element is
  // a string which itself holds JSON, so two parses are needed: one for the array, one for the
  // string inside.
  const std::string head = "window.nativeTovik?.((", tail = ")[0])";
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // check.
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  auto array = parseJson(script.substr(head.size(), script.size() - head.size() - tail.size()));
  // An unexpected shape yields a null Json, so the caller's comparison fails instead of the helper
  // indexing into something that is not there.
  if (!array || !array->is_array() || array->size() != 1 || !(*array)[0].is_string()) return nullptr;
  return parseJson((*array)[0].get<std::string>()).value_or(nullptr);
}

// Declaration order matters: the executor is built on the clock, and the controller comes last so
// that it is destroyed before the platform, log and other members its callbacks and services use.
struct Rig {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessPlatform platform{HeadlessPlatform::Options{}};
  // Outcome of the page loads; set it before show() to make the first load fail.
  bool pageLoads = true;
  std::vector<std::pair<double, std::string>> loads;  // uptime, URL
  std::vector<std::string> log;
  std::vector<Json> actions;
  std::shared_ptr<TovikController> tovik;

  Rig() {
    platform.keyboard.useClock(clock);
    // The loader notes the time and address, then completes at once with the chosen outcome. It
    // never posts a message, so a test has to play the page's part through ready().
    platform.webViews.configure(main, [this](const std::string& url, PageLoadDone done) {
      loads.emplace_back(clock.uptime(), url);
      done(pageLoads ? Result<void, std::string>() : Failure{std::string("refused")});
    });
    // The second display starts at x = 1512, so the pointer at x = 2000 lies on it and the
    // companion is expected there.
    platform.screens.setScreens({HeadlessScreens::notchedDisplay(1), HeadlessScreens::notchedDisplay(2, 1512)});
    platform.screens.setPointer({2000, 500});
    platform.workspace.setFrontmost(RunningApplication{4242, "com.example.notes", "Notes"});
    // The platform keeps ownership of the defaults. The empty deleter lets both storages share the
    // object without freeing it, which requires the platform to outlive them.
    std::shared_ptr<UserDefaults> defaults(platform.defaults.get(), [](UserDefaults*) {});
    Platform p = platform.platform();
    tovik = std::make_shared<TovikController>(
        kPort,
        TovikController::Services{*p.windows, p.webViews, main, clock, p.screens, p.systemEvents, p.keyboard,
                                  p.keyEvents, p.workspace, p.application, p.windowList, p.accessibility},
        std::make_shared<UserDefaultsColorStorage>(defaults), std::make_shared<UserDefaultsShortcutStorage>(defaults));
    // Actions go into two places: whole messages for checks on content, and bare names in the log
    // for checks on their order relative to activation and visibility reports.
    tovik->onAction = [this](const Json& m) {
      actions.push_back(m);
      log.push_back(m.value("action", "?"));
    };
    tovik->onActivation = [this](TovikActivationSource s) {
      log.push_back(s == TovikActivationSource::hotkey ? "activation:hotkey" : "activation:manual");
    };
    tovik->onVisibilityChange = [this](bool v) { log.push_back(v ? "visible" : "hidden"); };
    tovik->onShortcut = [this](const ShortcutEvent&) { log.push_back("shortcut"); };
  }
  // Shutdown runs in the destructor body, while the members captured by the callbacks still exist.
  ~Rig() { tovik->shutdown(); }

  // Takes the newest web view, so one must exist already; the tests call show() first.
  HeadlessWebView& web() { return *platform.webViews.webViews().back(); }
  // Defaults to one controller tick, which gives one pointer sample during a hold.
  void step(double seconds = TovikController::tickInterval) { clock.advance(seconds); }
  void post(Json body, FrameInfo frame) { web().postMessage("quorvel", std::move(body), frame); }
  // Builds a main-frame sender whose origin is derived from the same address, so a changed scheme,
  // host or port shows up in both.
  FrameInfo page(std::string url = "http://127.0.0.1:4174/tovik.html") { return FrameInfo{true, originOf(url), url}; }
  // Plays the page announcing itself, then drains the executor so that the replayed payloads are
  // in place when sent() is called.
  void ready() {
    post(Json{{"action", "tovikReady"}}, page());
    main.runUntilIdle();
  }
  // Decodes the scripts and clears them, so a call returns what was sent since the previous one.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (const auto& s : web().evaluatedScripts()) out.push_back(payloadOf(s));
    web().clearEvaluatedScripts();
    return out;
  }
};

TEST(TovikController, TalkHoldFromHiddenShowsRecordsTheStrokeAndReportsInOrder) {
  Rig rig;
  rig.tovik->startMonitoring();
  rig.step(0.5);
  // Half a second of polling with no keys down must report nothing, so the entries below come from
  // the hold.
  ASSERT_TRUE(rig.log.empty());

  rig.platform.keyboard.setModifierFlags(kTalkFlags);
  rig.step(0.2);
  // The order is the contract: activation, visibility and readiness come before the hold starts.
  // No page has posted here, so this tovikReady comes from the controller's own showing.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"activation:hotkey", "visible", "tovikReady", "tovikHoldStart"}));
  EXPECT_TRUE(rig.tovik->visible());
  EXPECT_TRUE(rig.tovik->isHolding());
  EXPECT_EQ(rig.tovik->targetPID(), 4242);
  EXPECT_EQ(rig.tovik->displayID(), DisplayID{2});  // the pointer's display
  ASSERT_NE(TovikControllerTestAccess::companionPanel(*rig.tovik), nullptr);
  EXPECT_TRUE(TovikControllerTestAccess::companionPanel(*rig.tovik)->isVisible());

  // Circle while holding: one sample per tick; a pointer at rest adds nothing.
  std::vector<Point> path = {{2000, 500}, {2040, 500}, {2040, 460}, {2000, 460}, {2000, 460}, {2001, 461}};
  // The fifth point repeats the fourth, and the last is only about 1.4 away from it; neither is
  // recorded.
  for (Point p : path) {
    rig.platform.screens.setPointer(p);
    rig.step();
  }
  EXPECT_EQ(TovikControllerTestAccess::stroke(*rig.tovik).points,
            (std::vector<Point>{{2000, 500}, {2040, 500}, {2040, 460}, {2000, 460}}));
  // Three sides of 40 make 120; the skipped last move is not added.
  EXPECT_DOUBLE_EQ(TovikControllerTestAccess::stroke(*rig.tovik).travelled, 120);
  // There is one overlay panel per display, and index 1 is the second display, where the stroke is
  // drawn.
  ASSERT_EQ(TovikStrokeOverlayTestAccess::panels(TovikControllerTestAccess::strokeOverlay(*rig.tovik)).size(), 2u);
  EXPECT_TRUE(
      TovikStrokeOverlayTestAccess::panels(TovikControllerTestAccess::strokeOverlay(*rig.tovik))[1]->isVisible());
  // The pointer panel follows the mouse: right of and below the tip.
  EXPECT_EQ(TovikControllerTestAccess::companionPanel(*rig.tovik)->frame(), Rect(2019, 461 - 48 - 12, 80, 48));

  // Releasing the keys ends the hold but keeps the stroke. mark() returns it with y counted from
  // the top: 500 becomes 482 and 460 becomes 522, both pairs adding up to 982.
  rig.platform.keyboard.setModifierFlags(0);
  rig.step();
  EXPECT_EQ(rig.log.back(), "tovikHoldEnd");
  EXPECT_FALSE(rig.tovik->isHolding());
  // The stroke stays for the session to read, in top-left coordinates.
  EXPECT_EQ(rig.tovik->mark(), (std::vector<Point>{{2000, 482}, {2040, 482}, {2040, 522}, {2000, 522}}));

  // A resting status clears it once the keys are up.
  rig.tovik->forward(Json{{"type", "state"}, {"status", "idle"}});
  EXPECT_TRUE(rig.tovik->mark().empty());
  EXPECT_FALSE(
      TovikStrokeOverlayTestAccess::panels(TovikControllerTestAccess::strokeOverlay(*rig.tovik))[1]->isVisible());

  // A hold while visible and expanded does not activate again; with this application in front
  // the target stays.
  rig.log.clear();
  // The controller's own process id marks this application as frontmost. Taking it as the target
  // would lose the application the user came from, so 4242 must survive the second hold.
  rig.platform.workspace.setFrontmost(RunningApplication{rig.platform.application.processId(), "quorvel", "Quorvel"});
  rig.platform.keyboard.setModifierFlags(kTalkFlags);
  rig.step(0.2);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"tovikHoldStart"}));
  EXPECT_EQ(rig.tovik->targetPID(), 4242);
}

TEST(TovikController, ReadyPageGetsTheReplayThenLivePayloadsInOrder) {
  Rig rig;
  rig.tovik->startMonitoring();
  rig.tovik->show();
  rig.main.runUntilIdle();
  EXPECT_TRUE(rig.sent().empty());  // nothing reaches the page before it is ready
  // Sent before the page is ready: the state is kept for the replay, while the context payload
  // does not appear in it.
  rig.tovik->forward(Json{{"type", "state"}, {"status", "listening"}, {"detail", ""}});
  rig.tovik->forward(Json{{"type", "context"}, {"shared", true}});
  // The native cursor view follows the status at once, without waiting for the page.
  EXPECT_EQ(TovikControllerTestAccess::cursorView(*rig.tovik)->status(), "listening");

  rig.log.clear();
  rig.ready();
  auto sent = rig.sent();
  // The replay is geometry, state and modifiers, in that order. Its state merges the forwarded
  // status and detail with the colour and shortcut that the controller holds itself.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].value("type", ""), "geometry");
  EXPECT_EQ(sent[0].value("shape", ""), "flush");
  EXPECT_EQ(sent[0].value("collapsed", true), false);
  EXPECT_EQ(sent[1], (Json{{"type", "state"},
                           {"colorID", "purple"},
                           {"shortcut", "control-option"},
                           {"talkKeys", ShortcutConfiguration::defaults()[ShortcutSlot::talk].payload()},
                           {"status", "listening"},
                           {"detail", ""}}));
  EXPECT_EQ(sent[2].value("type", ""), "modifiers");
  EXPECT_EQ(rig.log, (std::vector<std::string>{"tovikReady"}));

  // Live: the talk hold tells the page about the modifiers, then the session's payloads follow.
  rig.platform.keyboard.setModifierFlags(kTalkFlags);
  rig.step(0.2);
  rig.tovik->forward(Json{{"type", "state"}, {"status", "thinking"}});
  rig.tovik->forward(Json{{"type", "transcript"}, {"role", "assistant"}, {"text", "Hello there"}});
  sent = rig.sent();
  // A lower bound, because the hold may send more in between; the checks pin the first payload and
  // the last two.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Json{{"type", "modifiers"},
                           {"control", true},
                           {"option", true},
                           {"command", false},
                           {"shift", false},
                           {"fn", false}}));
  // A live state goes out as it was forwarded, without the colour and shortcut fields that the
  // replay adds.
  EXPECT_EQ(sent[sent.size() - 2], (Json{{"type", "state"}, {"status", "thinking"}}));
  EXPECT_EQ(sent.back().value("text", ""), "Hello there");
  EXPECT_TRUE(TovikControllerTestAccess::bubble(*rig.tovik).isVisible());

  // Hiding tells the page that every modifier is up, and hides the bubble.
  rig.tovik->hide(false);
  sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The fake keyboard still has control and option down, so this release comes from hiding and not
  // from the keys.
  EXPECT_EQ(sent[0].value("control", true), false);
  EXPECT_FALSE(TovikControllerTestAccess::bubble(*rig.tovik).isVisible());
}

TEST(TovikController, PageMessagesComeOnlyFromTheCompanionPage) {
  Rig rig;
  rig.tovik->show();
  rig.main.runUntilIdle();
  // Showing has already reported tovikReady through onAction; without this clear the refused cases
  // could not be checked against an empty list.
  rig.actions.clear();

  const std::string good = "http://127.0.0.1:4174/tovik.html";
  struct Case {
    const char* why;
    FrameInfo frame;
    Json body;
  };
  std::vector<Case> refused = {
      {"sub-frame", FrameInfo{false, originOf(good), good}, Json{{"action", "tovikStop"}}},
      {"decision from a sub-frame", FrameInfo{false, originOf(good), good},
       Json{{"action", "tovikScreenDecision"}, {"id", "P"}, {"decision", "allow"}}},
      {"decision from the bar page", rig.page("http://127.0.0.1:4174/"),
       Json{{"action", "tovikScreenDecision"}, {"id", "P"}, {"decision", "allow"}}},
      {"host name", rig.page("http://localhost:4174/tovik.html"), Json{{"action", "tovikStop"}}},
      {"other port", rig.page("http://127.0.0.1:4175/tovik.html"), Json{{"action", "tovikStop"}}},
      {"other path", rig.page("http://127.0.0.1:4174/index.html"), Json{{"action", "tovikStop"}}},
      {"https", rig.page("https://127.0.0.1:4174/tovik.html"), Json{{"action", "tovikStop"}}},
      {"no address", FrameInfo{true, originOf(good), std::nullopt}, Json{{"action", "tovikStop"}}},
      {"unknown action", rig.page(), Json{{"action", "tovikShell"}}},
      {"action not text", rig.page(), Json{{"action", 3}}},
      {"no action", rig.page(), Json{{"text", "hi"}}},
      {"not an object", rig.page(), Json::array({"tovikStop"})},
  };
  // Posts the cases in turn; most differ from an accepted message in one respect, and the trace
  // names it when a check inside the loop fails.
  for (auto& c : refused) {
    SCOPED_TRACE(c.why);
    rig.post(c.body, c.frame);
  }
  EXPECT_TRUE(rig.actions.empty());

  // Every listed action is accepted; the page's own layout and colour actions stay here.
  for (const std::string& action : TovikController::pageActions())
    rig.post(Json{{"action", action}, {"text", "x"}}, rig.page(good + "?v=2"));
  // Of the 17 listed actions, collapse, expand and set colour are handled inside the controller,
  // which leaves 14 for onAction. The query string on the sender's address does not get them
  // refused.
  EXPECT_EQ(TovikController::pageActions().size(), 17u);
  ASSERT_EQ(rig.actions.size(), 14u);
  for (const Json& m : rig.actions) {
    EXPECT_NE(m["action"], "tovikCollapse");
    EXPECT_NE(m["action"], "tovikExpand");
    EXPECT_NE(m["action"], "tovikSetColor");
    EXPECT_EQ(m["text"], "x");  // passed on whole
  }

  rig.post(Json{{"action", "tovikSetColor"}, {"colorID", "mint"}}, rig.page());
  EXPECT_EQ(rig.tovik->colorID(), "mint");
  EXPECT_EQ(TovikControllerTestAccess::cursorView(*rig.tovik)->colorID(), "mint");
  rig.post(Json{{"action", "tovikCollapse"}}, rig.page());
  EXPECT_TRUE(rig.tovik->collapsed());
  // A collapse requested by the page also suppresses the hover gate.
  EXPECT_TRUE(TovikControllerTestAccess::hoverGate(*rig.tovik).suppressed);
  rig.post(Json{{"action", "tovikExpand"}}, rig.page());
  EXPECT_FALSE(rig.tovik->collapsed());
}

TEST(TovikController, NavigationStaysOnTheCompanionPage) {
  Rig rig;
  rig.tovik->show();
  // Only isMainFrame differs between the two; a missing target frame stands for a new window.
  FrameInfo main{true, {}, std::nullopt}, sub{false, {}, std::nullopt};
  struct Case {
    std::string url;
    std::optional<FrameInfo> target;
    NavigationPolicy expected;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:4174/tovik.html", main, NavigationPolicy::allow},
      {"http://127.0.0.1:4174/tovik.html?theme=dark", main, NavigationPolicy::allow},
      {"http://127.0.0.1:4174/tovik.html", sub, NavigationPolicy::cancel},
      {"http://127.0.0.1:4174/tovik.html", std::nullopt, NavigationPolicy::cancel},  // new window
      {"http://127.0.0.1:4174/", main, NavigationPolicy::cancel},
      {"https://127.0.0.1:4174/tovik.html", main, NavigationPolicy::cancel},
      {"http://127.0.0.1:4175/tovik.html", main, NavigationPolicy::cancel},
      {"http://127.0.0.1/tovik.html", main, NavigationPolicy::cancel},
      {"http://localhost:4174/tovik.html", main, NavigationPolicy::cancel},
      {"http://example.com/tovik.html", main, NavigationPolicy::cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    NavigationAction action;
    action.url = c.url;
    action.targetFrame = c.target;
    EXPECT_EQ(rig.web().navigate(action), c.expected);
  }
}

TEST(TovikController, FailedLoadIsRetriedAfterOneTwoAndThreeSecondsWhileVisible) {
  Rig rig;
  // Must precede show(), because the first load takes place at time 0 of the showing.
  rig.pageLoads = false;
  double start = rig.clock.uptime();
  rig.tovik->show();
  rig.step(10);
  // The first load plus three retries. Waits of 1, 2 and 3 seconds put them at 0, 1, 3 and 6, and
  // the rest of the 10 seconds shows that no fifth follows.
  ASSERT_EQ(rig.loads.size(), 4u);
  EXPECT_EQ(rig.loads[0].second, "http://127.0.0.1:4174/tovik.html");
  std::vector<double> at;
  for (const auto& l : rig.loads) at.push_back(l.first - start);
  EXPECT_EQ(at, (std::vector<double>{0, 1, 3, 6}));

  // Hiding cancels a pending retry; a new showing starts the count again.
  rig.loads.clear();
  rig.tovik->hide(false);
  rig.tovik->show();
  rig.step(0.5);
  rig.tovik->hide(false);
  rig.step(10);
  // The new showing loads once at the start and its retry would be due after 1 second, but hiding
  // at 0.5 cancels it. That single load also shows that the used-up retries do not block a later
  // showing.
  EXPECT_EQ(rig.loads.size(), 1u);
}

TEST(TovikController, HideAnimatesThenOrdersOutUnlessShownAgain) {
  Rig rig;
  rig.tovik->show();
  rig.main.runUntilIdle();
  Panel* panel = rig.tovik->notchPanel();
  ASSERT_NE(panel, nullptr);
  rig.log.clear();
  // An animated hide reports "hidden" straight away, while the panel stays on screen until the
  // animation ends.
  rig.tovik->hide();
  EXPECT_TRUE(panel->isVisible());
  rig.step(0.2);
  rig.tovik->show();
  // Runs well past the moment the first hide would have ordered the panel out, so a leftover of
  // that hide would make the next check fail.
  rig.step(1);
  EXPECT_TRUE(panel->isVisible());
  // Shown again while visible: activation and ready again, no visibility report.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"hidden", "activation:manual", "visible", "tovikReady"}));
  rig.log.clear();
  rig.tovik->show();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"activation:manual", "tovikReady"}));

  rig.tovik->hide();
  // The panel is still up at 0.31 seconds and gone at 0.33, which brackets the end of the
  // animation.
  rig.step(0.31);
  EXPECT_TRUE(panel->isVisible());
  rig.step(0.02);
  EXPECT_FALSE(panel->isVisible());
}

TEST(TovikController, EscapeClosesAndShortcutsPauseEndAndSave) {
  Rig rig;
  rig.tovik->startMonitoring();
  rig.platform.keyboard.setModifierFlags(kTalkFlags);
  rig.step(0.2);
  ASSERT_EQ(rig.log.back(), "tovikHoldStart");

  // Pausing ends the hold with a normal end; pausing again does nothing.
  rig.tovik->pauseShortcuts(true);
  // No time passes between the pause and this check: the end is reported from within
  // pauseShortcuts.
  EXPECT_EQ(rig.log.back(), "tovikHoldEnd");
  size_t before = rig.log.size();
  rig.tovik->pauseShortcuts(true);
  rig.step(1);
  EXPECT_EQ(rig.log.size(), before);
  // Resuming with the keys still down does not start a hold until they are released.
  rig.tovik->pauseShortcuts(false);
  rig.step(1);
  EXPECT_EQ(rig.log.size(), before);
  rig.platform.keyboard.setModifierFlags(0);
  // The keys must be seen up by a poll before they can start a hold again, so time has to pass
  // between release and press.
  rig.step(0.1);
  rig.platform.keyboard.setModifierFlags(kTalkFlags);
  rig.step(0.2);
  EXPECT_EQ(rig.log.back(), "tovikHoldStart");

  // Cancelling a hold: no end, and no new hold until the keys are released.
  rig.tovik->cancelHold();
  rig.platform.keyboard.setModifierFlags(0);
  rig.step(0.1);
  // The last entry is still the start, which proves that neither the cancel nor the later release
  // reported an end.
  EXPECT_EQ(rig.log.back(), "tovikHoldStart");

  // Escape inside the application while visible: close, then hide.
  rig.log.clear();
  // Key code 53 is Escape. A true result means the key was consumed and goes no further.
  EXPECT_TRUE(rig.platform.keyEvents.keyDown(KeyDownEvent{53, 0, false}));
  EXPECT_EQ(rig.log, (std::vector<std::string>{"tovikClose", "hidden"}));
  EXPECT_FALSE(rig.platform.keyEvents.keyDown(KeyDownEvent{53, 0, false}));  // hidden: passes on

  // Escape in another application closes the companion while it is shown, with trust only.
  rig.tovik->show();
  // The global monitor exists while the companion is shown; the checks below find none after
  // hiding, and none when accessibility trust is missing.
  EXPECT_EQ(rig.platform.keyEvents.globalMonitorCount(), 1u);
  rig.log.clear();
  // Another key must pass without effect, so the log below holds just what Escape caused.
  rig.platform.keyEvents.globalKeyDown(KeyDownEvent{12, 0, false});
  rig.platform.keyEvents.globalKeyDown(KeyDownEvent{53, 0, false});
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"tovikClose", "hidden"}));
  EXPECT_EQ(rig.platform.keyEvents.globalMonitorCount(), 0u);
  rig.platform.accessibility.setTrusted(false);
  rig.tovik->show();
  EXPECT_EQ(rig.platform.keyEvents.globalMonitorCount(), 0u);
  rig.tovik->hide(false);

  // A refused trigger changes nothing; a stored one reaches the page's state.
  rig.tovik->show();
  rig.main.runUntilIdle();
  rig.ready();
  // Throws away the replay, so the next checks see only what saving a shortcut sends.
  rig.sent();
  ShortcutTrigger lonely = ShortcutTrigger::hold(ShortcutModifiers::control);
  // saveShortcut returns an error when it refuses and an empty optional on success. Control alone
  // is refused for talk, control with command is accepted.
  EXPECT_TRUE(rig.tovik->saveShortcut(lonely, ShortcutSlot::talk).has_value());
  EXPECT_TRUE(rig.sent().empty());
  ShortcutTrigger command = ShortcutTrigger::hold(ShortcutModifiers::control | ShortcutModifiers::command);
  EXPECT_FALSE(rig.tovik->saveShortcut(command, ShortcutSlot::talk).has_value());
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("shortcut", ""), "control-command");
  EXPECT_EQ(rig.tovik->shortcuts()[ShortcutSlot::talk], command);

  // Colours outside the palette store and send nothing.
  rig.tovik->setColor("MINT");
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.tovik->colorID(), "purple");
}

TEST(TovikGeometry, PointerPanelFlipsAndShrinksToStayInside) {
  Rect visible(0, 0, 1512, 950);
  Size size = TovikController::companionSize;
  struct Case {
    Point cursor;
    Rect visible;
    Rect expected;
  };
  // Normally x is the cursor plus 18 and the panel's top is 12 below it: 500 - 12 - 48 = 440. At
  // the right edge 1502 + 18 + 80 = 1600 exceeds 1512, so it goes left. At the bottom 20 - 12 - 48
  // is negative, so it goes 16 above the cursor, at 36. The tiny area keeps a margin of 6: 90 - 12
  // = 78 by 50 - 12 = 38.
  std::vector<Case> cases = {
      {{500, 500}, visible, Rect(518, 440, 80, 48)},
      {{1502, 500}, visible, Rect(1502 - 80 - 18, 440, 80, 48)},  // right edge: to the left
      {{500, 20}, visible, Rect(518, 36, 80, 48)},                // bottom: above
      {{10, 20}, Rect(0, 0, 90, 50), Rect(6, 6, 78, 38)},         // a tiny area: shrunk
  };
  for (const auto& c : cases) EXPECT_EQ(TovikGeometry::companion(c.cursor, c.visible, size), c.expected);
}

TEST(TovikController, DwellOnTheCollapsedNotchOpensPassivelyAndLeavingClosesIt) {
  Rig rig;
  rig.platform.screens.setPointer({700, 500});
  rig.tovik->show();
  rig.main.runUntilIdle();
  rig.tovik->collapse();
  ASSERT_TRUE(rig.tovik->collapsed());
  NotchSurface& surface = *TovikControllerTestAccess::surface(*rig.tovik);
  EXPECT_FALSE(surface.isKey());

  // Taken from the live silhouette, so the test follows the collapsed shape instead of fixed
  // coordinates.
  Rect hover = surface.silhouette()->hoverRect();
  Point over{hover.midX(), hover.midY()}, away{700, 300};
  // hoverTick gets its time as an argument, so the dwell is measured between these values and not
  // by the rig's clock.
  double t = 100;
  EXPECT_EQ(rig.tovik->hoverTick(over, t), 0);
  // The result is the progress of the dwell: half after 0.3 seconds means a full dwell of 0.6, so
  // the tick at 0.61 opens the notch.
  EXPECT_NEAR(rig.tovik->hoverTick(over, t + 0.3), 0.5, 1e-9);
  rig.tovik->hoverTick(over, t + 0.61);
  EXPECT_FALSE(rig.tovik->collapsed());
  EXPECT_FALSE(surface.isKey());  // passive: no key focus

  // The first tick outside starts the leave delay; 0.26 seconds later it has run out and the notch
  // collapses.
  rig.tovik->hoverTick(away, t + 0.7);
  rig.tovik->hoverTick(away, t + 0.96);
  EXPECT_TRUE(rig.tovik->collapsed());

  // Once the user clicked into the opened panel, leaving does not close it.
  rig.tovik->hoverTick(over, t + 2);
  rig.tovik->hoverTick(over, t + 2.61);
  ASSERT_FALSE(rig.tovik->collapsed());
  // Stands in for the click: with key focus the surface stays open although the pointer is away
  // for a full second, far longer than the delay that closed it before.
  surface.makeKey();
  rig.tovik->hoverTick(away, t + 3);
  rig.tovik->hoverTick(away, t + 4);
  EXPECT_FALSE(rig.tovik->collapsed());

  // Onboarding keeps its tab whatever the state.
  rig.tovik->setOnboarding(true);
  // Collapsing during onboarding still leaves a silhouette 460 wide.
  rig.tovik->collapse();
  EXPECT_EQ(surface.silhouette()->width, 460);
}

}  // namespace
}  // namespace qv
