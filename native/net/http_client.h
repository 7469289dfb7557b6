#pragma once
// HTTP/1.1 client for http and https. Requests run on the client's own network thread; each
// completion is posted to the executor the caller names. No proxy is ever used: the
// environment's proxy variables are not read.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/base/executor.h"
#include "native/base/result.h"
#include "native/net/tls_options.h"

namespace qv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header named `name`.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  double timeout = 60;                  // total seconds, redirects included
  bool followRedirects = true;          // false: a 3xx is returned as the response
  size_t maxResponseBytes = 16u << 20;  // body cap; a larger body fails the request
};

// A reply that arrived, whatever its status.
struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string finalUrl;  // after redirects
  bool is2xx() const { return status >= 200 && status < 300; }
};

// A reply, or the transport failure that left none (a short text such as "timed out").
using HttpResult = Result<HttpResponse, std::string>;

// A transport failure as one whole sentence for a person or a model to read
// ("The request timed out."); `error` is the failure's own short text.
std::string transferErrorSentence(std::string_view error);

class HttpClient {
 public:
  static constexpr int kMaxRedirects = 5;

  // When tls.extraCaPem is set but unusable, every request fails with the reason. Throws
  // std::system_error when its network thread cannot start: the program makes its clients
  // while it starts, which that ends.
  explicit HttpClient(TlsOptions tls = {});
  // Stops the network thread; completions not yet run are dropped.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts `request`; `done` runs once on `replyOn` unless the handle is cancelled first.
  // Cancel from `replyOn` to be sure `done` does not run; cancelling also aborts the I/O.
  // `replyOn` must outlive the client, or every request sent with it must be cancelled first.
  TaskHandle send(HttpRequest request, Executor& replyOn, std::function<void(HttpResult)> done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  // Lives as long as the client. Replies go to each caller's own queue, so this is a flag
  // read on many sequences (the lock is atomic), not an anchor of one.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);  // last member
};

}  // namespace qv
