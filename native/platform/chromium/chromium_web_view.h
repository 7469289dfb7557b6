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
// A browser that exits is, for each view on it, a content process that terminated: the
// navigation delegate hears it, evaluations fail, and the next load opens the page again
// on the browser the source then runs (a new one, started for it).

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
                  Rect frame);
  ~ChromiumWebView() override;

  void load(const std::string& url) override;
  void loadHTMLString(const std::string& html, const std::string& baseURL) override;
  bool isLoading() const override { return loading_; }
  void stopLoading() override;
  std::optional<std::string> url() const override { return url_; }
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

  void open();
  void failOpen(const std::string& error);
  void terminated();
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
  void send(const std::string& sessionId, const std::string& method, Json params,
            std::function<void(const Result<Json, std::string>&)> reply = nullptr);
  // `origin` is the frame's execution context's; without it, the frame URL's.
  FrameInfo frameInfo(const std::string& sessionId, const std::string& frameId,
                      const std::optional<std::string>& origin) const;
  std::string privateForm(const std::string& url) const;
  void finishLoad(const std::string& error);

  std::weak_ptr<ChromiumBrowserSource> browsers_;
  std::weak_ptr<ChromiumBrowser> browser_;  // the one the page is open on
  Executor& main_;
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
  std::vector<std::weak_ptr<Task>> tasks_;
  WeakAnchor anchor_;  // last member
};

class ChromiumWebViewFactory final : public WebViewFactory {
 public:
  ChromiumWebViewFactory(std::shared_ptr<ChromiumBrowserSource> browsers, Executor& main)
      : browsers_(std::move(browsers)), main_(main) {}
  // Views on `browser` alone.
  ChromiumWebViewFactory(std::shared_ptr<ChromiumBrowser> browser, Executor& main);
  std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration, Rect frame = {}) override;
  ChromiumBrowserSource& browsers() { return *browsers_; }

 private:
  std::shared_ptr<ChromiumBrowserSource> browsers_;
  Executor& main_;
};

}  // namespace qv
