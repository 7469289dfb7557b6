#pragma once
// Server-side TLS context for the loopback test servers.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "tests/support/test_tls.h"

namespace qv::test {

inline std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const TestCertificate& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx->use_certificate_chain(boost::asio::buffer(cert.certPem));
  ctx->use_private_key(boost::asio::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

}  // namespace qv::test
