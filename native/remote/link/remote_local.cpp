/*
 * Keeps one process-wide endpoint behind a mutex and sends JSON requests to it over loopback HTTP.
 * Unusable settings are blanked when stored, so a request only tests for zero or empty values.
 * Each request takes its own copy of the endpoint, checks it together with the path, and turns the
 * HTTP client's result into a reply or a failure.
 */
#include "native/remote/link/remote_local.h"

#include <mutex>

#include "native/base/json.h"
#include "native/net/http_client.h"

namespace qv {

namespace {

std::mutex& endpointLock() {
  static std::mutex lock;
  return lock;
}

RemoteLocalEndpoint& endpoint() {
  static RemoteLocalEndpoint value;
  return value;
}

}  // namespace

// Port 80 is stored as 0 and a 23-character remote token as "", with no error here; request() then
// answers "refused".
void RemoteLocalConfig::configure(int64_t port, const std::string& remoteToken, const std::string& qvToken) {
  RemoteLocalEndpoint value{port >= 1024 && port <= 65535 ? port : 0, remoteToken.size() >= 24 ? remoteToken : "",
                            qvToken};
  std::lock_guard lock(endpointLock());
  endpoint() = std::move(value);
}

RemoteLocalEndpoint RemoteLocalConfig::localEndpoint() {
  std::lock_guard lock(endpointLock());
  // The copy is made before the guard unlocks, so the port and both tokens come from the same
  // configure() call.
  return endpoint();
}

void RemoteLocalHTTP::request(const std::string& path, const std::optional<Json>& body, double timeout,
                              Completion completion) {
  auto ep = RemoteLocalConfig::localEndpoint();
  if (ep.port <= 0 || ep.token.empty() || ep.qvToken.empty() || path.rfind("/api/remote", 0) != 0 ||
      path.find("..") != std::string::npos || path.find_first_of(" \t\r\n#\\") != std::string::npos) {
    completion(Failure{std::string("refused")});
    return;
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ep.port) + path;
  request.timeout = timeout;
  request.followRedirects = false;
  request.headers = {{"X-QV-Token", ep.qvToken}, {"X-QV-Remote-Token", ep.token}};
  if (body) {
    if (!body->is_object()) {
      completion(Failure{std::string("the body is not an object")});
      return;
    }
    // dump() throws on a string that is not valid UTF-8; caught here, it becomes an ordinary
    // failure.
    try {
      request.body = body->dump();
    } catch (const std::exception&) {
      completion(Failure{std::string("the body cannot be encoded")});
      return;
    }
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
  }
  http_.send(std::move(request), replies_, [completion = std::move(completion)](HttpResult response) {
    if (!response) {
      completion(Failure{response.error()});
      return;
    }
    // Any HTTP status counts as an answer, 500 included; the object stays null unless the body
    // parses as a JSON object.
    RemoteLocalReply reply{response->status, nullptr};
    if (auto value = parseJson(response->body); value && value->is_object()) {
      reply.object = std::make_shared<const Json>(std::move(*value));
    }
    completion(std::move(reply));
  });
}

}  // namespace qv
