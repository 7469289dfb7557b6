#pragma once
// Web views that show the backend's pages: script-message handlers by name, a navigation
// delegate that decides policy and hears load results, and script evaluation.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/base/result.h"
#include "native/platform/windows.h"

namespace qv {

class WebView;

struct SecurityOrigin {
  std::string protocol;  // "http"
  std::string host;      // "127.0.0.1"
  int port = 0;          // 0 when the URL names none
  friend bool operator==(const SecurityOrigin&, const SecurityOrigin&) = default;
};

struct FrameInfo {
  bool isMainFrame = true;
  SecurityOrigin securityOrigin;
  std::optional<std::string> requestURL;
};

struct ScriptMessage {
  std::string name;  // the handler's name
  JsonBox body;
  FrameInfo frameInfo;
  WebView* webView = nullptr;
};

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

// Handlers by name; shared by the web views made from one configuration. Handlers are
// held weakly: the owner keeps them alive.
class UserContentController {
 public:
  void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name);
  void removeScriptMessageHandler(const std::string& name);
  std::shared_ptr<ScriptMessageHandler> handler(const std::string& name) const;
  bool hasHandler(const std::string& name) const { return handler(name) != nullptr; }

 private:
  std::map<std::string, std::weak_ptr<ScriptMessageHandler>> handlers_;
};

// One request for a URL of a private scheme. The handler answers it once, on the main thread:
// the response, then the body in one or more pieces, then the finish. Calls after the finish,
// or after the web view stopped the task, do nothing.
class URLSchemeTask {
 public:
  virtual ~URLSchemeTask() = default;
  virtual const std::string& requestURL() const = 0;
  virtual void didReceiveResponse(int status, std::map<std::string, std::string> headers) = 0;
  virtual void didReceiveData(std::string data) = 0;
  virtual void didFinish() = 0;
};

class URLSchemeHandler {
 public:
  virtual ~URLSchemeHandler() = default;
  virtual void startURLSchemeTask(WebView& webView, std::shared_ptr<URLSchemeTask> task) = 0;
  // The web view no longer wants the reply (the page or the view went away).
  virtual void stopURLSchemeTask(WebView& webView, const std::shared_ptr<URLSchemeTask>& task) = 0;
};

struct WebViewConfiguration {
  std::shared_ptr<UserContentController> userContentController = std::make_shared<UserContentController>();
  bool nonPersistentDataStore = false;
  bool suppressesIncrementalRendering = false;
  // Handlers of private URL schemes by scheme name (lower case letters, digits and '-'); held
  // weakly, like script-message handlers. Fixed once a web view is made from the configuration.
  std::map<std::string, std::weak_ptr<URLSchemeHandler>> urlSchemeHandlers;
  void setURLSchemeHandler(std::weak_ptr<URLSchemeHandler> handler, const std::string& scheme) {
    urlSchemeHandlers[scheme] = std::move(handler);
  }
};

enum class NavigationPolicy { allow, cancel };

struct NavigationAction {
  std::optional<std::string> url;
  // Absent for a new window; otherwise whether the target is the main frame.
  std::optional<FrameInfo> targetFrame;
  FrameInfo sourceFrame;
};

class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  // Must call `decide` exactly once.
  virtual void decidePolicy(WebView& webView, const NavigationAction& action,
                            std::function<void(NavigationPolicy)> decide) = 0;
  virtual void didFinishNavigation(WebView& webView) = 0;
  virtual void didFailProvisionalNavigation(WebView&, const std::string& /*error*/) {}
  // The process that ran the view's page ended: the page is gone until the next load.
  virtual void webContentProcessDidTerminate(WebView&) {}
};

enum class DragOperation { none, copy };

// Sees file drags onto a web view before its page does. An answer decides; nothing leaves
// the drag to the page's own handling.
class DragInterceptor {
 public:
  virtual ~DragInterceptor() = default;
  virtual std::optional<DragOperation> draggingEntered(const std::vector<std::filesystem::path>& urls) = 0;
  virtual std::optional<bool> performDragOperation(const std::vector<std::filesystem::path>& urls) = 0;
};

// The result of an evaluation: its value (null when the script gave none), or an error text.
using ScriptResult = Result<std::shared_ptr<const Json>, std::string>;

class WebView : public View {
 public:
  explicit WebView(WebViewConfiguration configuration, Rect frame = {})
      : View(frame), configuration_(std::move(configuration)) {}

  const WebViewConfiguration& configuration() const { return configuration_; }
  UserContentController& userContentController() { return *configuration_.userContentController; }
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> d) { navigationDelegate_ = std::move(d); }
  std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
  const std::vector<std::string>& registeredDragTypes() const { return dragTypes_; }
  void registerForDraggedTypes(std::vector<std::string> types) { dragTypes_ = std::move(types); }
  void setDragInterceptor(std::shared_ptr<DragInterceptor> interceptor) { dragInterceptor_ = std::move(interceptor); }
  const std::shared_ptr<DragInterceptor>& dragInterceptor() const { return dragInterceptor_; }

  virtual void load(const std::string& url) = 0;
  virtual void loadHTMLString(const std::string& html, const std::string& baseURL) = 0;
  virtual bool isLoading() const = 0;
  virtual void stopLoading() = 0;
  virtual std::optional<std::string> url() const = 0;
  // Evaluates a script; the completion, when given, runs later with the result.
  virtual void evaluateJavaScript(const std::string& script,
                                  std::function<void(const ScriptResult&)> completion = nullptr) = 0;
  // Runs `body` as an async function of the named `arguments` (an object) in the main frame;
  // the completion gets the awaited return value, or the error of a throw or rejection.
  virtual void callAsyncJavaScript(const std::string& body, const Json& arguments,
                                   std::function<void(const ScriptResult&)> completion);
  // The expression callAsyncJavaScript evaluates.
  static std::string asyncCallExpression(const std::string& body, const Json& arguments);

 private:
  WebViewConfiguration configuration_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  bool drawsBackground_ = true;
  std::vector<std::string> dragTypes_;
  std::shared_ptr<DragInterceptor> dragInterceptor_;
};

// How a web view fetches a page: `done` gets success for an HTTP 2xx reply with its body read,
// else the reason.
using PageLoadDone = std::function<void(Result<void, std::string>)>;
using PageLoader = std::function<void(const std::string& url, PageLoadDone done)>;

// Makes the web views of the application.
class WebViewFactory {
 public:
  virtual ~WebViewFactory() = default;
  virtual std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration, Rect frame = {}) = 0;
};

// The origin parts of a URL ("http://127.0.0.1:4174/x" → http, 127.0.0.1, 4174).
SecurityOrigin originOf(const std::string& url);

}  // namespace qv
