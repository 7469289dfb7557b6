/*
 * Drives one Chromium page over DevTools as a web view. Opening goes step by step: an optional
 * browser context, a page target, a session and its set-up; work asked for earlier waits in a
 * queue until the set-up is answered. Private-scheme addresses travel as loopback HTTP addresses,
 * whose paused requests go to the navigation delegate when they load a document and are then
 * answered by the scheme's handler. Replies are checked against counters, so those of a replaced
 * load or page are dropped. When the page ends, its state is reset and the next load opens a new
 * page or moves to a fallback view.
 */
#include "native/platform/chromium/chromium_web_view.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "native/base/ascii.h"
#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/uri_components.h"
#include "native/platform/chromium/chromium_browser.h"

namespace qv {

namespace {

// The shim below spells the same name in its own text, and onBinding compares against this one, so
// the two must change together.
constexpr const char* kBinding = "__quorvelPost";

// Installed in every frame before its own scripts. The binding is looked up at each call:
// the browser adds it to a frame's global object around the time this runs.
constexpr const char* kShim = R"JS((() => {
  if (window.webkit && window.webkit.messageHandlers) return;
  const binding = "__quorvelPost";
  const prefixes = %PREFIXES%;
  const send = (name, body) => {
    const post = globalThis[binding];
    if (typeof post !== "function") throw new Error("The message handler is not available.");
    post(JSON.stringify({n: name, b: body === undefined ? null : body}));
  };
  const handlers = new Proxy({}, {
    get(target, name) {
      if (typeof name !== "string") return undefined;
      return Object.freeze({postMessage(body) { send(name, body); }});
    }
  });
  Object.defineProperty(window, "webkit", {value: Object.freeze({messageHandlers: handlers})});
  if (!Object.keys(prefixes).length) return;
  const toLoopback = (url) => {
    const m = /^([A-Za-z][A-Za-z0-9-]*):\/\/(.*)$/s.exec(url);
    const scheme = m ? m[1].toLowerCase() : "";
    return Object.hasOwn(prefixes, scheme) ? prefixes[scheme] + m[2] : null;
  };
  const fetch = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === "string" ? input
              : input instanceof URL ? input.href
              : input instanceof Request ? input.url : null;
    const mapped = url === null ? null : toLoopback(url);
    if (mapped !== null) input = input instanceof Request ? new Request(mapped, input) : mapped;
    return fetch.call(this, input, init);
  };
})();)JS";

// What follows the authority, as written.
std::string afterAuthority(const UriComponents& parts) {
  // Path "/p", query "a=1" and fragment "x" give "/p?a=1#x". A query or fragment that is present
  // but empty keeps its "?" or "#".
  std::string rest = parts.path;
  if (parts.query) rest += "?" + *parts.query;
  if (parts.fragment) rest += "#" + *parts.fragment;
  return rest;
}

// What an evaluation's reply says: the value, null for undefined, or why there is none.
ScriptResult scriptResultOf(const ChromiumBrowser::Answer& r) {
  if (!r) return Failure{r.error()};
  // Looked at before the result, because a reply to a script that threw carries a result object
  // too. The thrown object's description is preferred; without one the general text of the
  // exception is used.
  if (const Json* exception = jsonObject(*r, "exceptionDetails")) {
    const Json* thrown = jsonObject(*exception, "exception");
    auto description = thrown ? jsonString(*thrown, "description") : std::nullopt;
    return Failure{description.value_or(jsonString(*exception, "text").value_or("A JavaScript exception occurred."))};
  }
  const Json* value = jsonObject(*r, "result");
  if (!value) return Failure{std::string("JavaScript execution returned no result.")};
  // Must come before the type check: a JSON null arrives as a present value and is a success. A
  // result such as NaN has neither a value nor the type "undefined", and ends in the failure
  // below.
  if (value->contains("value")) return std::make_shared<const Json>((*value)["value"]);
  if (jsonString(*value, "type") == "undefined") return std::make_shared<const Json>(nullptr);
  return Failure{std::string("JavaScript execution returned a result of an unsupported type.")};
}

}  // namespace

std::optional<std::string> schemeToLoopback(const std::string& url, const std::set<std::string>& schemes) {
  auto parts = UriComponents::parse(url);
  if (!parts || !parts->scheme || !parts->host) return std::nullopt;
  std::string scheme = ascii::toLower(*parts->scheme);
  if (!schemes.count(scheme)) return std::nullopt;
  std::string authority = parts->userInfo ? *parts->userInfo + "@" + *parts->host : *parts->host;
  if (parts->port) authority += ":" + *parts->port;
  return "http://" + scheme + ".localhost/" + authority + afterAuthority(*parts);
}

std::map<std::string, std::string> loopbackPrefixes(const std::set<std::string>& schemes) {
  std::map<std::string, std::string> out;
  for (const auto& scheme : schemes)
    if (auto prefix = schemeToLoopback(scheme + "://", schemes)) out.emplace(scheme, std::move(*prefix));
  return out;
}

std::optional<std::string> loopbackToScheme(const std::string& url, const std::set<std::string>& schemes) {
  auto parts = UriComponents::parse(url);
  if (!parts || !parts->scheme || *parts->scheme != "http" || !parts->host || parts->userInfo || parts->port)
    return std::nullopt;
  std::string host = ascii::toLower(*parts->host);
  const std::string suffix = ".localhost";
  if (!host.ends_with(suffix)) return std::nullopt;
  std::string scheme = host.substr(0, host.size() - suffix.size());
  if (!schemes.count(scheme)) return std::nullopt;
  std::string rest = afterAuthority(*parts);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return scheme + "://" + rest;
}

