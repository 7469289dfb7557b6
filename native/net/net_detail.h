#pragma once
// Internal to native/net: small helpers shared by the HTTP and WebSocket clients.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "native/base/ascii.h"

namespace qv::net {

// Header names and values may come from outside input: refuse anything that could split
// the header block (CR, LF, NUL) or an empty/odd name.
inline bool safeHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

inline bool sameName(std::string_view a, std::string_view b) { return ascii::equalsIgnoringCase(a, b); }

// A TLS handshake error with the certificate check's own reason when there is one.
inline std::string describeHandshakeError(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake: " + ec.message();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  return text;
}

}  // namespace qv::net
