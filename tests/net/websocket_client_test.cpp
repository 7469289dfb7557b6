#include "native/net/websocket_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "native/base/asio_executor.h"
#include "tests/net/ws_events.h"
#include "tests/support/descriptors.h"
#include "tests/support/run_on.h"
#include "tests/support/ws_test_server.h"

namespace qv {
namespace {

using test::WsAction;
using test::WsMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WebSocketClientTest : public ::testing::Test {
 protected:
  WebSocketRequest request(const std::string& path = "/") {
    WebSocketRequest r;
    r.url = server.url(path);
    r.timeout = 5;
    return r;
  }
  // Waits a moment and checks nothing more arrived.
  void expectNoMoreThan(size_t count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events.events().size(), count);
  }

  test::WebSocketTestServer server;
  SerialQueue replies{"test.replies"};
  test::WsEvents events{replies.executor()};
};

TEST_F(WebSocketClientTest, EchoesTextAndBinaryInOrderWithHandshakeHeaders) {
  auto req = request("/live?session=7");
  req.headers = {{"Authorization", "Bearer abc"}, {"X-Client", "q"}};
  auto client = test::makeOn<WebSocketClient>(replies.executor(), req, replies.executor(), events.callbacks());
  // Sent before the connection opens: queued, then written one at a time in order.
  std::vector<WsMessage> sent;
  for (int i = 0; i < 20; ++i) {
    std::string payload = std::to_string(i).insert(0, 1, 'm');
    if (i % 2) {
      payload += std::string("\0\xff", 2);
      client->sendBinary(payload);
    } else {
      client->sendText(payload);
    }
    sent.push_back({i % 2 == 0, payload});
  }
  ASSERT_TRUE(events.waitFor(21));
  EXPECT_EQ(server.received(), sent);
  EXPECT_EQ(events.written.load(), 20);
  auto got = events.events();
  EXPECT_EQ(got[0], "open");
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i + 1], (sent[i].text ? "text:" : "binary:") + sent[i].data);
  }
  ASSERT_EQ(server.handshakes().size(), 1u);
  EXPECT_EQ(server.handshakes()[0].target, "/live?session=7");
  EXPECT_EQ(server.handshakes()[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(server.handshakes()[0].header("X-Client"), "q");
}

// Its connection is close-on-exec: no program started while it is open holds it.
TEST_F(WebSocketClientTest, ItsConnectionIsCloseOnExec) {
  auto client = test::makeOn<WebSocketClient>(replies.executor(), request(), replies.executor(), events.callbacks());
  ASSERT_TRUE(events.waitFor(1));
  const int fd = test::socketConnectedTo(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test::closesOnExec(fd));
}

TEST_F(WebSocketClientTest, ServerFramesOnConnectThenItsCloseCode) {
  server.setOnConnect({WsAction::text("hello"), WsAction::binary("raw"), WsAction::close(4001, "bye")});
  auto client = test::makeOn<WebSocketClient>(replies.executor(), request(), replies.executor(), events.callbacks());
  ASSERT_TRUE(events.waitFor(4));
  EXPECT_THAT(events.events(), ElementsAre("open", "text:hello", "binary:raw", "closed:4001:bye"));
  client->sendText("too late");
  expectNoMoreThan(4);
}

TEST_F(WebSocketClientTest, ClientCloseSendsItsCodeAfterQueuedMessages) {
  server.setOnMessage([](const WsMessage&) { return std::vector<WsAction>{}; });  // silent
  auto client = test::makeOn<WebSocketClient>(replies.executor(), request(), replies.executor(), events.callbacks());
  ASSERT_TRUE(events.waitFor(1));  // open; a close before it abandons the attempt instead
  client->sendText("first");
  client->sendText("second");
  client->close(4000, "done");
  client->sendText("after close");
  ASSERT_TRUE(server.waitForCloses(1, 5));
  EXPECT_THAT(server.closeCodes(), ElementsAre(4000));
  EXPECT_EQ(server.received(), (std::vector<WsMessage>{{true, "first"}, {true, "second"}}));
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_THAT(events.events(), ElementsAre("open", "closed:4000:done"));
  expectNoMoreThan(2);
}

TEST_F(WebSocketClientTest, FailuresEndTheConnectionWithOneEvent) {
  struct Case {
    const char* name;
    std::function<void(test::WebSocketTestServer&, WebSocketRequest&)> setup;
    const char* error;
    bool opens;
  };
  const Case cases[] = {
      {"abrupt close",
       [](auto& s, auto&) { s.setOnMessage([](const WsMessage&) { return std::vector{WsAction::drop()}; }); },
       "connection lost", true},
      {"inbound cap",
       [](auto& s, auto& r) {
         r.maxMessageBytes = 100;
         s.setOnMessage([](const WsMessage&) {
           return std::vector{WsAction::text(std::string(100, 'a')), WsAction::text(std::string(101, 'b'))};
         });
       },
       "inbound message exceeds 100 bytes", true},
      {"silent handshake",
       [](auto& s, auto& r) {
         s.setSilent(true);
         r.timeout = 0.3;
       },
       "timed out", false},
      {"bad url", [](auto&, auto& r) { r.url = "http://127.0.0.1:1/"; }, "unsupported URL", false},
      {"bad header",
       [](auto&, auto& r) {
         r.headers = {{"X", "a\nb"}};
       },
       "invalid header", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WebSocketTestServer s;
    WebSocketRequest r;
    r.url = s.url("/");
    r.timeout = 5;
    c.setup(s, r);
    SerialQueue queue("test.replies");
    test::WsEvents ev(queue.executor());
    auto client = test::makeOn<WebSocketClient>(queue.executor(), r, queue.executor(), ev.callbacks());
    client->sendText("x");
    size_t expected = c.opens ? (std::string(c.name) == "inbound cap" ? 3 : 2) : 1;
    ASSERT_TRUE(ev.waitFor(expected));
    auto got = ev.events();
    EXPECT_EQ(got.front() == "open", c.opens);
    if (std::string(c.name) == "inbound cap") {
      EXPECT_EQ(got[1], "text:" + std::string(100, 'a'));
    }
    EXPECT_THAT(got.back(), HasSubstr(std::string("failed:") + c.error));
    client->sendText("again");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(ev.events().size(), expected);
  }
}

TEST_F(WebSocketClientTest, RefusedConnectionAndDestroyedClient) {
  std::string deadUrl;
  {
    test::WebSocketTestServer gone;
    deadUrl = gone.url("/");
  }
  auto req = request();
  req.url = deadUrl;
  {
    auto client = test::makeOn<WebSocketClient>(replies.executor(), req, replies.executor(), events.callbacks());
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_THAT(events.events()[0], HasSubstr("failed:connect:"));
  }

  // Destroyed while open and receiving: nothing more is delivered.
  test::WsEvents later(replies.executor());
  {
    auto client = test::makeOn<WebSocketClient>(replies.executor(), request(), replies.executor(), later.callbacks());
    ASSERT_TRUE(later.waitFor(1));
    for (int i = 0; i < 50; ++i) server.sendToAll(WsAction::text("push"));
  }
  // The network thread is joined: whatever it posted is queued already, and runs as nothing.
  size_t seen = later.events().size();
  test::runOn(replies.executor(), [] {});
  EXPECT_EQ(later.events().size(), seen);
}

TEST_F(WebSocketClientTest, CloseBeforeOpenReportsTheCallersCode) {
  server.setSilent(true);
  auto client = test::makeOn<WebSocketClient>(replies.executor(), request(), replies.executor(), events.callbacks());
  client->close(1001, "going away");
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_THAT(events.events(), ElementsAre("closed:1001:going away"));
  expectNoMoreThan(1);
}

}  // namespace
}  // namespace qv