// One private-scheme request: collects the handler's reply and hands it over whole.
class ChromiumWebView::Task final : public URLSchemeTask {
 public:
  using Fulfill = std::function<void(int status, const std::map<std::string, std::string>& headers, std::string body)>;
  Task(std::string url, std::string scheme, Fulfill fulfill)
      : url_(std::move(url)), scheme_(std::move(scheme)), fulfill_(std::move(fulfill)) {}

  const std::string& requestURL() const override { return url_; }
  // The first response wins; a second one is ignored, as are data and an end that come before any
  // response.
  void didReceiveResponse(int status, std::map<std::string, std::string> headers) override {
    if (done_ || responded_) return;
    responded_ = true;
    status_ = status;
    headers_ = std::move(headers);
  }
  void didReceiveData(std::string data) override {
    if (done_ || !responded_) return;
    body_ += data;
  }
  // Delivers the reply at most once. A handler that calls this again, or after stop(), changes
  // nothing.
  void didFinish() override {
    if (done_ || !responded_) return;
    done_ = true;
    // Taken out of the member before the call, so the task no longer holds the callback or what it
    // captured while the callback runs.
    auto fulfill = std::move(fulfill_);
    fulfill_ = nullptr;
    fulfill(status_, headers_, std::move(body_));
  }
  // Makes the task deaf to its handler: later calls are ignored and the callback is dropped unrun,
  // so the paused request gets no answer from here.
  void stop() {
    done_ = true;
    fulfill_ = nullptr;
  }
  bool done() const { return done_; }
  const std::string& scheme() const { return scheme_; }

 private:
  std::string url_;
  std::string scheme_;
  Fulfill fulfill_;
  bool responded_ = false;
  bool done_ = false;
  // Overwritten by didReceiveResponse before didFinish can pass it on, since an end without a
  // response is ignored.
  int status_ = 200;
  std::map<std::string, std::string> headers_;
  std::string body_;
};

// The fallback view's delegate: tells this view's delegate, naming this view.
class ChromiumWebView::Forwarder final : public NavigationDelegate {
 public:
  // Keeps a plain reference, so the forwarder must not be called once the view is gone. The
  // delegate is looked up at each call, so one set on the view later is found too.
  explicit Forwarder(ChromiumWebView& view) : view_(view) {}
  void decidePolicy(WebView&, const NavigationAction& action, std::function<void(NavigationPolicy)> decide) override {
    if (auto d = view_.navigationDelegate()) return d->decidePolicy(view_, action, std::move(decide));
    // Without a delegate every navigation is allowed; `decide` has to run either way, as the
    // fallback view waits for it.
    decide(NavigationPolicy::allow);
  }
  void didFinishNavigation(WebView&) override {
    if (auto d = view_.navigationDelegate()) d->didFinishNavigation(view_);
  }
  void didFailProvisionalNavigation(WebView&, const std::string& error) override {
    if (auto d = view_.navigationDelegate()) d->didFailProvisionalNavigation(view_, error);
  }
  void webContentProcessDidTerminate(WebView&) override {
    if (auto d = view_.navigationDelegate()) d->webContentProcessDidTerminate(view_);
  }

 private:
  ChromiumWebView& view_;
};

// Checks the scheme names and starts opening the page at once. Loads and scripts may be called
// right after construction, as they wait for the page.
ChromiumWebView::ChromiumWebView(WebViewConfiguration configuration, std::weak_ptr<ChromiumBrowserSource> browsers,
                                 Executor& main, Rect frame, WebViewFactory* fallback)
    : WebView(std::move(configuration), frame),
      browsers_(std::move(browsers)),
      main_(main),
      fallbackFactory_(fallback) {
  // The member function is named through `this` because the parameter of the same name hides it
  // and has already been moved from.
  for (const auto& [scheme, handler] : this->configuration().urlSchemeHandlers) {
    // The name becomes a host label and is compared in lower case, so only lower-case letters,
    // digits and hyphens are accepted, with a letter first. "app-1" passes; "App", "1app" and
    // "a+b" do not.
    bool usable = !scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z' &&
                  scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
    // "http" and "https" are refused because ordinary web addresses would then be taken for
    // private ones. The throw comes before open(), so nothing is registered with a browser yet.
    if (!usable || scheme == "http" || scheme == "https")
      throw std::logic_error("unusable private URL scheme \"" + scheme + "\"");
    schemes_.insert(scheme);
  }
  open();
}

// Handlers are told to stop before the page is released, while the view they are handed still has
// its members.
ChromiumWebView::~ChromiumWebView() {
  stopTasks();
  if (auto browser = browser_.lock()) releasePage(*browser);
}

// Undoes the registrations first and closes the page after, so the closing is not reported back as
// the page's end. Ids that opening did not reach are empty and skipped, which lets this run on a
// half-opened page. The caller clears the ids.
void ChromiumWebView::releasePage(ChromiumBrowser& browser) {
  browser.unwatchExit(this);
  for (const auto& [sessionId, session] : sessions_) browser.unlisten(sessionId);
  if (!targetId_.empty()) {
    browser.unwatchOpener(targetId_);
    browser.unwatchTarget(targetId_);
    browser.send("", "Target.closeTarget", {{"targetId", targetId_}});
  }
  if (!contextId_.empty()) browser.send("", "Target.disposeBrowserContext", {{"browserContextId", contextId_}});
}

