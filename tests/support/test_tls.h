#pragma once
// A throwaway certificate authority for TLS tests, generated in memory with OpenSSL (P-256).
// Nothing is written to disk; clients trust it through TlsOptions::extraCaPem.

#include <string>
#include <vector>

namespace qv::test {

struct TestCertificate {
  std::string certPem;  // leaf certificate
  std::string keyPem;   // its private key (PKCS#8)
};

class TestCa {
 public:
  TestCa();
  const std::string& certPem() const { return certPem_; }
  // A server certificate signed by this CA. Names that parse as IP addresses become IP
  // subject-alternative names, the rest DNS names.
  TestCertificate issue(const std::vector<std::string>& names) const;
  // The usual loopback certificate: 127.0.0.1 and localhost.
  TestCertificate issueLoopback() const { return issue({"127.0.0.1", "localhost"}); }

 private:
  std::string certPem_;
  std::string keyPem_;
};

}  // namespace qv::test
