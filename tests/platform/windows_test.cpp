#include <gtest/gtest.h>

#include <thread>

#include "native/base/json.h"
#include "native/platform/headless/headless_status_bar.h"
#include "native/platform/headless/headless_web_view.h"
#include "native/platform/headless/headless_windows.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

TEST(Panel, ContentFollowsFrameAndAutoresizes) {
  HeadlessWindowSystem ws;
  auto panel = ws.makePanel({}, {});
  auto container = std::make_shared<View>();
  auto fill = std::make_shared<View>();
  fill->setAutoresizingMask(View::flexibleWidth | View::flexibleHeight);
  auto fixed = std::make_shared<View>(Rect(1, 2, 3, 4));
  container->addSubview(fill);
  container->addSubview(fixed);
  panel->setContentView(container);
  panel->setFrame(Rect(10, 20, 300, 86));
  EXPECT_EQ(container->frame(), Rect(0, 0, 300, 86));
  EXPECT_EQ(fill->frame(), Rect(0, 0, 300, 86));
  EXPECT_EQ(fixed->frame(), Rect(1, 2, 3, 4));
  EXPECT_EQ(fixed->window(), panel.get());
  EXPECT_EQ(ws.panels().size(), 1u);
}

// A click runs the action only when it begins and ends inside a button that takes presses.
TEST(Button, ClicksInsideAnEnabledShownButtonOnly) {
  HeadlessWindowSystem ws;
  auto panel = ws.makePanel(Rect(0, 0, 200, 100), {});
  auto content = std::make_shared<View>();
  auto row = std::make_shared<View>(Rect(10, 10, 180, 40));
  auto button = std::make_shared<Button>("OK", Rect(20, 5, 60, 24));  // (30, 15)-(90, 39) in the window
  button->setKeyEquivalent("\r");
  int pressed = 0;
  button->setAction([&] { ++pressed; });
  row->addSubview(button);
  content->addSubview(row);
  panel->setContentView(content);
  EXPECT_EQ(button->frameInWindow(), Rect(30, 15, 60, 24));

  const Point inside{50, 20}, outside{25, 20};
  struct Case {
    const char* name;
    bool enabled, hidden;
    Point down, up;
    int presses;
  };
  for (const Case& c :
       {Case{"click", true, false, inside, inside, 1}, Case{"dragged out", true, false, inside, outside, 0},
        Case{"began outside", true, false, outside, inside, 0}, Case{"disabled", false, false, inside, inside, 0},
        Case{"hidden", true, true, inside, inside, 0}}) {
    pressed = 0;
    button->setEnabled(c.enabled);
    row->setHidden(c.hidden);
    button->mouseDown({c.down});
    button->mouseUp({c.up});
    EXPECT_EQ(pressed, c.presses) << c.name;
    // Its key equivalent presses it whenever a click inside could.
    const bool takesPresses = c.enabled && !c.hidden;
    EXPECT_EQ(panel->performKeyEquivalent("\r"), takesPresses) << c.name;
    EXPECT_EQ(pressed, c.presses + (takesPresses ? 1 : 0)) << c.name;
  }
  EXPECT_FALSE(panel->performKeyEquivalent("\x1b"));
}

TEST(Panel, CloseButtonAsksFirstAndTellsBeforeClosing) {
  HeadlessWindowSystem ws;
  auto panel = ws.makePanel({}, {});
  panel->orderFront();
  bool allow = false;
  std::vector<bool> toldWhileVisible;
  panel->setShouldClose([&] { return allow; });
  panel->setWillClose([&] { toldWhileVisible.push_back(panel->isVisible()); });
  EXPECT_FALSE(panel->performClose());
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(toldWhileVisible.empty());
  allow = true;
  EXPECT_TRUE(panel->performClose());
  EXPECT_FALSE(panel->isVisible());
  EXPECT_TRUE(panel->isClosed());
  EXPECT_EQ(toldWhileVisible, std::vector<bool>{true});
}

class RecordingDelegate : public NavigationDelegate, public ScriptMessageHandler {
 public:
  void decidePolicy(WebView&, const NavigationAction& a, std::function<void(NavigationPolicy)> decide) override {
    asked.push_back(*a.url);
    decide(a.url->find("blocked") == std::string::npos ? NavigationPolicy::allow : NavigationPolicy::cancel);
  }
  void didFinishNavigation(WebView&) override { ++finished; }
  void didFailProvisionalNavigation(WebView&, const std::string& e) override { failures.push_back(e); }
  void didReceiveScriptMessage(const ScriptMessage& m) override { messages.push_back(m); }
  std::vector<std::string> asked, failures;
  int finished = 0;
  std::vector<ScriptMessage> messages;
};