// Every command of the view goes through here. A reply runs once: with the browser's answer, with
// a failure when there is no page, or with the failure terminated() gives it.
void ChromiumWebView::send(const std::string& sessionId, const std::string& method, Json params, Reply reply) {
  auto browser = browser_.lock();
  if (!browser || terminated_) {
    std::string why = browser ? "The page's process has ended." : "The browser has stopped.";
    // Posted rather than called, so a caller does not see its completion run before its own call
    // returns.
    if (reply) main_.post(anchor_.bind([reply, why] { reply(Failure{why}); }));
    return;
  }
  if (!reply) return browser->send(sessionId, method, std::move(params));
  // Held here as well: a page whose process ends answers nothing, and its calls fail then.
  int64_t id = ++nextReply_;
  replies_[id] = std::move(reply);
  // An entry that is missing was already failed by terminated(), so a late answer is dropped. The
  // entry is erased before the reply runs, because the reply may send further commands or end the
  // page.
  browser->send(sessionId, method, std::move(params), anchor_.bind([this, id](const ChromiumBrowser::Answer& r) {
    auto it = replies_.find(id);
    if (it == replies_.end()) return;
    auto answered = std::move(it->second);
    replies_.erase(it);
    answered(r);
  }));
}

// Tells the handlers of unfinished requests to stop.
void ChromiumWebView::stopTasks() {
  // The list is taken out first, since a handler may cause new tasks or another stop while this
  // loop runs.
  auto tasks = std::move(tasks_);
  tasks_.clear();
  for (auto& weak : tasks) {
    auto task = weak.lock();
    if (!task || task->done()) continue;
    // Stopped before its handler hears of it, so whatever the handler still delivers in response
    // is ignored.
    task->stop();
    auto it = configuration().urlSchemeHandlers.find(task->scheme());
    if (it == configuration().urlSchemeHandlers.end()) continue;
    if (auto handler = it->second.lock()) handler->stopURLSchemeTask(*this, task);
  }
}

// Starts opening a page and returns before it is ready; the rest runs in replies. It may also end
// at once in failOpen or fallBack, so callers must have reset `ready_` and `terminated_`
// beforehand.
void ChromiumWebView::open() {
  auto source = browsers_.lock();
  if (!source) return failOpen("The browser has stopped.");
  auto running = source->browser();
  // Only a spent restart limit leads to the fallback view. Any other reason not to start is a
  // failure that the next load tries to overcome.
  if (!running && fallbackFactory_ && source->exhausted()) return fallBack();
  if (!running) return failOpen(running.error());
  std::shared_ptr<ChromiumBrowser> browser = *running;
  browser_ = browser;
  // The browser's exit ends this page in the same way as a crash of its own process.
  browser->watchExit(this, anchor_.bind([this] { terminated(); }));
  // Replies to an earlier opening, on a browser that has gone since, count for nothing.
  const int attempt = ++opens_;
  // Runs directly for a persistent view and after the browser context is made for the other kind;
  // `contextId_` tells the two apart.
  auto create = [this, attempt] {
    Json params{{"url", "about:blank"}};
    if (!contextId_.empty()) params["browserContextId"] = contextId_;
    send("", "Target.createTarget", params, [this, attempt](const ChromiumBrowser::Answer& r) {
      if (attempt != opens_) return;
      if (!r || !jsonString(*r, "targetId")) return failOpen(r ? std::string() : r.error());
      // Kept before the watchers are set, as both use it, and so that releasePage can close the
      // page if attaching fails later.
      targetId_ = *jsonString(*r, "targetId");
      if (auto browser = browser_.lock()) {
        browser->watchOpener(targetId_, anchor_.bind([this](const Json& info) { onWindowOpened(info); }));
        browser->watchTarget(targetId_, anchor_.bind([this, attempt] {
          if (attempt == opens_) terminated();
        }));
      }
      send("", "Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}},
           [this, attempt](const ChromiumBrowser::Answer& r) {
             if (attempt != opens_) return;
             if (!r || !jsonString(*r, "sessionId")) return failOpen(r ? std::string() : r.error());
             sessionId_ = *jsonString(*r, "sessionId");
             // Watched from here on: a page whose process hangs may never become ready.
             watchLiveness();
             // Loads wait until the page reports its frames and contexts and asks before
             // every document: commands of the browser side answer before the page's.
             setUpSession(sessionId_, false, anchor_.bind([this, attempt] {
               if (attempt != opens_) return;
               ready_ = true;
               auto waiting = std::move(waiting_);
               waiting_.clear();
               for (auto& step : waiting) step();
               watchLiveness();
             }));
           });
    });
  };
  // A persistent view uses the browser's default context, so it shares cookies and storage with
  // other such views.
  if (!configuration().nonPersistentDataStore) return create();
  // Its own browser context: cookies and storage live in memory and go with the view.
  send("", "Target.createBrowserContext", {{"disposeOnDetach", true}},
       [this, attempt, create](const ChromiumBrowser::Answer& r) {
         if (attempt != opens_) return;
         if (!r || !jsonString(*r, "browserContextId")) return failOpen(r ? std::string() : r.error());
         contextId_ = *jsonString(*r, "browserContextId");
         create();
       });
}

// Reaches no delegate itself: a queued load still sends its command, gets a failure because
// `terminated_` is set, and reports that to the delegate.
void ChromiumWebView::failOpen(const std::string& error) {
  logLine("Quorvel: a web view could not open its page: " + error);
  // The waiting steps run against no page, so their completions report the failure; the
  // next load tries again.
  ready_ = true;
  terminated_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& step : waiting) step();
}

