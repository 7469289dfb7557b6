#pragma once
// Internal to native/net: the response parser's settings and error texts, shared by reads from
// a connection and reads from plain bytes.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>

#include "native/net/http_client.h"

namespace qv::net {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::string_body>;
using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;

void limitParser(ResponseParser& parser, size_t cap, bool head);
std::string readError(const boost::beast::error_code& ec, size_t cap);
HttpHeaders headersOf(const StringResponse& res);

}  // namespace qv::net
