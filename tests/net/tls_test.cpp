// TLS: the clients verify the peer's chain and its host name; tests trust their CA by option.

#include <gtest/gtest.h>

#include "native/base/asio_executor.h"
#include "native/net/http_client.h"
#include "native/net/websocket_client.h"
#include "tests/net/net_test_util.h"
#include "tests/net/ws_events.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_on.h"
#include "tests/support/test_tls.h"
#include "tests/support/ws_test_server.h"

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
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secret");
  // By name as well as by address.
  r = fetch(trusting, replies.executor(), get("https://localhost:" + std::to_string(server.port()) + "/x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);

  HttpClient plain;
  r = fetch(plain, replies.executor(), get(server.url("/x")));
  EXPECT_NE(test::errorOf(r).find("certificate verify failed"), std::string::npos) << test::errorOf(r);
}

TEST_F(TlsTest, HttpsRefusesACertificateForAnotherHost) {
  test::HttpTestServer server(ca().issue({"other.example", "10.9.8.7"}));
  server.setReply("/x", {200, {}, "secret"});
  HttpClient client(TlsOptions{ca().certPem()});
  auto r = fetch(client, replies.executor(), get(server.url("/x")));
  EXPECT_NE(test::errorOf(r).find("mismatch"), std::string::npos) << test::errorOf(r);
  r = fetch(client, replies.executor(), get("https://localhost:" + std::to_string(server.port()) + "/x"));
  EXPECT_NE(test::errorOf(r).find("mismatch"), std::string::npos) << test::errorOf(r);
  EXPECT_TRUE(server.requests().empty());
}

// Unusable settings fail each request through its completion, plain ones too, and never
// fall back to the system trust alone.
TEST_F(TlsTest, UnusableExtraCaFailsEveryRequest) {
  test::HttpTestServer server;
  server.setReply("/x", {200, {}, "plain"});
  HttpClient client(TlsOptions{"not a certificate"});
  auto r = fetch(client, replies.executor(), get(server.url("/x")));
  EXPECT_EQ(test::errorOf(r), "extraCaPem holds no certificate");
  EXPECT_TRUE(server.requests().empty());

  test::WebSocketTestServer wss(ca().issueLoopback());
  test::WsEvents events(replies.executor());
  WebSocketRequest req;
  req.url = wss.url("/");
  auto socket = test::makeOn<WebSocketClient>(replies.executor(), req, replies.executor(), events.callbacks(),
                                              TlsOptions{"not a certificate"});
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.events(), std::vector<std::string>{"failed:extraCaPem holds no certificate"});
  EXPECT_TRUE(wss.handshakes().empty());
}

TEST_F(TlsTest, WssVerifiesLikeHttps) {
  struct Case {
    test::TestCertificate cert;
    bool trustCa;
    const char* expect;  // first event
  };
  const Case cases[] = {{ca().issueLoopback(), true, "open"},
                        {ca().issueLoopback(), false, "certificate verify failed"},
                        {ca().issue({"other.example"}), true, "mismatch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    test::WebSocketTestServer server(c.cert);
    test::WsEvents events(replies.executor());
    WebSocketRequest req;
    req.url = server.url("/");
    req.timeout = 5;
    auto client = test::makeOn<WebSocketClient>(replies.executor(), req, replies.executor(), events.callbacks(),
                                                TlsOptions{c.trustCa ? ca().certPem() : ""});
    client->sendText("over tls");
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_NE(events.events()[0].find(c.expect), std::string::npos) << events.events()[0];
    if (std::string(c.expect) == "open") {
      ASSERT_TRUE(events.waitFor(2));
      EXPECT_EQ(events.events()[1], "text:over tls");
    } else {
      EXPECT_TRUE(server.handshakes().empty());
    }
  }
}

}  // namespace
}  // namespace qv