// Hands the view over for good: from here on the public calls go to the fallback view, and the
// forwarder makes its events look like this view's. Steps that were waiting still address Chromium
// and fail, as `browser_` is empty.
void ChromiumWebView::fallBack() {
  browser_.reset();
  fallback_ = fallbackFactory_->makeWebView(configuration(), frame());
  forwarder_ = std::make_shared<Forwarder>(*this);
  fallback_->setNavigationDelegate(forwarder_);
  terminated_ = false;
  ready_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& step : waiting) step();
}

// The single way out for a crash, a lost target, a hung page and an exited browser. Several of
// these may report the same end, so calls after the first do nothing until a load reopens the
// page.
void ChromiumWebView::terminated() {
  if (terminated_) return;
  terminated_ = true;
  probing_ = false;
  // Makes the answer or deadline of a question already asked count for nothing.
  ++probes_;
  probeTimer_.cancel();
  deadlineTimer_.cancel();
  shown_ = false;
  // Read before `loading_` is cleared. A load cut short is repeated on a new page; one that had
  // finished is left to the delegate.
  std::function<void()> retry = loading_ ? lastLoad_ : nullptr;
  // Only the page's process ended: what the browser still holds of the page goes.
  if (auto browser = browser_.lock(); browser && browser->connected()) releasePage(*browser);
  // Both counters move so that replies to the old opening and to the old load are recognised as
  // out of date.
  ++opens_;
  ++generation_;
  loading_ = false;
  committed_ = false;
  cancelledByPolicy_ = false;
  pendingHTML_.reset();
  targetId_.clear();
  sessionId_.clear();
  contextId_.clear();
  sessions_.clear();
  frameURLs_.clear();
  frameParents_.clear();
  stopTasks();
  // Steps still waiting for the page run against none, so their completions fail.
  ready_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& step : waiting) step();
  // The delegate hears it before the calls fail, so it knows why they do; it may load,
  // stop or even let go of this view meanwhile.
  const int generation = generation_;
  auto failCalls = anchor_.bind([this, generation, retry, replies = std::move(replies_)]() mutable {
    for (auto& [id, reply] : replies) reply(Failure{std::string("The page's process ended.")});
    if (retry && generation == generation_) retry();
  });
  // Emptied explicitly, as a moved-from map has no promised content. Calls the delegate makes next
  // go into this map and are not failed with the old ones. If the delegate loads or stops,
  // `generation_` moves on and the retry is left out.
  replies_.clear();
  if (auto d = navigationDelegate()) d->webContentProcessDidTerminate(*this);
  failCalls();
}

// Called from several places because its conditions are met in varying order: a load may come
// before the session exists or after. The call that finds them all met starts the questions, and
// `probing_` keeps a second chain from starting.
void ChromiumWebView::watchLiveness() {
  if (probing_ || !shown_ || terminated_ || sessionId_.empty()) return;
  probing_ = true;
  scheduleProbe();
}

// Falls back to the default intervals when the browser source is already gone.
ChromiumOptions ChromiumWebView::options() const {
  auto source = browsers_.lock();
  return source ? source->options() : ChromiumOptions{};
}

void ChromiumWebView::scheduleProbe() {
  probeTimer_ = main_.postAfter(options().livenessInterval, anchor_.bind([this] { probe(); }));
}

// Asks one question at a time: the next is scheduled only when this one is answered. With the
// default options, a page that hangs just after an answer is asked 2 s later and ended 30 s after
// that.
void ChromiumWebView::probe() {
  if (!probing_) return;
  const int asked = ++probes_;
  send(sessionId_, "Runtime.evaluate", {{"expression", "0"}}, [this, asked](const ChromiumBrowser::Answer&) {
    // Any answer, an error too, shows the page at work.
    if (asked != probes_) return;
    deadlineTimer_.cancel();
    scheduleProbe();
  });
  // A browser that stops answering is ended by its own watch, sooner; a page that stays busy
  // this long while its browser answers is ended alone.
  const double deadline = options().unresponsivePageDeadline;
  deadlineTimer_ = main_.postAfter(deadline, anchor_.bind([this, asked, deadline] {
    if (asked != probes_) return;
    logLine("Quorvel: a page gave no answer for " + std::to_string(int(deadline)) +
            " s while its browser did; the page is ended.");
    terminated();
  }));
}

// The page's script stands still while a dialog is open, so an answer is always sent. Only
// "beforeunload" is accepted; refusing gives a confirm false and a prompt null.
void ChromiumWebView::answerDialog(const std::string& sessionId, const Json& params) {
  // Nothing shows a page's dialogs: each is answered at once as a dismissed one would be,
  // and a page that asks before it is left is left.
  const std::string type = jsonString(params, "type").value_or("alert");
  const bool leave = type == "beforeunload";
  std::string answer = leave              ? "the page is left"
                       : type == "alert"  ? "dismissed"
                       : type == "prompt" ? "answered with nothing"
                                          : "answered no";
  logLine("Quorvel: a page's " + type + " dialog was " + answer + "; page dialogs are not shown.");
  send(sessionId, "Page.handleJavaScriptDialog", {{"accept", leave}});
}

void ChromiumWebView::reopenIfTerminated() {
  if (!terminated_) return;
  terminated_ = false;
  // Cleared before open(), which may fail or fall back at once and set it again; clearing it
  // afterwards would leave every later step waiting.
  ready_ = false;
  open();
}

