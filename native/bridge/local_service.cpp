#include "native/bridge/local_service.h"

#include <string_view>

#include "native/base/json.h"
#include "native/bridge/page_calls.h"
#include "native/bridge/page_messages.h"
#include "native/net/http_client.h"

namespace qv {

LocalService::LocalService(int64_t port, std::string token, std::string remoteToken, HttpClient& http, Executor& main)
    : port_(port), token_(std::move(token)), remoteToken_(std::move(remoteToken)), http_(http), main_(main) {}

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
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.followRedirects = false;  // the token headers never leave the loopback backend
  request.headers.emplace_back("X-QV-Token", token_);
  if (path.starts_with("/api/remote")) request.headers.emplace_back("X-QV-Remote-Token", remoteToken_);
  if (text) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*text);
  }
  return http_.send(std::move(request), main_, [completion = std::move(completion)](HttpResult r) {
    if (!r) return completion(Failure{LocalServiceError{transferErrorSentence(r.error()), "unreachable"}});
    std::optional<Json> reply;
    if (auto parsed = parseJson(r->body); parsed && parsed->is_object()) reply = std::move(*parsed);
    if (r->status == 200) return completion(std::move(reply));
    LocalServiceError error{kNoResult, std::nullopt};
    if (reply) {
      if (auto message = jsonString(*reply, "error")) error.sentence = std::move(*message);
      error.code = jsonString(*reply, "error_code");
    }
    completion(Failure{std::move(error)});
  });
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
