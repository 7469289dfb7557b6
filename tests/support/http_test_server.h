#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (ephemeral port, own thread), optionally TLS.
// Replies are set per path (the query is ignored for matching); unknown paths get 404.
// Every request is logged before it is answered. All accessors are thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_tls.h"

namespace qv::test {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 200;
  TestHeaders headers;
  std::string body;
  double delay = 0;       // seconds before the reply is sent
  bool noAnswer = false;  // read the request, then never answer (connection stays open)
  bool held = false;      // sent when the test releases it (HttpTestServer::release)

  static HttpReply heldBack(HttpReply reply) {
    reply.held = true;
    return reply;
  }

  static HttpReply silence() {
    HttpReply r;
    r.noAnswer = true;
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  TestHeaders headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpReply(const RecordedRequest&)>;

  HttpTestServer();                                     // plain http
  explicit HttpTestServer(const TestCertificate& tls);  // https with this certificate
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const;
  // "http(s)://127.0.0.1:<port>" followed by pathAndQuery.
  std::string url(const std::string& pathAndQuery = "/") const;

  void setReply(const std::string& path, HttpReply reply);
  // The handler runs on the server thread for each request to `path`.
  void setHandler(const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were logged; false on time-out.
  bool waitForRequests(size_t count, double seconds) const;
  // Waits until the client of every logged request has read its reply and hung up, held
  // replies and ones never sent aside; false on time-out.
  bool waitUntilRepliesTaken(double seconds) const;

  // Replies held back and not yet released, and the release of the one at `index` (oldest
  // first), so that a test decides when, and in which order, they are answered.
  size_t heldReplies() const;
  void release(size_t index = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