// The step runs either inside this call or later, in the order queued. One that belongs to a load
// must compare its generation itself.
void ChromiumWebView::whenReady(std::function<void()> step) {
  if (ready_)
    step();
  else
    waiting_.push_back(std::move(step));
}

// Prepares the page's own session or that of a frame in another process. `done` runs after all
// counted commands are answered, failed ones included.
void ChromiumWebView::setUpSession(const std::string& sessionId, bool child, std::function<void()> done) {
  // Creates the entry even if no event ever comes, so releasePage finds the session and stops
  // listening to it.
  sessions_[sessionId];
  // Listening starts before the commands below, since enabling the runtime makes the browser
  // report contexts that exist already.
  if (auto browser = browser_.lock())
    browser->listen(sessionId, anchor_.bind([this, sessionId](const std::string& method, const Json& params) {
      onEvent(sessionId, method, params);
    }));
  Json prefixes = Json::object();
  // Pauses every document request, so that the policy can be asked, and requests of any type under
  // a private scheme's prefix, so that its handler can answer them.
  Json patterns = Json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}});
  for (const auto& [scheme, prefix] : loopbackPrefixes(schemes_)) {
    prefixes[scheme] = prefix;
    patterns.push_back({{"urlPattern", prefix + "*"}, {"requestStage", "Request"}});
  }
  std::string shim = kShim;
  const std::string_view marker = "%PREFIXES%";
  // The marker has to stay in the shim's text: without it find() returns npos and replace()
  // throws.
  shim.replace(shim.find(marker), marker.size(), dumpJson(prefixes));
  // In order: the binding and the shim exist before any document of the session runs, and
  // every document request waits for the policy.
  auto left = std::make_shared<int>(6);
  // Counts down from 6, the number of commands below that are given this callback. Adding or
  // removing one without changing that number makes `done` run too early or not at all.
  auto counted = [left, done = std::move(done)](const ChromiumBrowser::Answer&) {
    if (--*left == 0 && done) done();
  };
  send(sessionId, "Runtime.addBinding", {{"name", kBinding}}, counted);
  send(sessionId, "Page.enable", Json::object(), counted);
  send(sessionId, "Page.addScriptToEvaluateOnNewDocument", {{"source", shim}, {"runImmediately", true}}, counted);
  send(sessionId, "Runtime.enable", Json::object(), counted);
  send(sessionId, "Fetch.enable", {{"patterns", patterns}}, counted);
  // Frames in other processes come as sessions of their own, paused until set up the same way.
  send(sessionId, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
       counted);
  // Sent last, so the paused frame starts only after the commands before it have been queued for
  // it.
  if (child) send(sessionId, "Runtime.runIfWaitingForDebugger", Json::object());
}

void ChromiumWebView::onEvent(const std::string& sessionId, const std::string& method, const Json& params) {
  // Creates the entry for a session not seen before. terminated() empties this map, so the
  // reference must not be used after a branch that can reach it.
  auto& session = sessions_[sessionId];
  if (method == "Runtime.executionContextCreated") {
    const Json* context = jsonObject(params, "context");
    if (!context) return;
    auto id = jsonInt(*context, "id");
    const Json* aux = jsonObject(*context, "auxData");
    if (!id || !aux) return;
    session.contexts[*id] = {jsonString(*aux, "frameId").value_or(""), jsonString(*context, "origin").value_or("")};
  } else if (method == "Runtime.executionContextDestroyed") {
    if (auto id = jsonInt(params, "executionContextId")) session.contexts.erase(*id);
  } else if (method == "Runtime.executionContextsCleared") {
    session.contexts.clear();
  } else if (method == "Runtime.bindingCalled") {
    onBinding(sessionId, params);
  } else if (method == "Fetch.requestPaused") {
    onRequestPaused(sessionId, params);
  } else if (method == "Page.frameNavigated" || method == "Page.navigatedWithinDocument") {
    // The two events differ in shape: one wraps id, address and parent in a "frame" object, the
    // other has "frameId" and "url" at the top and no parent, so a known parent is kept.
    const Json* frame = method == "Page.frameNavigated" ? jsonObject(params, "frame") : &params;
    if (!frame) return;
    auto id = jsonString(*frame, method == "Page.frameNavigated" ? "id" : "frameId");
    auto url = jsonString(*frame, "url");
    if (!id || !url) return;
    // The browser's error page stands in for a load that failed, which was reported as such.
    if (frame->contains("unreachableUrl") || url->rfind("chrome-error:", 0) == 0) return;
    frameURLs_[*id] = *url;
    if (auto parent = jsonString(*frame, "parentId")) frameParents_[*id] = *parent;
    // The page's target id doubles as the id of its main frame, here and in the other comparisons
    // with `targetId_`.
    if (sessionId == sessionId_ && *id == targetId_) {
      url_ = privateForm(*url);
      // A move within the document brings no load event, so only a new document sets this. Error
      // pages return above without setting it, which keeps their load event from being told as a
      // finished navigation.
      if (method == "Page.frameNavigated") committed_ = true;
    }
  } else if (method == "Page.frameDetached") {
    // A frame that moves to a process of its own (another site) lives on: its session has
    // already reported its address.
    if (jsonString(params, "reason") == "swap") return;
    if (auto id = jsonString(params, "frameId")) {
      frameURLs_.erase(*id);
      frameParents_.erase(*id);
    }
  } else if (method == "Page.javascriptDialogOpening") {
    answerDialog(sessionId, params);
  } else if (method == "Page.windowOpen") {
    auto url = jsonString(params, "url");
    auto delegate = navigationDelegate();
    if (!url || !delegate) return;
    NavigationAction action;
    action.url = privateForm(*url);
    action.sourceFrame = frameInfo(sessionId_, targetId_, std::nullopt);
    // The decision is ignored because the window is closed whatever it is; the call lets the
    // delegate learn the address. With no target frame set, it can tell a new window from a
    // navigation in place.
    delegate->decidePolicy(*this, action, [](NavigationPolicy) {});
  } else if ((method == "Inspector.targetCrashed" || method == "Inspector.detached") && sessionId == sessionId_) {
    terminated();
  } else if (method == "Page.loadEventFired") {
    // Frames in other sessions report load events as well; only the page's own counts, and only
    // once for each committed document.
    if (sessionId != sessionId_ || !committed_) return;
    committed_ = false;
    loading_ = false;
    if (auto d = navigationDelegate()) d->didFinishNavigation(*this);
  } else if (method == "Target.attachedToTarget") {
    auto child = jsonString(params, "sessionId");
    const Json* info = jsonObject(params, "targetInfo");
    if (!child || !info) return;
    if (jsonString(*info, "type") == "iframe") {
      setUpSession(*child, true, nullptr);
    } else {
      // Workers and the like: nothing of ours to set up; let them run.
      send(*child, "Runtime.runIfWaitingForDebugger", Json::object());
      send(sessionId, "Target.detachFromTarget", {{"sessionId", *child}});
    }
  } else if (method == "Target.detachedFromTarget") {
    if (auto child = jsonString(params, "sessionId")) {
      if (auto browser = browser_.lock()) browser->unlisten(*child);
      sessions_.erase(*child);
    }
  }
}

