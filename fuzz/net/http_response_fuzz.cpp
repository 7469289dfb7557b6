// Raw bytes as a server's whole reply to the HTTP client, then the redirect it asks for.
// Input: one flag byte (method, base URL, whether the request carries credentials), then the
// reply as it comes off the connection.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "native/net/http_exchange.h"
#include "native/net/url_parts.h"

namespace {

using qv::fuzz::check;

// Equals 131072, the number spelled out in the error text expected below, so the two must change
// together.
constexpr size_t kCap = 128 * 1024;

// The explicit length 3 keeps the NUL in the searched set; taken as a plain C string, the literal
// would end before it.
bool plainValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Compares scheme security, host and port, and ignores the path. If either URL fails to parse the
// answer is false, which makes the caller demand that the secrets are gone.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto pa = qv::net::parseUrl(a, "http", "https"), pb = qv::net::parseUrl(b, "http", "https");
  return pa && pb && pa->secure == pb->secure && pa->host == pb->host && pa->port == pb->port;
}

void checkRedirect(const qv::net::HttpHop& hop, int status, const std::string& location) {
  auto next = qv::net::redirected(hop, status, location);
  if (!next) return;
  check(qv::net::parseUrl(next->url, "http", "https").has_value());
  check(next->url.find('#') == std::string::npos);
  // A resolved URL resolves to itself.
  check(qv::net::resolveUrl(next->url, next->url) == next->url);
  // 303 changes the method whatever it was, but 301 and 302 change only POST. So a PUT answered
  // with 302 stays a PUT with its body, and a HEAD answered with 303 stays a HEAD.
  bool toGet = status == 303 || ((status == 301 || status == 302) && hop.method == "POST");
  if (toGet) {
    check(next->body.empty() && next->method == (hop.method == "HEAD" ? "HEAD" : "GET"));
    // These headers describe a body that has just been dropped.
    check(!qv::findHeader(next->headers, "Content-Type") && !qv::findHeader(next->headers, "Content-Length"));
  } else {
    check(next->method == hop.method && next->body == hop.body);
  }
  // The two bases differ in scheme and port, so a redirect from one to the other already counts as
  // leaving the origin.
  if (!sameOrigin(hop.url, next->url)) {
    for (const char* secret : {"Authorization", "Cookie", "Proxy-Authorization"})
      check(!qv::findHeader(next->headers, secret));
  } else if (!toGet) {
    // With origin and method kept, the header list must come through unchanged, credentials
    // included.
    check(next->headers == hop.headers);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::array<const char*, 4> methods = {"GET", "POST", "HEAD", "PUT"};
  static const std::array<const char*, 2> bases = {"http://127.0.0.1:8080/dir/page?x=1",
                                                   "https://127.0.0.1:8443/dir/page"};
  // Bits 0 and 1 pick the method, bit 2 the base and bit 3 the credentials: 13 (8 + 4 + 1) is a
  // POST to the https base with credentials.
  const uint8_t flags = data[0];
  qv::net::HttpHop hop{bases[(flags >> 2) & 1], methods[flags & 3], "", {}};
  if (hop.method == "POST" || hop.method == "PUT") {
    hop.body = "payload";
    hop.headers.emplace_back("Content-Type", "text/plain");
  }
  if (flags & 8) {
    hop.headers.emplace_back("Authorization", "Bearer t");
    hop.headers.emplace_back("Cookie", "c=1");
  }
  hop.headers.emplace_back("X-Other", "kept");

  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool head = hop.method == "HEAD";
  // The parser has to be told about HEAD because such a reply carries no body even when its
  // headers announce a length.
  auto response = qv::net::parseResponse(bytes, kCap, head);
  if (!response) {
    // A failed parse must report one of these two forms; a new error text in the parser needs a
    // matching case here.
    check(response.error().starts_with("read: ") || response.error() == "response exceeds 131072 bytes");
    return 0;
  }
  check(response->status >= 0 && response->status <= 999);
  check(response->body.size() <= kCap);
  if (head) check(response->body.empty());
  for (const auto& [name, value] : response->headers) check(!name.empty() && plainValue(value));

  auto location = qv::findHeader(response->headers, "Location");
  // A redirect status with a missing or empty Location is not followed.
  if (qv::net::isRedirect(response->status) && location && !location->empty())
    checkRedirect(hop, response->status, *location);
  return 0;
}
