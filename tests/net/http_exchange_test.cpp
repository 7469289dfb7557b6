/*
 * Checks two steps of an HTTP exchange on plain values, without a network. parseResponse turns raw
 * bytes into a response or an error text, and redirected works out the next request from the
 * current one, a redirect status and a Location. Each test runs a table of cases through its
 * function.
 */
#include "native/net/http_exchange.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

TEST(HttpExchangeTest, ResponsesReadFromBytes) {
  // cap is the largest body allowed, and head marks the reply to a HEAD request, which has no body
  // whatever its Content-Length says. When error is not empty, status and body are not looked at.
  struct Case {
    const char* bytes;
    size_t cap;
    bool head;
    int status;
    const char* body;
    const char* error;
  };
  // The HEAD row passes although its stated length of 100 exceeds the cap of 10. With no length
  // given, the body runs to the end of the bytes. Input that stops midway is a partial message,
  // while no input at all is an end of stream.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, false, 200, "hello", ""},
      {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", 100, false, 201,
       "hello", ""},
      {"HTTP/1.0 200 OK\r\n\r\nuntil close", 100, false, 200, "until close", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 10, true, 200, "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", 5, false, 0, "", "response exceeds 5 bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 100, false, 0, "", "read: partial message"},
      {"HTTP/1.1 200 OK\r\nContent-Le", 100, false, 0, "", "read: partial message"},
      {"", 100, false, 0, "", "read: end of stream"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 100, false, 0, "", "read: bad status"},
  };
  for (const auto& c : cases) {
    auto r = parseResponse(c.bytes, c.cap, c.head);
    if (*c.error) {
      // A response that wrongly succeeds counts as an empty text, which cannot equal the expected
      // error.
      EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.bytes;
      continue;
    }
    ASSERT_TRUE(r) << c.bytes << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.bytes;
    EXPECT_EQ(r->body, c.body) << c.bytes;
  }
  auto r = parseResponse("HTTP/1.1 302 Found\r\nLocation: /a\r\nlocation: /b\r\nContent-Length: 0\r\n\r\n", 10, false);
  ASSERT_TRUE(r);
  // When a header is repeated, the first one wins, whatever the case of its name.
  EXPECT_EQ(findHeader(r->headers, "LOCATION"), "/a");
}

TEST(HttpExchangeTest, RedirectsRewriteMethodAndKeepCredentialsToTheirOrigin) {
  const HttpHeaders sent = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}, {"X-Other", "kept"}};
  struct Case {
    const char* method;
    int status;
    const char* location;
    std::optional<std::string> url;  // nothing: refused
    const char* nextMethod;
    bool keepsBody;
    bool keepsAuthorization;
  };
  // A 303 turns POST into GET but leaves HEAD alone, and a 301 leaves PUT as it is. From
  // /dir/page, ../to resolves to /to, and the fragment is dropped. A change of scheme or port
  // alone is enough to lose Authorization.
  const Case cases[] = {
      {"POST", 303, "../to?q=1#f", "http://127.0.0.1:8080/to?q=1", "GET", false, true},
      {"POST", 302, "/to", "http://127.0.0.1:8080/to", "GET", false, true},
      {"POST", 307, "/to", "http://127.0.0.1:8080/to", "POST", true, true},
      {"PUT", 301, "/to", "http://127.0.0.1:8080/to", "PUT", true, true},
      {"HEAD", 303, "/to", "http://127.0.0.1:8080/to", "HEAD", false, true},
      {"POST", 308, "https://127.0.0.1:8080/to", "https://127.0.0.1:8080/to", "POST", true, false},
      {"POST", 307, "http://127.0.0.1:8081/to", "http://127.0.0.1:8081/to", "POST", true, false},
      {"POST", 302, "mailto:a@b.co", std::nullopt, "", false, false},
      {"POST", 302, "http://user@127.0.0.1/", std::nullopt, "", false, false},
      {"POST", 302, "http://[::1", std::nullopt, "", false, false},
      // Not a port: a path that does not start at the root cannot be requested.
      {"POST", 303, "https://127.0.40:.4813te~/../../../.", std::nullopt, "", false, false},
      {"GET", 302, "http://127.0.0.1:x/b", std::nullopt, "", false, false},
  };
  for (const auto& c : cases) {
    HttpHop hop{"http://127.0.0.1:8080/dir/page", c.method, "payload", sent};
    auto next = redirected(hop, c.status, c.location);
    // Past this line both are set or both are empty, so the expected address can be read once next
    // is known to exist.
    ASSERT_EQ(next.has_value(), c.url.has_value()) << c.location;
    if (!next) continue;
    EXPECT_EQ(next->url, *c.url);
    EXPECT_EQ(next->method, c.nextMethod) << c.location;
    EXPECT_EQ(next->body, c.keepsBody ? "payload" : "") << c.location;
    // Content-Type describes the body, so it stays or goes with it.
    EXPECT_EQ(findHeader(next->headers, "Content-Type").has_value(), c.keepsBody) << c.location;
    EXPECT_EQ(findHeader(next->headers, "Authorization").has_value(), c.keepsAuthorization) << c.location;
    EXPECT_EQ(findHeader(next->headers, "X-Other"), "kept");
  }
}

}  // namespace
}  // namespace qv::net
