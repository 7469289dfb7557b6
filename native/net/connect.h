#pragma once
// Internal to native/net: connecting the HTTP and WebSocket clients' streams. Asio opens a
// socket without close-on-exec; each one here is opened close-on-exec, so no program this
// one starts can hold a connection open.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>

namespace qv::net {

// Tries each endpoint in turn until one takes the connection; the last try's error when none
// does. An aborted try (the stream closed under it) ends the attempts at once.
inline boost::asio::awaitable<boost::system::error_code> connectEach(
    boost::beast::tcp_stream& stream, const boost::asio::ip::tcp::resolver::results_type& endpoints) {
  boost::system::error_code ec = boost::asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      continue;
    }
    stream.socket().assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await stream.async_connect(endpoint, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec || ec == boost::asio::error::operation_aborted) co_return ec;
  }
  co_return ec;
}

}  // namespace qv::net
