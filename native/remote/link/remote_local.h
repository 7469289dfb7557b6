#pragma once
// The phone link's way to the local backend: JSON requests under "/api/remote" on
// 127.0.0.1, carrying the two per-launch tokens. The endpoint is set once at launch and
// shared by the process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/base/result.h"

namespace qv {

class HttpClient;

struct RemoteLocalEndpoint {
  int64_t port = 0;     // 0: not configured, or refused
  std::string token;    // sent as "X-QV-Remote-Token"
  std::string qvToken;  // sent as "X-QV-Token"
};

namespace RemoteLocalConfig {
// Stores the endpoint: a port outside 1024...65535 as 0, a remote token shorter than 24
// characters as "". Any thread.
void configure(int64_t port, const std::string& remoteToken, const std::string& qvToken = "");
RemoteLocalEndpoint localEndpoint();
}  // namespace RemoteLocalConfig

// The backend's answer: its status, and the body when that is a JSON object.
struct RemoteLocalReply {
  RemoteLocalReply() = default;
  RemoteLocalReply(int status, std::shared_ptr<const Json> object) : object(std::move(object)), status(status) {}
  // The status is declared last: declared first, an optimised GCC 12 build wrongly warns
  // that moving a failed RemoteLocalResult may read it uninitialized.
  std::shared_ptr<const Json> object;
  int status = 0;
};
// An answer, or why none arrived (the request was refused here, or the exchange failed).
using RemoteLocalResult = Result<RemoteLocalReply, std::string>;

class RemoteLocal {
 public:
  using Completion = std::function<void(RemoteLocalResult)>;
  virtual ~RemoteLocal() = default;
  // GET without a body, POST with one. Exactly one completion: synchronously when refused.
  virtual void request(const std::string& path, const std::optional<Json>& body, double timeout,
                       Completion completion) = 0;
};

class RemoteLocalHTTP final : public RemoteLocal {
 public:
  // Answers are delivered on `replies`; `http` and `replies` must outlive the client.
  RemoteLocalHTTP(HttpClient& http, Executor& replies) : http_(http), replies_(replies) {}
  void request(const std::string& path, const std::optional<Json>& body, double timeout,
               Completion completion) override;

 private:
  HttpClient& http_;
  Executor& replies_;
};

}  // namespace qv
