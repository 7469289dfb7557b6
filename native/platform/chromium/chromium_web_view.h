#pragma once
// Web views on the application's headless Chromium: one page target per view.
//
// Pages post to `window.webkit.messageHandlers.<name>.postMessage(body)`, installed in every
// frame before the page's own scripts run; the frame and its security origin come from the
// browser's execution context of the caller, never from the page. Every document request,
// top-level or frame, waits for the navigation delegate's decision. Private URL schemes are
// served by their handlers through request interception of the reserved loopback name
// "<scheme>.localhost": "qvscreen://frame?after=3" is fetched as
// "http://qvscreen.localhost/frame?after=3", which never reaches the network; pages may use
// the private form with fetch(), and handlers and messages see only the private form.
//
// A browser that exits or stops answering (it is then ended), a page whose process crashes
// or goes, and a shown page that stays unresponsive while its browser answers are, for each
// view concerned, a content process that terminated: the navigation delegate hears it, then
// the view's pending calls fail, and the next load opens the page again on the browser the
// source then runs (a new one, started for it). A load in flight is tried again that way
// unless the delegate loads something itself. A page's dialogs are answered at once, as a
// web view with no one to show them to answers them: an alert dismissed, a confirm refused,
// a prompt given nothing, and a page that asks before it is left, left. Once the source
// gives up restarting, views run on the fallback factory's web views, which load pages
// without running them.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/result.h"
#include "native/platform/web_view.h"

namespace qv {

class ChromiumBrowser;
class ChromiumBrowserSource;
struct ChromiumOptions;

// The address a private-scheme URL is fetched at, and back; nothing when the URL is not one.
std::optional<std::string> schemeToLoopback(const std::string& url, const std::set<std::string>& schemes);
std::optional<std::string> loopbackToScheme(const std::string& url, const std::set<std::string>& schemes);
// What each scheme's "<scheme>://" start becomes at its loopback address, made by
// schemeToLoopback: the page shim maps a fetch by replacing that start, and requests are
// intercepted under it.
std::map<std::string, std::string> loopbackPrefixes(const std::set<std::string>& schemes);

class ChromiumWebView final : public WebView {
 public:
  // Use ChromiumWebViewFactory. Throws std::logic_error for an unusable scheme name.
  ChromiumWebView(WebViewConfiguration configuration, std::weak_ptr<ChromiumBrowserSource> browsers, Executor& main,
                  Rect frame, WebViewFactory* fallback = nullptr);
  ~ChromiumWebView() override;

  void load(const std::string& url) override;
  void loadHTMLString(const std::string& html, const std::string& baseURL) override;
  bool isLoading() const override { return fallback_ ? fallback_->isLoading() : loading_; }
  void stopLoading() override;
  std::optional<std::string> url() const override { return fallback_ ? fallback_->url() : url_; }
  void evaluateJavaScript(const std::string& script,
                          std::function<void(const ScriptResult&)> completion = nullptr) override;
  void callAsyncJavaScript(const std::string& body, const Json& arguments,
                           std::function<void(const ScriptResult&)> completion) override;

 private:
  void evaluate(const std::string& script, bool awaitPromise, std::function<void(const ScriptResult&)> completion);
  struct Context {
    std::string frameId;
    std::string origin;
  };
  struct Session {
    std::map<int64_t, Context> contexts;
  };
  class Task;
  class Forwarder;
  using Reply = std::function<void(const Result<Json, std::string>&)>;

  void open();
  void failOpen(const std::string& error);
  // The browser gave up: the page runs on a web view of the fallback factory from now on.
  void fallBack();
  void terminated();
  // Lets go of what the browser holds for the page: listeners, its target and its context.
  void releasePage(ChromiumBrowser& browser);
  // The source's options, or the defaults once it is gone.
  ChromiumOptions options() const;
  // Asks the shown page a trivial question now and then; no answer for long ends the page.
  void watchLiveness();
  void scheduleProbe();
  void probe();
  // Answers a page's alert, confirm, prompt or leave question as no one there would.
  void answerDialog(const std::string& sessionId, const Json& params);
  // Before a load: a view whose browser exited opens its page again.
  void reopenIfTerminated();
  void stopTasks();
  void whenReady(std::function<void()> step);
  // `done` runs once the session answered every set-up command.
  void setUpSession(const std::string& sessionId, bool child, std::function<void()> done);
  void onEvent(const std::string& sessionId, const std::string& method, const Json& params);
  void onRequestPaused(const std::string& sessionId, const Json& params);
  void onBinding(const std::string& sessionId, const Json& params);
  void onWindowOpened(const Json& targetInfo);
  void navigate(const std::string& url, int generation);
  void serveScheme(const std::string& sessionId, const std::string& requestId, const std::string& url);
  void send(const std::string& sessionId, const std::string& method, Json params, Reply reply = nullptr);
  // `origin` is the frame's execution context's; without it, the frame URL's.
  FrameInfo frameInfo(const std::string& sessionId, const std::string& frameId,
                      const std::optional<std::string>& origin) const;
  std::string privateForm(const std::string& url) const;
  void finishLoad(const std::string& error);

  std::weak_ptr<ChromiumBrowserSource> browsers_;
  std::weak_ptr<ChromiumBrowser> browser_;  // the one the page is open on
  Executor& main_;
  WebViewFactory* fallbackFactory_;
  std::shared_ptr<WebView> fallback_;  // once the browser gave up
  std::shared_ptr<Forwarder> forwarder_;
  std::set<std::string> schemes_;
  std::string contextId_;  // the browser context of a non-persistent view
  std::string targetId_;
  std::string sessionId_;  // the page's own session
  bool ready_ = false;
  bool terminated_ = false;
  int opens_ = 0;  // the current opening of the page
  std::vector<std::function<void()>> waiting_;
  std::map<std::string, Session> sessions_;          // the page's and its out-of-process frames'
  std::map<std::string, std::string> frameURLs_;     // by frame id, as the browser fetched them
  std::map<std::string, std::string> frameParents_;  // by frame id
  std::optional<std::string> url_;
  bool loading_ = false;
  int generation_ = 0;
  bool cancelledByPolicy_ = false;
  bool committed_ = false;                  // a main-frame document committed since the last load event
  std::optional<std::string> pendingHTML_;  // served as the next main-frame document
  std::function<void()> lastLoad_;          // asks for the latest load again
  std::vector<std::weak_ptr<Task>> tasks_;
  int64_t nextReply_ = 0;
  std::map<int64_t, Reply> replies_;  // commands sent for the page, awaiting their answers
  bool shown_ = false;                // a load was asked for since the page opened
  bool probing_ = false;
  int probes_ = 0;  // the current liveness question
  ScopedTask probeTimer_;
  ScopedTask deadlineTimer_;
  WeakAnchor anchor_;  // last member
};

class ChromiumWebViewFactory final : public WebViewFactory {
 public:
  // Once the source gives up restarting, views come from `fallback`, when there is one.
  ChromiumWebViewFactory(std::shared_ptr<ChromiumBrowserSource> browsers, Executor& main,
                         WebViewFactory* fallback = nullptr)
      : browsers_(std::move(browsers)), main_(main), fallback_(fallback) {}
  // Views on `browser` alone.
  ChromiumWebViewFactory(std::shared_ptr<ChromiumBrowser> browser, Executor& main);
  std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration, Rect frame = {}) override;
  ChromiumBrowserSource& browsers() { return *browsers_; }

 private:
  std::shared_ptr<ChromiumBrowserSource> browsers_;
  Executor& main_;
  WebViewFactory* fallback_ = nullptr;
};

}  // namespace qv