void ChromiumWebView::onWindowOpened(const Json& targetInfo) {
  // A web view opens no windows: the new one goes at once. The policy heard of it from the
  // page (Page.windowOpen) as a navigation without a target frame.
  if (auto id = jsonString(targetInfo, "targetId")) send("", "Target.closeTarget", {{"targetId", *id}});
}

std::string ChromiumWebView::privateForm(const std::string& url) const {
  return loopbackToScheme(url, schemes_).value_or(url);
}

// Describes a frame to the delegate and to message handlers, with private addresses in their own
// form. `origin` is given where the browser named one; otherwise the frame's last known address
// stands for it.
FrameInfo ChromiumWebView::frameInfo(const std::string& sessionId, const std::string& frameId,
                                     const std::optional<std::string>& origin) const {
  FrameInfo f;
  f.isMainFrame = sessionId == sessionId_ && frameId == targetId_;
  auto url = frameURLs_.find(frameId);
  if (url != frameURLs_.end()) f.requestURL = privateForm(url->second);
  // A private-scheme page's origin is the reserved name; report the scheme's own.
  std::string text = origin.value_or(f.requestURL.value_or(""));
  if (loopbackToScheme(text + "/", schemes_) && f.requestURL)
    f.securityOrigin = originOf(*f.requestURL);
  else if (text != "null")
    f.securityOrigin = originOf(text);
  return f;
}

// Takes a message the shim posted as {"n": name, "b": body}. The sending frame is found through
// the browser's context id, not through the payload, so a page cannot pass itself off as another
// frame.
void ChromiumWebView::onBinding(const std::string& sessionId, const Json& params) {
  if (jsonString(params, "name") != kBinding) return;
  auto payload = jsonString(params, "payload");
  auto contextId = jsonInt(params, "executionContextId");
  if (!payload || !contextId) return;
  const auto& contexts = sessions_[sessionId].contexts;
  auto context = contexts.find(*contextId);
  if (context == contexts.end()) return;  // a frame we cannot name sends nothing
  auto message = parseJson(*payload);
  if (!message || !message->is_object()) return;
  auto name = jsonString(*message, "n");
  // A body of null is valid, as the shim sends it for undefined; a missing one means the text did
  // not come from the shim, and it is dropped.
  if (!name || !message->contains("b")) return;
  auto handler = userContentController().handler(*name);
  // The shim offers an object for any name, so a message to a name without a handler gets this far
  // and ends here, without an error in the page.
  if (!handler) return;
  handler->didReceiveScriptMessage(ScriptMessage{
      *name, (*message)["b"], frameInfo(sessionId, context->second.frameId, context->second.origin), this});
}

