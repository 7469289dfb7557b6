#pragma once
// The application's one gate for JSON calls to the local backend on 127.0.0.1: a fixed list
// of path prefixes, the per-launch token headers, GET or JSON POST with a time-out, and one
// result on the main queue: the reply, or an error sentence with an optional code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/base/result.h"

namespace qv {

class HttpClient;

struct LocalServiceError {
  std::string sentence;             // always set, fit to show
  std::optional<std::string> code;  // "unreachable", or the backend's "error_code"
};

// Success is a 200; its value is the reply body when that is a JSON object, else nothing.
using LocalReply = Result<std::optional<Json>, LocalServiceError>;

class LocalService {
 public:
  static constexpr const char* kInvalidService = "Invalid local service.";
  static constexpr const char* kInvalidAgentService = "Invalid local agent service.";
  static constexpr const char* kNoResult = "The local agent service did not return a result.";
  static constexpr double kDefaultTimeout = 15;

  using Completion = std::function<void(LocalReply reply)>;

  // Tokens are secrets: they go into request headers and nowhere else.
  LocalService(int64_t port, std::string token, std::string remoteToken, HttpClient& http, Executor& main);

  // Nothing when refused; the completion has then already run, on the calling thread.
  // A body that cannot be written as JSON is refused the same way, never sent empty.
  std::optional<TaskHandle> localRequest(const std::string& path, std::optional<Json> body, double timeout,
                                         Completion completion);
  std::optional<TaskHandle> localRequest(const std::string& path, std::optional<Json> body, Completion completion);
  std::optional<TaskHandle> agentRequest(const std::string& path, std::optional<Json> body, Completion completion);

  int64_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& remoteToken() const { return remoteToken_; }

 private:
  int64_t port_;
  std::string token_;
  std::string remoteToken_;
  HttpClient& http_;
  Executor& main_;
};

}  // namespace qv
