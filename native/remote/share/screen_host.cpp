/*
 * Runs the sharing page in a small web view and carries traffic both ways: script messages from
 * the page go to onMessage, and calls into the page return through stored completions. make() is
 * the way to build one, since the message target and navigation delegate need a shared pointer
 * that does not exist yet in the constructor. Pending calls and the pending load are kept in the
 * host, so close() can fail whatever is still unanswered. Each completion is removed from its
 * member before it runs, which keeps it to one answer and lets it call back in.
 */
#include "native/remote/share/screen_host.h"

#include "native/base/json.h"
#include "native/remote/share/screen_frame_store.h"

namespace qv::share {

// Registered with the web view in place of the host. Its target holds the host weakly and is cut
// by close(), so the registration does not keep the host alive.
class ScreenHost::Relay final : public ScriptMessageHandler {
 public:
  std::function<void(const ScriptMessage&)> target;
  void didReceiveScriptMessage(const ScriptMessage& message) override {
    if (target) target(message);
  }
};

ScreenHost::ScreenHost(WebViewFactory& factory, std::shared_ptr<ScreenFrameStore> frames)
    : frames_(std::move(frames)), relay_(std::make_shared<Relay>()) {
  WebViewConfiguration configuration;
  configuration.nonPersistentDataStore = true;
  configuration.userContentController->addScriptMessageHandler(relay_, "qvscreen");
  configuration.setURLSchemeHandler(frames_, "qvscreen");
  web_ = factory.makeWebView(std::move(configuration), Rect(0, 0, 16, 16));
}

std::shared_ptr<ScreenHost> ScreenHost::make(WebViewFactory& factory, std::shared_ptr<ScreenFrameStore> frames) {
  auto host = std::make_shared<ScreenHost>(factory, std::move(frames));
  std::weak_ptr<ScreenHost> weak = host;
  host->relay_->target = [weak](const ScriptMessage& message) {
    if (auto self = weak.lock()) self->relay(message);
  };
  host->web_->setNavigationDelegate(host);
  return host;
}

ScreenHost::~ScreenHost() {
  if (!closed_) close();
}

void ScreenHost::relay(const ScriptMessage& message) {
  // Only the page itself may speak: its main frame, on its own origin.
  if (!message.frameInfo.isMainFrame || message.frameInfo.securityOrigin != originOf(baseURL)) return;
  if (!message.body->is_object()) return;
  if (onMessage) onMessage(message.body);
}

void ScreenHost::load(Loaded loaded) {
  loaded_ = std::move(loaded);
  web_->loadHTMLString(page, baseURL);
}

// Without a completion the script is passed straight on and not tracked. With one, the completion
// waits in calls_ under a fresh id, and whichever comes first, the script's result or close(),
// removes and answers it.
void ScreenHost::call(const std::string& body, const Json& arguments,
                      std::function<void(const ScriptResult&)> completion) {
  if (!completion) return web_->callAsyncJavaScript(body, arguments, nullptr);
  if (closed_) return completion(ScriptResult(Failure{std::string("The sharing page was closed.")}));
  uint64_t id = nextCall_++;
  calls_[id] = std::move(completion);
  std::weak_ptr<ScreenHost> weak = weak_from_this();
  web_->callAsyncJavaScript(body, arguments, [weak, id](const ScriptResult& result) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->calls_.find(id);
    if (it == self->calls_.end()) return;
    // Taken out of the map before it runs, because the completion may start another call or close
    // the host, and both change calls_.
    auto completion = std::move(it->second);
    self->calls_.erase(it);
    completion(result);
  });
}

// The window.qv test makes this do nothing while the page has not yet defined its script object.
void ScreenHost::tick() { web_->evaluateJavaScript("window.qv&&qv.tick()"); }

void ScreenHost::close() {
  if (closed_) return;
  // Set first, so a completion run below that calls close() again returns at once, and one that
  // makes a new call gets the failure directly.
  closed_ = true;
  // The page's own stop is requested before the handler, delegate and loading are taken away.
  web_->evaluateJavaScript("window.qv&&qv.stop()");
  web_->userContentController().removeScriptMessageHandler("qvscreen");
  relay_->target = nullptr;
  web_->setNavigationDelegate({});
  web_->stopLoading();
  onTerminated = nullptr;
  // A closed page answers nothing more: what waits for it learns so now, a load still
  // under way included.
  auto calls = std::move(calls_);
  calls_.clear();
  reportLoad(Failure{std::string("The sharing page was closed.")});
  for (auto& [id, completion] : calls) completion(ScriptResult(Failure{std::string("The sharing page was closed.")}));
}

// Only the initial main-frame load gets through. Once it has finished, further navigations are
// cancelled, as are subframes and actions without a target frame at any time.
void ScreenHost::decidePolicy(WebView&, const NavigationAction& action, std::function<void(NavigationPolicy)> decide) {
  bool mainFrame = action.targetFrame && action.targetFrame->isMainFrame;
  decide(!finished_ && mainFrame ? NavigationPolicy::allow : NavigationPolicy::cancel);
}

void ScreenHost::webContentProcessDidTerminate(WebView&) {
  // The handler may close this host, which drops the handler.
  if (auto terminated = onTerminated) terminated();
}

void ScreenHost::didFinishNavigation(WebView&) {
  finished_ = true;
  reportLoad({});
}

// Leaves finished_ unset, so a later load() can still navigate.
void ScreenHost::didFailProvisionalNavigation(WebView&, const std::string& error) {
  reportLoad(Failure{"The sharing page did not load: " + error + "."});
}

// The callback is emptied before it runs, so a finish followed by close() reports once, and a
// callback that starts a new load does not have its new handler wiped. The explicit null is needed
// because a moved-from std::function has an unspecified value.
void ScreenHost::reportLoad(const Result<void, std::string>& loaded) {
  auto waiting = std::move(loaded_);
  loaded_ = nullptr;
  if (waiting) waiting(loaded);
}

}  // namespace qv::share
