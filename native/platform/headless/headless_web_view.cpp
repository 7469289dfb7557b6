/*
 * Plays a browser view without rendering: load asks the navigation delegate, hands the URL to the
 * page loader and reports the outcome to the delegate on the main executor. Scripts are only
 * recorded, and their completions get scripted results. Two counters keep late answers out:
 * generation_ marks the current navigation and process_ the current page process. The factory must
 * be configured before it makes a view.
 */
#include "native/platform/headless/headless_web_view.h"

#include <stdexcept>

#include "native/base/executor.h"
#include "native/base/json.h"

namespace qv {

HeadlessWebView::HeadlessWebView(WebViewConfiguration configuration, Executor& main, PageLoader loader, Rect frame)
    : WebView(std::move(configuration), frame), main_(main), loader_(std::move(loader)) {}

std::optional<NavigationPolicy> HeadlessWebView::navigate(const NavigationAction& action) {
  auto delegate = navigationDelegate();
  // Without a delegate nothing can object, so the navigation is allowed.
  if (!delegate) return NavigationPolicy::allow;
  std::optional<NavigationPolicy> decided;
  delegate->decidePolicy(*this, action, [&decided](NavigationPolicy p) { decided = p; });
  return decided;
}

void HeadlessWebView::load(const std::string& url) {
  NavigationAction action;
  action.url = url;
  action.targetFrame = FrameInfo{true, originOf(url), url};
  // Read before url_ changes, so the source is the page being left, not the one being loaded.
  action.sourceFrame = mainFrame();
  // Only an explicit allow goes on. Any other decision, or none by the time navigate returns,
  // leaves the current URL, HTML and load count as they were.
  if (navigate(action) != NavigationPolicy::allow) return;
  url_ = url;
  html_.clear();
  loading_ = true;
  ++loads_;
  int gen = ++generation_;
  // The loader may answer on any thread; the result is checked and applied on main.
  loader_(url, anchor_.bindPost(main_, [this, gen](Result<void, std::string> loaded) {
    // A newer load, a stop or a process end has raised the counter since. If load A took 1 and
    // load B took 2, A's late result finds 1 against 2 and is dropped, leaving loading_ to B.
    if (gen != generation_) return;
    loading_ = false;
    auto delegate = navigationDelegate();
    if (!delegate) return;
    if (loaded)
      delegate->didFinishNavigation(*this);
    else
      delegate->didFailProvisionalNavigation(*this, loaded.error());
  }));
}

void HeadlessWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  // Drops the result of a URL load still under way. Unlike load, this path asks for no navigation
  // policy and reports no failure.
  ++generation_;
  html_ = html;
  url_ = baseURL;
  loading_ = false;
  ++loads_;
  main_.post(anchor_.bind([this] {
    if (auto d = navigationDelegate()) d->didFinishNavigation(*this);
  }));
}

void HeadlessWebView::stopLoading() {
  ++generation_;
  loading_ = false;
}

void HeadlessWebView::evaluateJavaScript(const std::string& script,
                                         std::function<void(const ScriptResult&)> completion) {
  scripts_.push_back(script);
  // Scripts without a completion are recorded but use up no scripted result.
  if (!completion) return;
  ScriptResult result = std::make_shared<const Json>(nullptr);
  // The result is taken at the call, not at delivery, so held answers keep the order of the calls.
  // With one result queued and two calls, the first gets it and the second gets null.
  if (!results_.empty()) {
    result = results_.front();
    results_.pop_front();
  }
  // An answer that outlives the page's process is a failure, as the browser's would be.
  auto answer = anchor_.bind([this, completion = std::move(completion), result, process = process_] {
    completion(process == process_ ? result : ScriptResult(Failure{std::string("The page's process ended.")}));
  });
  if (holding_)
    held_.push_back(std::move(answer));
  else
    main_.post(std::move(answer));
}

void HeadlessWebView::releaseScriptResults() {
  // Cleared so that later evaluations post their answers directly again.
  holding_ = false;
  for (auto& answer : held_) main_.post(std::move(answer));
  held_.clear();
}

void HeadlessWebView::terminateContentProcess() {
  ++generation_;
  // Raised before any answer runs: an answer bound under process 0 then compares 0 with 1 and
  // reports failure, even if it was already posted to main.
  ++process_;
  loading_ = false;
  // As in the browser: the delegate hears it first, then the calls waiting for the page fail.
  auto failHeld = anchor_.bind([held = std::move(held_)] {
    for (const auto& answer : held) answer();
  });
  // Emptied before the delegate is told, so scripts it evaluates while holding is on wait for the
  // new process and do not fail with the old ones.
  held_.clear();
  if (auto d = navigationDelegate()) d->webContentProcessDidTerminate(*this);
  failHeld();
}

FrameInfo HeadlessWebView::mainFrame() const {
  FrameInfo f;
  f.isMainFrame = true;
  if (url_) {
    f.securityOrigin = originOf(*url_);
    f.requestURL = url_;
  }
  return f;
}

void HeadlessWebView::postMessage(const std::string& name, Json body, FrameInfo frame) {
  auto handler = userContentController().handler(name);
  if (!handler) return;
  handler->didReceiveScriptMessage(ScriptMessage{name, std::move(body), std::move(frame), this});
}

std::shared_ptr<WebView> HeadlessWebViewFactory::makeWebView(WebViewConfiguration configuration, Rect frame) {
  if (!main_) throw std::logic_error("web view factory used before configure");
  auto view = std::make_shared<HeadlessWebView>(std::move(configuration), *main_, loader_, frame);
  // Stored as a weak pointer, so the factory does not keep views alive; webViews skips those that
  // are gone.
  made_.push_back(view);
  return view;
}

std::vector<std::shared_ptr<HeadlessWebView>> HeadlessWebViewFactory::webViews() const {
  std::vector<std::shared_ptr<HeadlessWebView>> out;
  for (const auto& w : made_)
    if (auto v = w.lock()) out.push_back(std::move(v));
  return out;
}

DragOperation HeadlessWebView::dragEnter(const std::vector<std::filesystem::path>& urls) {
  if (auto interceptor = dragInterceptor())
    if (auto answer = interceptor->draggingEntered(urls)) return *answer;
  return DragOperation::none;
}

bool HeadlessWebView::drop(const std::vector<std::filesystem::path>& urls) {
  if (auto interceptor = dragInterceptor())
    if (auto answer = interceptor->performDragOperation(urls)) return *answer;
  return false;
}

}  // namespace qv
