/*
 * Sends HTTP requests as coroutines on the client's network thread and hands each result back on
 * the caller's executor. send spawns two coroutines that share one Exchange: perform, which opens
 * a new connection through hop for every redirect it follows, and watchdog, which closes the
 * current connection at the deadline or on cancel. Both run on that one thread, so the Exchange's
 * plain flags need no lock; the cancel flag is atomic because other threads set it. Errors travel
 * as short texts, and transferErrorSentence matches on their wording, so the two must change
 * together.
 */
#include "native/net/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <optional>

#include "native/base/asio_executor.h"
#include "native/net/connect.h"
#include "native/net/http_exchange.h"
#include "native/net/http_parse.h"
#include "native/net/net_detail.h"
#include "native/net/resolve.h"
#include "native/net/tls.h"
#include "native/net/url_parts.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct HttpClient::Impl {
  std::shared_ptr<ssl::context> tls;  // none when the options were unusable
  std::string tlsError;
  SerialQueue queue{"com.quorvel.net.http"};
};

namespace {

// One request's state on the network thread. The watchdog aborts the current connection
// when the deadline passes or the caller cancels.
struct Exchange {
  HttpRequest request;
  std::shared_ptr<std::atomic<bool>> cancelled;
  SteadyClock::time_point deadline;
  // Optional because a timer cannot be built without an io_context; send fills it before either
  // coroutine starts.
  std::optional<asio::steady_timer> watchdogTimer;
  std::function<void()> abort;  // set while a connection is open
  bool stopped = false;         // deadline passed or cancelled
  bool finished = false;
  std::optional<HttpResult> result;
};

// Holds its own share of the Exchange, so the state outlives whichever coroutine ends first. It
// aborts at most once: perform starts no further hop after seeing stopped.
asio::awaitable<void> watchdog(std::shared_ptr<Exchange> ex) {
  // Polls the cancel flag: TaskHandle::cancel only sets an atomic, from any thread.
  while (!ex->finished) {
    auto now = SteadyClock::now();
    if (ex->cancelled->load() || now >= ex->deadline) {
      ex->stopped = true;
      if (ex->abort) ex->abort();
      co_return;
    }
    // Sleeps for the shorter of 100 ms and the time left: with 5 s left it wakes after 100 ms to
    // look at the cancel flag, with 30 ms left it wakes at the deadline.
    ex->watchdogTimer->expires_after(
        std::min<SteadyClock::duration>(std::chrono::milliseconds(100), ex->deadline - now));
    // The error is not looked at: when the completion cancels the timer, the loop condition sees
    // finished and ends.
    beast::error_code ec;
    co_await ex->watchdogTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Returns an empty string on success, otherwise the error text. res is written only on success. It
// is a template so that the same code serves the bare socket and the TLS stream.
template <class Stream>
asio::awaitable<std::string> roundTrip(Stream& stream, Request& req, Response& res, size_t cap) {
  beast::error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "write: " + ec.message();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may announce a Content-Length yet carry no body; unless the parser is told, it
  // would wait for bytes that do not come.
  net::limitParser(parser, cap, req.method() == http::verb::head);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return net::readError(ec, cap);
  res = parser.release();
  co_return "";
}

// One connection: resolve, connect, TLS when asked, one request and its response.
asio::awaitable<std::string> hop(Exchange& ex, ssl::context& tls, const net::UrlParts& url, Request& req,
                                 Response& res) {
  auto exec = co_await asio::this_coro::executor;
  tcp::resolver resolver(exec);
  beast::ssl_stream<beast::tcp_stream> stream(exec, tls);
  auto& socket = beast::get_lowest_layer(stream);
  // Cancelling the resolver ends a lookup, and closing the socket ends a connect, handshake, write
  // or read, so this covers whichever step is pending.
  ex.abort = [&] {
    resolver.cancel();
    socket.close();
  };
  // The abort function refers to this coroutine's locals. Being declared after them, this guard is
  // destroyed first and clears it on every way out, so the watchdog cannot reach a stream that is
  // gone.
  struct ClearAbort {
    Exchange& ex;
    ~ClearAbort() { ex.abort = nullptr; }
  } clearAbort{ex};

  auto [failed, endpoints] = co_await net::resolveName(resolver, url.host, url.port, asio::use_awaitable);
  // An abort makes the pending step end with an error of its own. Testing stopped first, here and
  // after the later waits, keeps that error from hiding the real cause; perform sees stopped and
  // picks the text.
  if (ex.stopped) co_return "";
  if (!failed.empty()) co_return failed;
  beast::error_code ec = co_await net::connectEach(socket, endpoints);
  if (ex.stopped) co_return "";
  if (ec) co_return "connect: " + ec.message();
  if (!url.secure) co_return co_await roundTrip(socket, req, res, ex.request.maxResponseBytes);

  // Must come before the handshake, which is when the certificate is checked against the expected
  // host.
  if (!net::expectPeer(stream.native_handle(), url.host)) co_return "TLS setup failed";
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ex.stopped) co_return "";
  if (ec) co_return net::describeHandshakeError(ec, stream.native_handle());
  co_return co_await roundTrip(stream, req, res, ex.request.maxResponseBytes);
}

asio::awaitable<HttpResult> perform(std::shared_ptr<Exchange> ex, std::shared_ptr<ssl::context> tls,
                                    std::string tlsError) {
  if (!tls) co_return Failure{std::move(tlsError)};
  // A copy that changes with each redirect; ex->request keeps the limits and the redirect choice
  // for the whole exchange.
  net::HttpHop current{ex->request.url, ex->request.method, ex->request.body, ex->request.headers};
  for (int redirects = 0;; ++redirects) {
    auto parts = net::parseUrl(current.url, "http", "https");
    if (!parts) co_return Failure{std::string("unsupported URL")};
    Request req;
    // A method the library has no constant for is sent as written, provided it would pass as a
    // header name, so spaces and control characters cannot break the request line.
    auto verb = http::string_to_verb(current.method);
    if (verb != http::verb::unknown) {
      req.method(verb);
    } else if (net::safeHeader(current.method, "")) {
      req.method_string(current.method);
    } else {
      co_return Failure{std::string("invalid method")};
    }
    req.version(11);
    req.target(parts->target);
    req.set(http::field::host, parts->hostHeader);
    for (const auto& [name, value] : current.headers) {
      if (!net::safeHeader(name, value)) co_return Failure{std::string("invalid header")};
      // insert keeps repeated names as separate fields, where set would replace the earlier one.
      req.insert(name, value);
    }
    req.keep_alive(false);
    req.body() = current.body;
    // Derives Content-Length from the body and method, so both must be set by now.
    req.prepare_payload();

    Response res;
    std::string error = co_await hop(*ex, *tls, *parts, req, res);
    // Comes before the error test because hop returns an empty text when stopped, which would
    // otherwise pass for success with an empty res.
    if (ex->stopped) co_return Failure{std::string(ex->cancelled->load() ? "cancelled" : "timed out")};
    if (!error.empty()) co_return Failure{std::move(error)};

    int status = res.result_int();
    auto location = res[http::field::location];
    // A redirect status without a Location, or with following turned off, is returned as an
    // ordinary response.
    if (net::isRedirect(status) && ex->request.followRedirects && !location.empty()) {
      // redirects counts those already followed: with a limit of 5, up to six requests go out, and
      // a redirect in answer to the sixth fails.
      if (redirects == HttpClient::kMaxRedirects) co_return Failure{std::string("too many redirects")};
      auto next = net::redirected(current, status, location);
      if (!next) co_return Failure{std::string("unsupported redirect location")};
      current = std::move(*next);
      continue;
    }

    HttpResponse out;
    out.status = status;
    out.headers = net::headersOf(res);
    out.body = std::move(res.body());
    out.finalUrl = current.url;
    co_return out;
  }
}

// Runs the exchange and keeps its result where the completion finds it: a spawned
// coroutine's value must be default-constructible, and a result is not.
asio::awaitable<void> performInto(std::shared_ptr<Exchange> ex, std::shared_ptr<ssl::context> tls,
                                  std::string tlsError) {
  // If perform throws, result stays empty and the completion reports "internal error".
  ex->result.emplace(co_await perform(ex, std::move(tls), std::move(tlsError)));
}

}  // namespace

HttpClient::HttpClient(TlsOptions tls) : impl_(std::make_shared<Impl>()) {
  auto context = net::makeClientTlsContext(tls);
  if (context)
    impl_->tls = std::move(*context);
  else
    impl_->tlsError = context.error();
}

// alive_ is declared after impl_ and so goes first: replies already posted find it expired and do
// not call done.
HttpClient::~HttpClient() = default;

TaskHandle HttpClient::send(HttpRequest request, Executor& replyOn, std::function<void(HttpResult)> done) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto ex = std::make_shared<Exchange>();
  auto& io = impl_->queue.context();
  // Zero, negative and NaN timeouts all become 0, a deadline the watchdog finds already passed.
  // The upper bound keeps the conversion to clock ticks from overflowing.
  double timeout = request.timeout > 0 ? std::min(request.timeout, 1e6) : 0;
  ex->deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timeout));
  ex->request = std::move(request);
  ex->cancelled = cancelled;
  ex->watchdogTimer.emplace(io);

  // Checked on replyOn: nothing runs once the client is gone.
  auto complete = [ex, &replyOn, alive = std::weak_ptr<const bool>(alive_),
                   done = std::move(done)](std::exception_ptr e) mutable {
    // Wakes the watchdog now instead of at its next poll, so it releases its share of the
    // Exchange.
    ex->finished = true;
    ex->watchdogTimer->cancel();
    HttpResult result = e || !ex->result ? HttpResult(Failure{std::string("internal error")}) : std::move(*ex->result);
    if (ex->cancelled->load()) return;
    replyOn.post([cancelled = ex->cancelled, alive = std::move(alive), done = std::move(done),
                  result = std::move(result)]() mutable {
      // Looks again because the caller may have cancelled, or destroyed the client, between the
      // post and this run.
      if (cancelled->load() || !alive.lock()) return;
      done(std::move(result));
    });
  };
  asio::co_spawn(io, performInto(ex, impl_->tls, impl_->tlsError), std::move(complete));
  asio::co_spawn(io, watchdog(ex), asio::detached);
  return TaskHandle(cancelled);
}

std::string transferErrorSentence(std::string_view error) {
  if (error == "timed out") return "The request timed out.";
  if (error == "cancelled") return "The request was cancelled.";
  if (error.starts_with("resolve:")) return "A server with the specified hostname could not be found.";
  if (error.starts_with("a thread could not be made"))
    return "The request could not be started: the system could not start a thread for it.";
  if (error.starts_with("connect:")) return "Could not connect to the server.";
  if (error.starts_with("response exceeds")) return "The server's reply was too large.";
  if (error == "too many redirects") return "There were too many redirects.";
  // Searches the whole text because the word may stand anywhere, as in "extraCaPem holds no
  // certificate". Read and write errors match nothing here and get the last sentence.
  if (error.find("TLS") != std::string_view::npos || error.find("certificate") != std::string_view::npos)
    return "A secure connection to the server could not be made.";
  return "The network connection was lost.";
}

}  // namespace qv
