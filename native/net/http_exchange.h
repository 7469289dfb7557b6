#pragma once
// Internal to native/net: the parts of the HTTP client that need no connection, so they can
// be driven with plain bytes — reading one response, and where a redirect leads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "native/net/http_client.h"

namespace qv::net {

inline constexpr size_t kResponseHeaderLimit = 64 * 1024;

// Reads one response from `bytes` as the client reads it from a connection that closes after
// them: header block capped at kResponseHeaderLimit, body at `cap`, no body after HEAD. A
// failed read carries the client's text for it; finalUrl stays empty.
[[nodiscard]] HttpResult parseResponse(std::string_view bytes, size_t cap, bool head);

// A request as it stands before one connection.
struct HttpHop {
  std::string url;
  std::string method;
  std::string body;
  HttpHeaders headers;
};

bool isRedirect(int status);

// The next hop after `hop` was answered with redirect `status` to `location`; nullopt when
// the location does not resolve to an http or https URL.
std::optional<HttpHop> redirected(const HttpHop& hop, int status, std::string_view location);

}  // namespace qv::net
