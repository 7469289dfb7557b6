// TLS: the clients verify the peer's chain and its host name; tests trust their CA by option.

#include <gtest/gtest.h>

#include "native/base/asio_executor.h"
#include "native/net/http_client.h"
#include "tests/net/net_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_tls.h"

namespace qv {
namespace {

using test::fetch;
using test::get;

class TlsTest : public ::testing::Test {
 protected:
  static const test::TestCa& ca() {
    static const test::TestCa instance;
    return instance;
  }
  SerialQueue replies{"test.replies"};
};

TEST_F(TlsTest, HttpsTrustsTheTestCaOnlyWhenGiven) {
  test::HttpTestServer server(ca().issueLoopback());
  server.setReply("/x", {200, {}, "secret"});

  HttpClient trusting(TlsOptions{ca().certPem()});
  auto r = fetch(trusting, replies.executor(), get(server.url("/x")));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "secret");
  // By name as well as by address.
  r = fetch(trusting, replies.executor(), get("https://localhost:" + std::to_string(server.port()) + "/x"));
  EXPECT_TRUE(r.ok()) << r.error;

  HttpClient plain;
  r = fetch(plain, replies.executor(), get(server.url("/x")));
  EXPECT_NE(r.error.find("certificate verify failed"), std::string::npos) << r.error;
  EXPECT_EQ(r.body, "");
}

TEST_F(TlsTest, HttpsRefusesACertificateForAnotherHost) {
  test::HttpTestServer server(ca().issue({"other.example", "10.9.8.7"}));
  server.setReply("/x", {200, {}, "secret"});
  HttpClient client(TlsOptions{ca().certPem()});
  auto r = fetch(client, replies.executor(), get(server.url("/x")));
  EXPECT_NE(r.error.find("mismatch"), std::string::npos) << r.error;
  r = fetch(client, replies.executor(), get("https://localhost:" + std::to_string(server.port()) + "/x"));
  EXPECT_NE(r.error.find("mismatch"), std::string::npos) << r.error;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, UnusableExtraCaIsRefused) {
  EXPECT_THROW(HttpClient(TlsOptions{"not a certificate"}), std::runtime_error);
}

}  // namespace
}  // namespace qv
