// A network thread that cannot start (a process or memory limit) fails the one request or
// connection that needed it, with the reason, and the next one starts it again.

#include <gtest/gtest.h>

#include <string>

#include "native/base/asio_executor.h"
#include "native/net/http_client.h"
#include "native/net/websocket_client.h"
#include "tests/net/net_test_util.h"
#include "tests/net/ws_events.h"
#include "tests/support/http_test_server.h"
#include "tests/support/run_on.h"
#include "tests/support/thread_failures.h"
#include "tests/support/ws_test_server.h"

namespace qv {
namespace {

using test::errorOf;
using test::fetch;
using test::get;

const std::string kNoThread = "a thread could not be made: Resource temporarily unavailable";

// Asio starts its lookup thread with the first request, after the client's own thread.
TEST(NetThreads, ARequestWhoseLookupThreadCannotStartFailsAndTheNextOneStartsIt) {
  test::HttpTestServer server;
  server.setReply("/", {200, {}, "ok"});
  SerialQueue replies{"test.replies"};
  HttpClient client;
  {
    test::FailingThreads failing;
    auto r = fetch(client, replies.executor(), get(server.url("/")));
    EXPECT_EQ(errorOf(r), kNoThread);
    EXPECT_EQ(transferErrorSentence(errorOf(r)),
              "The request could not be started: the system could not start a thread for it.");
  }
  auto r = fetch(client, replies.executor(), get(server.url("/")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(NetThreads, AConnectionWhoseThreadCannotStartFailsWithTheReason) {
  test::WebSocketTestServer server;
  SerialQueue replies{"test.replies"};
  WebSocketRequest request;
  request.url = server.url("/");
  request.timeout = 10;
  struct Case {
    const char* thread;
    long failFrom;
  };
  for (const Case& c : {Case{"its network thread", 1}, Case{"its lookup thread", 2}}) {
    SCOPED_TRACE(c.thread);
    test::WsEvents events{replies.executor()};
    test::FailingThreads failing(c.failFrom);
    auto client = test::makeOn<WebSocketClient>(replies.executor(), request, replies.executor(), events.callbacks());
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.events(), std::vector<std::string>{"failed:" + kNoThread});
  }
  test::WsEvents events{replies.executor()};
  auto client = test::makeOn<WebSocketClient>(replies.executor(), request, replies.executor(), events.callbacks());
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.events(), std::vector<std::string>{"open"});
}

}  // namespace
}  // namespace qv
