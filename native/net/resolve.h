#pragma once
// Internal to native/net: name lookup for the HTTP and WebSocket clients. Asio looks names
// up on a private thread it starts with an io_context's first lookup and throws when that
// thread cannot start; thrown out of a coroutine's await, that would end the network thread
// with every request on it. Here it is the lookup's failure, which fails the one request or
// connection that needed it; the next lookup tries to start the thread again.

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <string>

#include "native/base/asio_executor.h"

namespace qv::net {

// Completes with (error, endpoints): the error is empty on success, else "resolve: <why>"
// or the thread's failure (threadNotMade).
template <class Token>
auto resolveName(boost::asio::ip::tcp::resolver& resolver, const std::string& host, const std::string& port,
                 Token&& token) {
  using Results = boost::asio::ip::tcp::resolver::results_type;
  return boost::asio::async_initiate<Token, void(std::string, Results)>(
      [&resolver, host, port](auto handler) {
        // Shared, so the handler survives the lookup's operation when starting it throws.
        auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        try {
          resolver.async_resolve(host, port, [slot](const boost::system::error_code& ec, Results results) {
            std::move (**slot)(ec ? "resolve: " + ec.message() : std::string(), std::move(results));
          });
        } catch (const boost::system::system_error& e) {
          boost::asio::post(resolver.get_executor(),
                            [slot, why = e.code().message()] { std::move (**slot)(threadNotMade(why), Results()); });
        }
      },
      token);
}

}  // namespace qv::net
