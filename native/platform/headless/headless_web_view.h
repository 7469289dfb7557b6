#pragma once
// Web views that load a URL for real through a page loader (an HTTP GET) and record every
// script they are asked to evaluate; tests deliver script messages and answer evaluations.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/platform/web_view.h"

namespace qv {

class HeadlessWebView final : public WebView {
 public:
  // Loads and load results go through `loader`, completions through `main`.
  HeadlessWebView(WebViewConfiguration configuration, Executor& main, PageLoader loader, Rect frame = {});

  void load(const std::string& url) override;
  void loadHTMLString(const std::string& html, const std::string& baseURL) override;
  bool isLoading() const override { return loading_; }
  void stopLoading() override;
  std::optional<std::string> url() const override { return url_; }
  void evaluateJavaScript(const std::string& script,
                          std::function<void(const ScriptResult&)> completion = nullptr) override;

  // Test hooks.
  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
  void clearEvaluatedScripts() { scripts_.clear(); }
  // Answers for evaluations that ask for a completion, used in order; none answers null.
  void scriptResults(std::vector<ScriptResult> results) { results_.assign(results.begin(), results.end()); }
  // While held, evaluations wait for their answers until releaseScriptResults().
  void holdScriptResults() { holding_ = true; }
  void releaseScriptResults();
  const std::string& loadedHTML() const { return html_; }
  int loadCount() const { return loads_; }
  // Delivers a page's postMessage to the handler registered under `name`, as the
  // platform would: on the calling (main) thread, with this view as the sender.
  void postMessage(const std::string& name, Json body, FrameInfo frame);
  // The frame facts of this view's current page, as a main-frame sender.
  // A drag of files over the view and its drop, as the platform delivers them: the drag
  // interceptor decides, else the page, which here takes nothing.
  DragOperation dragEnter(const std::vector<std::filesystem::path>& urls);
  bool drop(const std::vector<std::filesystem::path>& urls);
  FrameInfo mainFrame() const;
  // The process running the page ends, as a crash or a killed browser would end it: the
  // navigation delegate hears it, then every evaluation still unanswered fails.
  void terminateContentProcess();
  // Asks the navigation delegate as a link or frame load would, and returns its decision.
  std::optional<NavigationPolicy> navigate(const NavigationAction& action);

 private:
  Executor& main_;
  PageLoader loader_;
  std::optional<std::string> url_;
  std::string html_;
  bool loading_ = false;
  int loads_ = 0;
  int generation_ = 0;
  int process_ = 0;  // the page's current process
  std::vector<std::string> scripts_;
  std::deque<ScriptResult> results_;
  bool holding_ = false;
  std::vector<Task> held_;
  WeakAnchor anchor_;  // last member
};

// Makes headless web views; `configure` must run before the first one is made.
class HeadlessWebViewFactory final : public WebViewFactory {
 public:
  void configure(Executor& main, PageLoader loader) {
    main_ = &main;
    loader_ = std::move(loader);
  }
  std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration, Rect frame = {}) override;
  // Every web view made so far that is still alive, oldest first.
  std::vector<std::shared_ptr<HeadlessWebView>> webViews() const;

 private:
  Executor* main_ = nullptr;
  PageLoader loader_;
  std::vector<std::weak_ptr<HeadlessWebView>> made_;
};

}  // namespace qv
