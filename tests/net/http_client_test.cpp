/*
 * Runs HttpClient against a local HTTP server and checks responses, transport errors, the size
 * cap, redirects, cancellation and destruction. Through the fixture's run a test sends one request
 * and gets its result back, with the completion delivered on the replies queue. The server logs
 * what it received, so tests can also check what was really sent. Tests that act on a request
 * still in flight call send themselves and first wait until the server has seen it.
 */
#include "native/net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native/base/asio_executor.h"
#include "tests/net/net_test_util.h"
#include "tests/support/descriptors.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

using test::errorOf;
using test::fetch;
using test::get;
using test::HttpReply;
using test::HttpTestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpResult run(HttpRequest r) { return fetch(client, replies.executor(), std::move(r)); }

  // Members are destroyed in reverse order, so the client goes first, while the queue it replies
  // on and the server it talks to still exist. Keep it declared last.
  HttpTestServer server;
  SerialQueue replies{"test.replies"};
  HttpClient client;
};

TEST_F(HttpClientTest, GetAndPostCarryHeadersAndBodies) {
  server.setReply("/hello", {200, {{"X-Reply", "yes"}}, "hi there"});
  // Sends the request's type and body back, so the reply itself proves that both arrived.
  server.setHandler("/echo", [](const test::RecordedRequest& r) {
    return HttpReply{201, {{"Content-Type", r.header("Content-Type").value_or("")}}, "got:" + r.body};
  });

  // The query must travel exactly as written: the server's log and finalUrl are both compared with
  // the escaped %20 still in place.
  auto req = get(server.url("/hello?x=1&y=%20"));
  req.headers = {{"X-Test", "a b"}, {"Accept", "text/plain"}};
  auto r = run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is2xx());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  // Looked up in lower case although the server sent X-Reply, since header names ignore case.
  EXPECT_EQ(findHeader(r->headers, "x-reply"), "yes");
  EXPECT_EQ(r->finalUrl, server.url("/hello?x=1&y=%20"));

  HttpRequest post = get(server.url("/echo"));
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"k":1})";
  r = run(post);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(got:{"k":1})");
  EXPECT_EQ(findHeader(r->headers, "Content-Type"), "application/json");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/hello?x=1&y=%20");
  EXPECT_EQ(log[0].header("X-Test"), "a b");
  EXPECT_EQ(log[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, R"({"k":1})");
  // The test sets no length; the client adds it from the 7 bytes of the body.
  EXPECT_EQ(log[1].header("Content-Length"), "7");
}

