#include "native/bridge/local_service.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/bridge/page_calls.h"
#include "native/bridge/page_messages.h"
#include "native/net/http_client.h"

namespace qv {

namespace {

// How soon a cancel of a request that waited reaches the client: its caller holds a handle
// of ours, which the client cannot see.
constexpr double kWatchInterval = 0.1;

// `starting`: the backend has not answered yet, so a request that cannot reach it is expected
// and not logged; its caller hears of it all the same.
void deliver(const std::string& path, const LocalService::Completion& completion, HttpResult r, bool starting) {
  if (!r) {
    // The path and the sentence only: the body is the user's and the headers carry the tokens.
    std::string sentence = transferErrorSentence(r.error());
    if (!starting) logLine("Quorvel: local request " + path + " failed: " + sentence);
    return completion(Failure{LocalServiceError{std::move(sentence), "unreachable"}});
  }
  std::optional<Json> reply;
  if (auto parsed = parseJson(r->body); parsed && parsed->is_object()) reply = std::move(*parsed);
  if (r->status == 200) return completion(std::move(reply));
  LocalServiceError error{LocalService::kNoResult, std::nullopt};
  if (reply) {
    if (auto message = jsonString(*reply, "error")) error.sentence = std::move(*message);
    error.code = jsonString(*reply, "error_code");
  }
  completion(Failure{std::move(error)});
}

// One line for the requests a quit leaves without an answer: how many, and each path with
// its count, in the order they were first asked.
std::string unansweredAtQuit(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, size_t>> counts;
  for (const auto& path : paths) {
    auto it = std::find_if(counts.begin(), counts.end(), [&path](const auto& c) { return c.first == path; });
    if (it == counts.end())
      counts.emplace_back(path, 1);
    else
      ++it->second;
  }
  std::string line = "Quorvel quit before the backend answered " + std::to_string(paths.size()) +
                     (paths.size() == 1 ? " request: " : " requests: ");
  for (size_t i = 0; i < counts.size(); ++i)
    line += (i ? ", " : "") + counts[i].first + " (\u00d7" + std::to_string(counts[i].second) + ")";
  return line + ".";
}

}  // namespace

struct LocalService::Request {
  std::string path;
  HttpRequest http;
  Completion completion;
  // The caller's handle when the request had to wait; none when the caller holds the client's.
  std::shared_ptr<std::atomic<bool>> cancelled;
  TaskHandle sent;  // the client's, once sent

  bool cancelledByCaller() const { return cancelled ? cancelled->load() : !sent.active(); }
};

LocalService::LocalService(int64_t port, std::string token, std::string remoteToken, HttpClient& http, Executor& main)
    : port_(port), token_(std::move(token)), remoteToken_(std::move(remoteToken)), http_(http), main_(main) {}

LocalService::~LocalService() { watch_.cancel(); }

std::optional<TaskHandle> LocalService::localRequest(const std::string& path, std::optional<Json> body,
                                                     Completion completion) {
  return localRequest(path, std::move(body), kDefaultTimeout, std::move(completion));
}

std::optional<TaskHandle> LocalService::localRequest(const std::string& path, std::optional<Json> body, double timeout,
                                                     Completion completion) {
  static constexpr std::string_view prefixes[] = {"/api/agent",  "/api/integrations",   "/api/referral",
                                                  "/api/remote", "/api/project-action", "/api/file/"};
  bool allowed = false;
  for (auto p : prefixes) allowed = allowed || path.starts_with(p);
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::optional<std::string> text;
  if (body) text = PageCalls::encode(*body);
  if (!allowed || path.find("..") != std::string::npos || !parseURL(url) || (body && !text)) {
    completion(Failure{LocalServiceError{kInvalidService, std::nullopt}});
    return std::nullopt;
  }
  auto request = std::make_shared<Request>();
  request->path = path;
  request->completion = std::move(completion);
  HttpRequest& http = request->http;
  http.url = url;
  http.timeout = timeout;
  http.followRedirects = false;  // the token headers never leave the loopback backend
  http.headers.emplace_back("X-QV-Token", token_);
  if (path.starts_with("/api/remote")) http.headers.emplace_back("X-QV-Remote-Token", remoteToken_);
  if (text) {
    http.method = "POST";
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = std::move(*text);
  }
  pump();
  if (waiting_.empty() && inFlight_.size() < kMaxInFlight) {
    send(request);
    return request->sent;
  }
  request->cancelled = std::make_shared<std::atomic<bool>>(false);
  waiting_.push_back(request);
  if (!watch_.active()) watch_ = main_.repeat(kWatchInterval, anchor_.bind([this] { pump(); }));
  return TaskHandle(request->cancelled);
}

void LocalService::send(const std::shared_ptr<Request>& request) {
  // The reply reaches its caller even when the service has gone; only the queue needs it.
  request->sent =
      http_.send(std::move(request->http), main_,
                 [request, answered = answered_,
                  released = anchor_.bind([this, request] { release(request); })](HttpResult result) mutable {
                   bool cancelled = request->cancelled && request->cancelled->load();
                   if (result) *answered = true;
                   released();
                   if (!cancelled) deliver(request->path, request->completion, std::move(result), !*answered);
                 });
  inFlight_.push_back(request);
}

void LocalService::release(const std::shared_ptr<Request>& request) {
  std::erase(inFlight_, request);
  pump();
}

void LocalService::pump() {
  std::erase_if(inFlight_, [](const std::shared_ptr<Request>& r) {
    if (!r->cancelledByCaller()) return false;
    r->sent.cancel();  // aborts the exchange of one that waited; the client sends no reply
    return true;
  });
  std::erase_if(waiting_, [](const std::shared_ptr<Request>& r) { return r->cancelled->load(); });
  while (!holding_ && inFlight_.size() < kMaxInFlight && !waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    send(next);
  }
  bool watched = !waiting_.empty() || std::any_of(inFlight_.begin(), inFlight_.end(),
                                                  [](const std::shared_ptr<Request>& r) { return bool(r->cancelled); });
  if (!watched) watch_.cancel();
  settleIf(false);
}

void LocalService::settle(Task settled) {
  settled_ = std::move(settled);
  sendingBound_ = main_.postAfter(kQuitSending, anchor_.bind([this] {
    holding_ = true;
    answeringBound_ = main_.postAfter(kQuitAnswering, anchor_.bind([this] {
      pump();
      settleIf(true);
    }));
    pump();
  }));
  pump();
}

void LocalService::cutShort() {
  if (!settled_) return;
  holding_ = true;
  pump();  // forgets what its callers cancelled
  settleIf(true);
}

void LocalService::settleIf(bool now) {
  if (!settled_) return;
  const bool open = !inFlight_.empty() || (!holding_ && !waiting_.empty());
  if (open && !now) return;
  std::vector<std::string> unanswered;
  for (const auto& r : inFlight_) unanswered.push_back(r->path);
  for (const auto& r : waiting_) unanswered.push_back(r->path);
  if (!unanswered.empty()) logLine(unansweredAtQuit(unanswered));
  holding_ = true;
  waiting_.clear();
  sendingBound_.cancel();
  answeringBound_.cancel();
  auto settled = std::move(settled_);
  settled_ = nullptr;
  settled();
}

std::optional<TaskHandle> LocalService::agentRequest(const std::string& path, std::optional<Json> body,
                                                     Completion completion) {
  if (!path.starts_with("/api/agent")) {
    completion(Failure{LocalServiceError{kInvalidAgentService, std::nullopt}});
    return std::nullopt;
  }
  return localRequest(path, std::move(body), kDefaultTimeout, std::move(completion));
}

}  // namespace qv
