#pragma once
// The hidden web view that runs the sharing page for one desktop session: loads the page,
// calls its script object `qv`, ticks its frame loop and passes its messages on. Messages
// count only from the page's main frame and its own origin, and once the page has loaded
// every further navigation is cancelled.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "native/base/json_fwd.h"
#include "native/base/result.h"
#include "native/platform/web_view.h"

namespace qv::share {

class ScreenFrameStore;

class ScreenHost final : public NavigationDelegate, public std::enable_shared_from_this<ScreenHost> {
 public:
  static const std::string page;
  static constexpr const char* baseURL = "qvscreen://frame/";

  // Use make(); the web view comes from `factory`.
  ScreenHost(WebViewFactory& factory, std::shared_ptr<ScreenFrameStore> frames);
  static std::shared_ptr<ScreenHost> make(WebViewFactory& factory, std::shared_ptr<ScreenFrameStore> frames);
  ~ScreenHost() override;

  // Every message the page posts to "qvscreen", as an object.
  std::function<void(const Json&)> onMessage;
  // The process that ran the page ended; the page is gone.
  std::function<void()> onTerminated;

  // Starts loading the page; `loaded` runs once: when the load finishes, or with why it did
  // not (it failed, or the host closed first). The caller checks whether what it loaded for
  // is still live.
  using Loaded = std::function<void(const Result<void, std::string>& loaded)>;
  void load(Loaded loaded);
  // Runs `body` as an async function of `arguments`; the completion gets the value or the
  // error, and an error when the host closes first.
  void call(const std::string& body, const Json& arguments, std::function<void(const ScriptResult&)> completion);
  void tick();
  void close();

  WebView& webView() { return *web_; }

  void decidePolicy(WebView& webView, const NavigationAction& action,
                    std::function<void(NavigationPolicy)> decide) override;
  void didFinishNavigation(WebView& webView) override;
  void didFailProvisionalNavigation(WebView& webView, const std::string& error) override;
  void webContentProcessDidTerminate(WebView& webView) override;

 private:
  class Relay;
  void relay(const ScriptMessage& message);
  void reportLoad(const Result<void, std::string>& loaded);

  std::shared_ptr<ScreenFrameStore> frames_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<WebView> web_;
  Loaded loaded_;
  bool finished_ = false;  // the page loaded once; every later navigation is refused
  bool closed_ = false;
  uint64_t nextCall_ = 1;
  std::map<uint64_t, std::function<void(const ScriptResult&)>> calls_;  // awaiting their result
};

}  // namespace qv::share
