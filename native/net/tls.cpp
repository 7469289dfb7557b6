/*
 * Builds the TLS context that decides which certificate authorities are trusted, and ties each
 * connection to the host it is meant for. Both halves are needed: the context checks the chain,
 * and expectPeer, called on each stream before its handshake, checks that the certificate belongs
 * to that host.
 */
#include "native/net/tls.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "native/base/openssl_owners.h"

namespace qv::net {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>, std::string> makeClientTlsContext(const TlsOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  ctx->set_default_verify_paths();
  if (!options.extraCaPem.empty()) {
    // add_certificate_authority takes only the first certificate of a buffer; load them all.
    ossl::Bio bio(BIO_new_mem_buf(options.extraCaPem.data(), static_cast<int>(options.extraCaPem.size())));
    if (!bio) return Failure{std::string("extraCaPem could not be read")};
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    int added = 0;
    // The store takes its own reference, so cert still frees its own. A certificate that cannot be
    // added is skipped; one success is enough.
    while (ossl::X509Cert cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    // OpenSSL's error queue belongs to the thread, and a leftover entry could be taken for the
    // failure of a later TLS call.
    ERR_clear_error();  // the read loop ends on an expected "no start line"
    if (added == 0) return Failure{std::string("extraCaPem holds no certificate")};
  }
  return ctx;
}

bool expectPeer(ssl_st* ssl, const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) == 1;
  // SNI carries names only; an IP literal is never sent there.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace qv::net