// Only a failed transfer is an error. A 404 or 503 is a normal result that callers must tell apart
// through is2xx. The 204 is given no body, as HTTP allows none there.
TEST_F(HttpClientTest, StatusCodesArriveAsResponsesNotErrors) {
  for (int status : {204, 400, 404, 500, 503}) {
    server.setReply("/s", {status, {}, status == 204 ? "" : "body"});
    auto r = run(get(server.url("/s")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->is2xx(), status == 204);
  }
}

TEST_F(HttpClientTest, TransportFailuresAreReportedAsErrors) {
  // The server takes the request but does not answer, so only the 0.3 second timeout can end it.
  server.setReply("/slow", HttpReply::silence());
  auto req = get(server.url("/slow"));
  req.timeout = 0.3;
  auto start = std::chrono::steady_clock::now();
  auto r = run(req);
  EXPECT_EQ(errorOf(r), "timed out");
  EXPECT_EQ(transferErrorSentence(errorOf(r)), "The request timed out.");
  // A deliberately loose bound: it shows that the wait ended early without failing on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // A port nobody listens on: take one from a server that is gone again.
  std::string deadUrl;
  {
    HttpTestServer gone;
    deadUrl = gone.url("/");
  }
  r = run(get(deadUrl));
  // Only the start of the text is compared, as the rest may differ between systems.
  EXPECT_EQ(errorOf(r).rfind("connect:", 0), 0u) << errorOf(r);
  EXPECT_EQ(transferErrorSentence(errorOf(r)), "Could not connect to the server.");

  struct Bad {
    const char* url;
    const char* header;
    const char* error;
  };
  // A null url stands for a good address on the test server, so in that row the header is the only
  // fault. Its line break would otherwise end the header and begin a second one.
  for (const Bad& bad : {Bad{"ftp://127.0.0.1/x", "ok", "unsupported URL"}, Bad{"not a url", "ok", "unsupported URL"},
                         Bad{"http://user:pw@127.0.0.1/", "ok", "unsupported URL"},
                         Bad{nullptr, "a\r\nInjected: 1", "invalid header"}}) {
    auto q = get(bad.url ? bad.url : server.url("/hello"));
    q.headers = {{"X-Value", bad.header}};
    EXPECT_EQ(errorOf(run(q)), bad.error) << (bad.url ? bad.url : bad.header);
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only the timed-out one reached the server
}

TEST_F(HttpClientTest, ResponseSizeCap) {
  server.setReply("/big", {200, {}, std::string(1000, 'x')});
  auto req = get(server.url("/big"));
  // The cap is inclusive: a body of 1000 bytes fails at 999 and passes at 1000.
  req.maxResponseBytes = 999;
  EXPECT_EQ(errorOf(run(req)), "response exceeds 999 bytes");
  EXPECT_EQ(transferErrorSentence("response exceeds 999 bytes"), "The server's reply was too large.");
  req.maxResponseBytes = 1000;
  auto r = run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is2xx());
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST_F(HttpClientTest, RedirectsFollowedOrReturned) {
  // The Location is relative, so finalUrl also shows that it was resolved against the first
  // address.
  server.setReply("/from", {302, {{"Location", "/to?q=1"}}, ""});
  server.setReply("/to", {200, {}, "arrived"});

  auto r = run(get(server.url("/from")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->finalUrl, server.url("/to?q=1"));

  auto req = get(server.url("/from"));
  // With following off, the redirect itself is the result and finalUrl stays at the address asked
  // for.
  req.followRedirects = false;
  r = run(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(findHeader(r->headers, "Location"), "/to?q=1");
  EXPECT_EQ(r->finalUrl, server.url("/from"));

  // Points at itself, so only the client's limit on redirects can end it, and that is an error,
  // not the last 301.
  server.setReply("/loop", {301, {{"Location", "/loop"}}, ""});
  EXPECT_EQ(errorOf(run(get(server.url("/loop")))), "too many redirects");
}

TEST_F(HttpClientTest, RedirectRewritesMethodAndKeepsCredentialsToTheirOrigin) {
  // Same host but another port, which is enough to make it a different origin.
  HttpTestServer other;
  other.setReply("/landing", {200, {}, "other"});
  server.setReply("/see-other", {303, {{"Location", "/to"}}, ""});
  server.setReply("/temporary", {307, {{"Location", "/to"}}, ""});
  server.setReply("/away", {302, {{"Location", other.url("/landing")}}, ""});
  server.setReply("/to", {200, {}, "ok"});

  auto post = get(server.url("/see-other"));
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}};
  // An error becomes a default response here, so a failed transfer shows up as a wrong status.
  EXPECT_EQ(run(post).valueOr(HttpResponse()).status, 200);
  post.url = server.url("/temporary");
  EXPECT_EQ(run(post).valueOr(HttpResponse()).status, 200);
  auto log = server.requests();
  // Each POST takes two requests: entries 0 and 2 are the originals, 1 and 3 the ones sent after
  // the redirect.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].method, "GET");  // 303: continue as GET, no body
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(log[1].header("Authorization"), "Bearer t");  // same origin keeps it
  EXPECT_EQ(log[3].method, "POST");                       // 307 repeats the request as it was
  EXPECT_EQ(log[3].body, "payload");

  auto away = get(server.url("/away"));
  away.headers = {{"Authorization", "Bearer t"}, {"X-Other", "kept"}};
  EXPECT_EQ(run(away).valueOr(HttpResponse()).body, "other");
  ASSERT_EQ(other.requests().size(), 1u);
  // Only the credentials are held back from the other origin; X-Other still goes along.
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(other.requests()[0].header("X-Other"), "kept");
}

TEST_F(HttpClientTest, CancelledRequestNeverCompletes) {
  server.setReply("/slow", HttpReply::silence());
  // Completions run on the replies queue while the test reads the count from its own thread, hence
  // the atomic.
  std::atomic<int> completions{0};
  auto handle = client.send(get(server.url("/slow")), replies.executor(), [&](HttpResult) { ++completions; });
  // Makes sure the cancel hits a request already under way; the next one covers a cancel straight
  // after sending.
  ASSERT_TRUE(server.waitForRequests(1, 5));
  handle.cancel();
  EXPECT_FALSE(handle.active());

  // Cancelled before the network thread even starts it.
  client.send(get(server.url("/slow")), replies.executor(), [&](HttpResult) { ++completions; }).cancel();

  // A later request still works, and by its completion the cancelled ones would have run.
  server.setReply("/ok", {200, {}, "fine"});
  EXPECT_EQ(run(get(server.url("/ok"))).valueOr(HttpResponse()).body, "fine");
  // Gives a stray completion time to arrive before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(completions.load(), 0);
}

// A request's connection is close-on-exec: no program started while it is open holds it.
TEST_F(HttpClientTest, ARequestsConnectionIsCloseOnExec) {
  // Without a reply the exchange stays open, so its socket is still there to be inspected.
  server.setReply("/slow", HttpReply::silence());
  auto handle = client.send(get(server.url("/slow")), replies.executor(), [](HttpResult) {});
  ASSERT_TRUE(server.waitForRequests(1, 5));
  // Finds the connection by the server's port, as the client does not hand out its descriptor
  // here.
  const int fd = test::socketConnectedTo(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test::closesOnExec(fd));
  handle.cancel();
}

TEST_F(HttpClientTest, DestroyedClientDropsPendingCompletions) {
  // Destroyed with one exchange still waiting for its reply and another whose completion is
  // already queued but not yet run: neither completion runs.
  server.setReply("/waiting", HttpReply::silence());
  server.setReply("/done", {200, {}, "done"});
  ManualClock clock;
  // Runs nothing until told to, which keeps the finished request's completion queued while the
  // client is destroyed. A live queue could run it before that.
  ManualExecutor replyQueue(clock);
  int completions = 0;
  {
    HttpClient shortLived;
    shortLived.send(get(server.url("/waiting")), replyQueue, [&](HttpResult) { ++completions; });
    shortLived.send(get(server.url("/done")), replyQueue, [&](HttpResult) { ++completions; });
    ASSERT_TRUE(server.waitForRequests(2, 5));
    // The reply arrives on another thread in real time, so this polls for up to about five
    // seconds.
    for (int i = 0; i < 5'000 && replyQueue.pending() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one: the completion for /done. The silent request has produced nothing.
    ASSERT_EQ(replyQueue.pending(), 1u);
  }
  // The queued entry outlives the client, and running it now must not call the completion.
  replyQueue.runUntilIdle();
  EXPECT_EQ(completions, 0);
}

}  // namespace
}  // namespace qv
