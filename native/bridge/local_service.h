#pragma once
// The application's one gate for JSON calls to the local backend on 127.0.0.1: a fixed list
// of path prefixes, the per-launch token headers, GET or JSON POST with a time-out, and one
// result on the main queue: the reply, or an error sentence with an optional code.
//
// At most kMaxInFlight requests are open at once; the rest wait, first come first sent, so a
// burst (a batch of invitations handed over at once) neither runs the program out of
// descriptors nor overflows the backend's listen queue. A request's time-out counts from
// when it is sent. A request that leaves without an answer is logged with its path, once the
// backend has answered any: before, it is still starting.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // The development backend accepts on one thread with a listen queue of five.
  static constexpr size_t kMaxInFlight = 4;

  using Completion = std::function<void(LocalReply reply)>;

  // Tokens are secrets: they go into request headers and nowhere else.
  LocalService(int64_t port, std::string token, std::string remoteToken, HttpClient& http, Executor& main);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Call on the main queue. Nothing when refused; the completion has then already run, on
  // the calling thread. A body that cannot be written as JSON is refused the same way, never
  // sent empty. Cancelling, as with the HTTP client, means the completion never runs when
  // cancelled on the main queue; a waiting request is then never sent.
  std::optional<TaskHandle> localRequest(const std::string& path, std::optional<Json> body, double timeout,
                                         Completion completion);
  std::optional<TaskHandle> localRequest(const std::string& path, std::optional<Json> body, Completion completion);
  std::optional<TaskHandle> agentRequest(const std::string& path, std::optional<Json> body, Completion completion);

  // At quit: what waits is still sent, as places free, for at most kQuitSending seconds, and
  // what is then open may take kQuitAnswering more to be answered. Runs `settled` on the
  // main queue as soon as every request has its answer, at the bound, or when cut short,
  // after one line naming those that had none (how many, and their paths); at once when
  // nothing waits or is open. What still waits then is never sent.
  static constexpr double kQuitSending = 3;
  static constexpr double kQuitAnswering = 1;
  void settle(Task settled);
  // Settles at once: a second request to quit, or a main queue that no longer runs.
  void cutShort();

  int64_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& remoteToken() const { return remoteToken_; }

 private:
  struct Request;
  void send(const std::shared_ptr<Request>& request);
  // Frees the places of requests their callers cancelled and sends what waits for them.
  void pump();
  void release(const std::shared_ptr<Request>& request);
  // Ends the settling once nothing is open and nothing waits to be sent, or at once when `now`.
  void settleIf(bool now);

  int64_t port_;
  std::string token_;
  std::string remoteToken_;
  HttpClient& http_;
  Executor& main_;
  std::vector<std::shared_ptr<Request>> inFlight_;
  std::deque<std::shared_ptr<Request>> waiting_;
  TaskHandle watch_;      // while any request has waited: looks for cancels the client cannot see
  Task settled_;          // while the quit waits on the requests
  bool holding_ = false;  // the quit sends nothing more
  ScopedTask sendingBound_, answeringBound_;
  // Whether the backend has answered any request; shared with replies that outlive the service.
  std::shared_ptr<bool> answered_ = std::make_shared<bool>(false);
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