// Each paused request has to be continued, fulfilled or failed, or the page waits for it.
// Documents pass through the policy first; other requests go straight on.
void ChromiumWebView::onRequestPaused(const std::string& sessionId, const Json& params) {
  auto requestId = jsonString(params, "requestId");
  const Json* request = jsonObject(params, "request");
  if (!requestId || !request) return;
  std::string id = *requestId;
  std::string url = jsonString(*request, "url").value_or("");
  auto priv = loopbackToScheme(url, schemes_);
  // Holds copies, because the delegate may decide long after this event has been handled.
  auto proceed = [this, sessionId, id, priv] {
    if (priv)
      serveScheme(sessionId, id, *priv);
    else
      send(sessionId, "Fetch.continueRequest", {{"requestId", id}});
  };
  if (jsonString(params, "resourceType") != "Document") return proceed();

  std::string frameId = jsonString(params, "frameId").value_or("");
  bool mainFrame = sessionId == sessionId_ && frameId == targetId_;
  // Text from loadHTMLString replaces the reply to the main frame's next document request. It is
  // used once and without asking the delegate; a later reload of the address goes the usual way.
  if (mainFrame && pendingHTML_) {
    std::string html = std::move(*pendingHTML_);
    pendingHTML_.reset();
    send(sessionId, "Fetch.fulfillRequest",
         {{"requestId", id},
          {"responseCode", 200},
          {"responseHeaders", Json::array({{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}}})},
          {"body", base64Encode(asBytes(html))}});
    return;
  }
  auto delegate = navigationDelegate();
  if (!delegate) return proceed();

  NavigationAction action;
  action.url = priv.value_or(url);
  action.targetFrame = frameInfo(sessionId, frameId, std::nullopt);
  // A frame with no document yet is being loaded by its parent.
  std::string source = frameId;
  // When the parent is not known either, the main frame is named as the source.
  if (!frameURLs_.count(frameId)) {
    auto parent = frameParents_.find(frameId);
    source = parent != frameParents_.end() ? parent->second : targetId_;
  }
  // The main frame is recognised only together with the page's own session. A child in another
  // process reports through its own session, so a source that is the main frame needs the page's
  // one instead.
  action.sourceFrame = frameInfo(source == targetId_ ? sessionId_ : sessionId, source, std::nullopt);
  auto decided = std::make_shared<bool>(false);
  delegate->decidePolicy(*this, action,
                         anchor_.bind([this, sessionId, id, mainFrame, proceed, decided](NavigationPolicy policy) {
                           if (*decided) return;
                           *decided = true;
                           if (policy == NavigationPolicy::allow) return proceed();
                           // Set before the request is failed, so that navigate() finds it when
                           // the browser answers with an error and does not report the cancelled
                           // load as a failed one.
                           if (mainFrame) cancelledByPolicy_ = true;
                           send(sessionId, "Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}});
                         }));
}

// Fails the request when the scheme's handler no longer exists. Otherwise the handler gets a task
// that collects the reply, and one complete answer goes to the browser.
void ChromiumWebView::serveScheme(const std::string& sessionId, const std::string& requestId, const std::string& url) {
  std::string scheme = url.substr(0, url.find(':'));
  auto it = configuration().urlSchemeHandlers.find(scheme);
  auto handler = it == configuration().urlSchemeHandlers.end() ? nullptr : it->second.lock();
  if (!handler) {
    send(sessionId, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}});
    return;
  }
  // Finished tasks and those their handlers let go of are dropped here, so the list does not grow
  // with each request.
  std::erase_if(tasks_, [](const std::weak_ptr<Task>& t) {
    auto task = t.lock();
    return !task || task->done();
  });
  auto task = std::make_shared<Task>(
      url, scheme,
      anchor_.bind([this, sessionId, requestId](int status, const std::map<std::string, std::string>& headers,
                                                std::string body) {
        // Only 100 to 599 is passed on as an HTTP status; a handler that reports 0 or 600 makes
        // the request fail.
        if (status < 100 || status > 599) {
          send(sessionId, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}});
          return;
        }
        Json fields = Json::array();
        for (const auto& [name, value] : headers) fields.push_back({{"name", name}, {"value", value}});
        // A reply the browser refuses (a malformed header field) fails the request
        // rather than leaving it pending.
        send(sessionId, "Fetch.fulfillRequest",
             {{"requestId", requestId},
              {"responseCode", status},
              {"responseHeaders", fields},
              {"body", base64Encode(asBytes(body))}},
             [this, sessionId, requestId](const ChromiumBrowser::Answer& r) {
               if (!r) send(sessionId, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}});
             });
      }));
  // Listed before the handler starts, because the handler may finish within that call or cause the
  // view to stop its tasks.
  tasks_.push_back(task);
  handler->startURLSchemeTask(*this, task);
}

// Sends the load once the page is ready. The generation is compared before sending and again on
// the answer, so a load that was replaced or stopped neither starts nor reports.
void ChromiumWebView::navigate(const std::string& url, int generation) {
  whenReady([this, url, generation] {
    if (generation != generation_) return;
    send(sessionId_, "Page.navigate", {{"url", schemeToLoopback(url, schemes_).value_or(url)}},
         [this, generation](const ChromiumBrowser::Answer& r) {
           if (generation != generation_) return;
           if (!r) return finishLoad(r.error());
           if (auto text = jsonString(*r, "errorText")) {
             if (cancelledByPolicy_) {
               cancelledByPolicy_ = false;
               // A load the policy refused ends quietly: the delegate made that decision and gets
               // no failure for it.
               loading_ = false;
               return;
             }
             return finishLoad(*text);
           }
           // A move within the document loads nothing.
           if (!jsonString(*r, "loaderId")) {
             // No load event will follow, so the end is told here. An answer with a loader id is
             // left to Page.loadEventFired.
             loading_ = false;
             if (auto d = navigationDelegate()) d->didFinishNavigation(*this);
           }
         });
  });
}

// Reports failures only; loads that succeed tell the delegate where their end is noticed.
void ChromiumWebView::finishLoad(const std::string& error) {
  loading_ = false;
  if (auto d = navigationDelegate()) d->didFailProvisionalNavigation(*this, error);
}

void ChromiumWebView::load(const std::string& url) {
  // Comes first, as reopening may switch to the fallback view, which the next line has to see.
  reopenIfTerminated();
  if (fallback_) return fallback_->load(url);
  // Kept for terminated(), which runs it again if the page ends while this load is under way.
  lastLoad_ = [this, url] { load(url); };
  shown_ = true;
  watchLiveness();
  int generation = ++generation_;
  loading_ = true;
  cancelledByPolicy_ = false;
  // Text left from an earlier loadHTMLString would otherwise answer this load's document request.
  pendingHTML_.reset();
  navigate(url, generation);
}

