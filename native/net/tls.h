#pragma once
// Internal to native/net: TLS context construction and per-connection peer checks.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "native/base/result.h"
#include "native/net/tls_options.h"

struct ssl_st;

namespace qv::net {

// A client context that verifies peers: system trust store plus options.extraCaPem. Fails
// when the extra PEM holds no usable certificate.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> makeClientTlsContext(const TlsOptions& options);

// Sets SNI (for names, not IP literals) and the expected host name or IP address, so the
// handshake fails unless the certificate matches `host`. Returns false on an OpenSSL error.
bool expectPeer(ssl_st* ssl, const std::string& host);

}  // namespace qv::net
