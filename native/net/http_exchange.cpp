/*
 * Turns parsed or raw response bytes into the client's own result types and works out the request
 * that follows a redirect. None of it opens a connection or keeps state. The parser limits and
 * error texts are shared with the connected client, so parseResponse fails in the same words as a
 * real read.
 */
#include "native/net/http_exchange.h"

#include <boost/asio/buffer.hpp>
#include <initializer_list>

#include "native/net/http_parse.h"
#include "native/net/net_detail.h"
#include "native/net/url_parts.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (net::sameName(n, name)) return v;
  }
  return std::nullopt;
}

namespace net {

namespace {

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.secure == b.secure && sameName(a.host, b.host) && a.port == b.port;
}

void dropHeaders(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    for (auto n : names) {
      if (sameName(h.first, n)) return true;
    }
    return false;
  });
}

}  // namespace

void limitParser(ResponseParser& parser, size_t cap, bool head) {
  parser.header_limit(kResponseHeaderLimit);
  parser.body_limit(cap);
  if (head) parser.skip(true);
}

std::string readError(const beast::error_code& ec, size_t cap) {
  // transferErrorSentence recognizes this text by its first words.
  if (ec == http::error::body_limit) return "response exceeds " + std::to_string(cap) + " bytes";
  return "read: " + ec.message();
}

HttpHeaders headersOf(const StringResponse& res) {
  HttpHeaders out;
  for (const auto& field : res) out.emplace_back(field.name_string(), field.value());
  return out;
}

HttpResult parseResponse(std::string_view bytes, size_t cap, bool head) {
  // The same parser settings and error texts as a read from a connection; running out of
  // bytes is that connection closing.
  ResponseParser parser;
  limitParser(parser, cap, head);
  // Lets one put go on from the header into the body instead of stopping between them.
  parser.eager(true);
  beast::error_code ec;
  while (!parser.is_done()) {
    size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    // need_more is no failure: the loop offers the remaining bytes again and gives up only when
    // none are consumed.
    if (ec == http::error::need_more) ec = {};
    if (ec) break;
    if (used == 0) {  // it wants more than there is
      // The end of input completes a body that runs until close, but is an error for one shorter
      // than its Content-Length. With no bytes at all there was no response to finish.
      if (parser.got_some())
        parser.put_eof(ec);
      else
        ec = http::error::end_of_stream;
      break;
    }
  }
  if (ec) return Failure{readError(ec, cap)};
  StringResponse res = parser.release();
  HttpResponse out;
  out.status = res.result_int();
  out.headers = headersOf(res);
  out.body = std::move(res.body());
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<HttpHop> redirected(const HttpHop& hop, int status, std::string_view location) {
  auto parts = parseUrl(hop.url, "http", "https");
  auto next = resolveUrl(hop.url, std::string(location));
  auto nextParts = next ? parseUrl(*next, "http", "https") : std::nullopt;
  if (!parts || !nextParts) return std::nullopt;
  // Copied from the last hop, not the first request, so credentials dropped at one redirect stay
  // dropped even if a later one leads back to the first origin.
  HttpHop out = hop;
  out.url = *next;
  // 303, and 301/302 after POST, continue as GET without the body, as browsers do.
  if (status == 303 || ((status == 301 || status == 302) && out.method == "POST")) {
    // HEAD stays HEAD, since a GET would fetch a body the caller did not ask for. A 307 or 308
    // skips this block and repeats the method and body.
    if (out.method != "HEAD") out.method = "GET";
    out.body.clear();
    dropHeaders(out.headers, {"Content-Type", "Content-Length"});
  }
  // Credentials meant for one origin are not handed to another.
  if (!sameOrigin(*parts, *nextParts)) dropHeaders(out.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
  return out;
}

}  // namespace net

}  // namespace qv