// With a base URL the text is served as the reply to that address; without one it is written into
// an empty page, where the delegate's policy still sees any document request that is paused.
void ChromiumWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  reopenIfTerminated();
  if (fallback_) return fallback_->loadHTMLString(html, baseURL);
  lastLoad_ = [this, html, baseURL] { loadHTMLString(html, baseURL); };
  shown_ = true;
  watchLiveness();
  int generation = ++generation_;
  loading_ = true;
  cancelledByPolicy_ = false;
  if (!baseURL.empty()) {
    // The document request for the base URL is answered with the text, so the page has
    // the base URL's origin.
    pendingHTML_ = html;
    auto base = originOf(baseURL);
    bool loopback = base.host == "127.0.0.1" || base.host == "localhost" || base.host == "[::1]";
    // Other base addresses, private schemes included, need no permission: navigate() maps them and
    // onRequestPaused supplies the text.
    if ((base.protocol != "http" && base.protocol != "https") || !loopback) return navigate(baseURL, generation);
    // A document handed over here has no address the browser saw, so it counts as public
    // and may not reach loopback; loaded from its loopback origin, it could.
    std::string origin = base.protocol + "://" + base.host;
    if (base.port) {
      origin += ':';
      origin += std::to_string(base.port);
    }
    return whenReady([this, origin, baseURL, generation] {
      for (const char* name : {"local-network-access", "local-network", "loopback-network"}) {
        Json params{{"permission", {{"name", name}}}, {"setting", "granted"}, {"origin", origin}};
        if (!contextId_.empty()) params["browserContextId"] = contextId_;
        // Sent without a reply, so a permission name the browser does not know is passed over. The
        // commands precede the navigation, so the grant is requested before the page runs.
        send("", "Browser.setPermission", params);
      }
      navigate(baseURL, generation);
    });
  }
  pendingHTML_.reset();
  whenReady([this, html, generation] {
    if (generation != generation_) return;
    // The empty page comes first so that the text does not land in the document of an earlier
    // load. Its answer is not examined; the command that follows reports a missing page.
    send(sessionId_, "Page.navigate", {{"url", "about:blank"}},
         [this, html, generation](const ChromiumBrowser::Answer&) {
           if (generation != generation_) return;
           send(sessionId_, "Page.setDocumentContent", {{"frameId", targetId_}, {"html", html}},
                [this, generation](const ChromiumBrowser::Answer& r) {
                  if (generation != generation_) return;
                  // The empty page may have set this. Cleared, it keeps a later load event from
                  // telling the delegate a second time that the load finished.
                  committed_ = false;
                  if (!r) return finishLoad(r.error());
                  loading_ = false;
                  if (auto d = navigationDelegate()) d->didFinishNavigation(*this);
                });
         });
  });
}

void ChromiumWebView::stopLoading() {
  if (fallback_) return fallback_->stopLoading();
  // Answers to the load in progress are ignored from here on, so the delegate hears neither
  // success nor failure of it. With `loading_` cleared, a page that ends now is not loaded again
  // either.
  ++generation_;
  loading_ = false;
  pendingHTML_.reset();
  whenReady([this] { send(sessionId_, "Page.stopLoading", Json::object()); });
}

void ChromiumWebView::evaluateJavaScript(const std::string& script,
                                         std::function<void(const ScriptResult&)> completion) {
  if (fallback_) return fallback_->evaluateJavaScript(script, std::move(completion));
  evaluate(script, false, std::move(completion));
}

// The body is wrapped into an expression whose promise is awaited, so the completion gets the
// settled value rather than the promise.
void ChromiumWebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                          std::function<void(const ScriptResult&)> completion) {
  if (fallback_) return fallback_->callAsyncJavaScript(body, arguments, std::move(completion));
  evaluate(asyncCallExpression(body, arguments), true, std::move(completion));
}

// Runs in the main frame. The value is returned as JSON, not as a reference into the page. A
// queued script is not tied to a load and still runs if the load before it was replaced.
void ChromiumWebView::evaluate(const std::string& script, bool awaitPromise,
                               std::function<void(const ScriptResult&)> completion) {
  whenReady([this, script, awaitPromise, completion = std::move(completion)] {
    Json params{{"expression", script}, {"returnByValue", true}, {"awaitPromise", awaitPromise}};
    // Without a completion no reply is registered, so an exception in the script goes unreported.
    if (!completion) return send(sessionId_, "Runtime.evaluate", params);
    send(sessionId_, "Runtime.evaluate", params,
         [completion](const ChromiumBrowser::Answer& r) { completion(scriptResultOf(r)); });
  });
}

// Views made here share this one browser; as it was handed in, none is started after it exits.
ChromiumWebViewFactory::ChromiumWebViewFactory(std::shared_ptr<ChromiumBrowser> browser, Executor& main)
    : browsers_(std::make_shared<ChromiumBrowserSource>(main, std::move(browser))), main_(main) {}

// Once the restart limit is spent, views come straight from the fallback factory. Before that, a
// view gets the factory along, so it can change over itself if the limit is reached during its
// life.
std::shared_ptr<WebView> ChromiumWebViewFactory::makeWebView(WebViewConfiguration configuration, Rect frame) {
  if (fallback_ && browsers_->exhausted()) return fallback_->makeWebView(std::move(configuration), frame);
  return std::make_shared<ChromiumWebView>(std::move(configuration), browsers_, main_, frame, fallback_);
}

}  // namespace qv