TEST(HeadlessWebView, LoadsThroughPolicyAndLoaderAndDeliversMessages) {
  ManualClock clock;
  ManualExecutor main(clock);
  std::vector<std::string> fetched;
  auto loader = [&](const std::string& url, PageLoadDone done) {
    fetched.push_back(url);
    if (url.find("bad") != std::string::npos)
      done(Failure{std::string("refused")});
    else
      done({});
  };
  auto delegate = std::make_shared<RecordingDelegate>();
  WebViewConfiguration config;
  config.userContentController->addScriptMessageHandler(delegate, "quorvel");
  HeadlessWebView web(config, main, loader);
  web.setNavigationDelegate(delegate);

  web.load("http://127.0.0.1:4174/blocked");
  web.load("http://127.0.0.1:4174/?native=1");
  EXPECT_TRUE(web.isLoading());
  main.runUntilIdle();
  EXPECT_EQ(fetched, (std::vector<std::string>{"http://127.0.0.1:4174/?native=1"}));
  EXPECT_EQ(delegate->finished, 1);
  EXPECT_FALSE(web.isLoading());
  web.load("http://127.0.0.1:4174/bad");
  main.runUntilIdle();
  EXPECT_EQ(delegate->failures, (std::vector<std::string>{"refused"}));

  FrameInfo frame = web.mainFrame();
  EXPECT_EQ(frame.securityOrigin, (SecurityOrigin{"http", "127.0.0.1", 4174}));
  web.postMessage("quorvel", Json{{"action", "hide"}}, frame);
  web.postMessage("other", Json{{"action", "hide"}}, frame);
  ASSERT_EQ(delegate->messages.size(), 1u);
  EXPECT_EQ(delegate->messages[0].webView, &web);

  web.scriptResults({std::make_shared<const Json>(5)});
  std::optional<Json> value;
  web.evaluateJavaScript("window.x", [&](const ScriptResult& r) {
    if (r && *r) value = **r;
  });
  web.evaluateJavaScript("window.y()");
  main.runUntilIdle();
  EXPECT_EQ(value, Json(5));
  EXPECT_EQ(web.evaluatedScripts(), (std::vector<std::string>{"window.x", "window.y()"}));
}

// The loader may answer on its own thread after the view is gone: nothing reaches the view.
TEST(HeadlessWebView, LateLoadAnswerFromAnotherThreadIsDropped) {
  ManualClock clock;
  ManualExecutor main(clock);
  PageLoadDone pending;
  auto loader = [&](const std::string&, PageLoadDone done) { pending = std::move(done); };
  auto delegate = std::make_shared<RecordingDelegate>();
  auto web = std::make_unique<HeadlessWebView>(WebViewConfiguration{}, main, loader);
  web->setNavigationDelegate(delegate);
  web->load("http://127.0.0.1:4174/");
  web.reset();
  std::thread([&] { pending({}); }).join();
  main.runUntilIdle();
  EXPECT_EQ(delegate->finished, 0);
}

TEST(StatusBarAndHotKeys, MenuClicksAndHotKeyRefusal) {
  HeadlessStatusBar bar;
  auto item = std::static_pointer_cast<HeadlessStatusItem>(bar.makeStatusItem());
  int opened = 0;
  auto menu = std::make_shared<Menu>();
  MenuItem open;
  open.title = "Open";
  open.action = [&] { ++opened; };
  menu->items.push_back(open);
  menu->items.push_back(MenuItem::separatorItem());
  item->setMenu(menu);
  EXPECT_TRUE(item->click("Open"));
  EXPECT_FALSE(item->click("Missing"));
  EXPECT_EQ(opened, 1);

  HeadlessHotKeys keys;
  keys.refuse(49, 768, -9878);
  EXPECT_EQ(keys.registerHotKey(49, 768, 0, 1, [] {}).status, -9878);
  int presses = 0;
  auto r = keys.registerHotKey(11, 2304, 0, 1, [&] { ++presses; });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(keys.press(11, 2304));
  EXPECT_FALSE(keys.press(49, 768));
  EXPECT_EQ(keys.unregisterHotKey(r.id), 0);
  EXPECT_FALSE(keys.press(11, 2304));
  EXPECT_EQ(presses, 1);
}

TEST(Origin, SplitsSchemeHostAndPort) {
  // The page intake trusts what this answers, so an address it cannot read plainly has no origin.
  struct Case {
    const char* url;
    SecurityOrigin origin;
  } cases[] = {
      {"http://127.0.0.1:4174/workspace.html?native=1", {"http", "127.0.0.1", 4174}},
      {"https://example.com/x", {"https", "example.com", 0}},
      {"http://127.0.0.1:4174", {"http", "127.0.0.1", 4174}},
      {"http://127.0.0.1:4174?x=1#f", {"http", "127.0.0.1", 4174}},
      {"http://127.0.0.1:/x", {"http", "127.0.0.1", 0}},
      {"http://127.0.0.1:80/", {"http", "127.0.0.1", 80}},
      {"HTTP://LocalHost:4174/", {"HTTP", "LocalHost", 4174}},
      {"http://a@b/", {"http", "b", 0}},
      {"http://user:pw@127.0.0.1:4174/", {"http", "127.0.0.1", 4174}},
      {"http://[::1]:4174/", {"http", "[::1]", 4174}},
      {"qvscreen://frame/x?after=1", {"qvscreen", "frame", 0}},
      {"file:///tmp/x", {"file", "", 0}},
      {"about:blank", {}},
      {"http:/127.0.0.1/", {}},
      {"//127.0.0.1:4174/", {}},
      {"", {}},
      // Read by hand, these named a host the browser would not have visited.
      {"http://evil.example\\@127.0.0.1:4174/", {}},
      {"http://127.0.0.1:4174\\@evil.example/", {}},
      {"http://a@b@127.0.0.1:4174/", {}},
      {"http://127.0.0.1:4174abc/", {}},
      {"http://127.0.0.1:x/", {}},
      {"http://127.0.0.1:99999/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace qv
