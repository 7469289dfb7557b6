#pragma once
// Internal to native/net: the pieces of an http(s)/ws(s) URL a client connects with.

#include <optional>
#include <string>

namespace qv::net {

struct UrlParts {
  bool secure = false;     // https or wss
  std::string host;        // without IPv6 brackets
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // host[:port] as sent in Host
  std::string target;      // path and query, "/" when empty; never the fragment
};

// Accepts absolute URLs whose scheme is one of `plain`/`secure` (e.g. "http"/"https").
[[nodiscard]] std::optional<UrlParts> parseUrl(const std::string& url, const char* plain, const char* secure);

// Resolves a Location header value against the URL it came from; nullopt when unusable.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference);

}  // namespace qv::net
