/*
 * Runs a scripted server on one queue: an accept loop spawns a coroutine per connection, which
 * reads requests in turn, logs each, looks up its handler and writes the reply. The public methods
 * meet these coroutines through a shared `State` under its mutex, whose condition variable wakes
 * the waiting calls. `State` also counts requests not yet finished with; each connection keeps its
 * own share of that count and gives it back when it ends. A held reply waits on a timer that
 * `release` cancels.
 */
#include "tests/support/http_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "native/base/asio_executor.h"
#include "tests/support/test_server_tls.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

struct State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, HttpTestServer::Handler> routes;
  std::vector<RecordedRequest> log;
  // Each waits until cancelled; the reply's coroutine owns it, so none outlives the server.
  std::vector<std::weak_ptr<asio::steady_timer>> held;
  // Null means plain HTTP. It is set before the accept loop starts and not changed after, so it is
  // read without the mutex.
  std::shared_ptr<ssl::context> tls;
  // Requests whose reply is being made or written, or whose client has not hung up since.
  size_t unsettled = 0;

  // Logs, counts and looks up under one lock, so a test woken by the new log entry already finds
  // the request counted. The handler is returned as a copy to be called without the lock, since it
  // may use the server's own methods, which take the same mutex.
  HttpTestServer::Handler record(RecordedRequest request, const std::string& path) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(request));
    ++unsettled;
    changed.notify_all();
    auto it = routes.find(path);
    return it == routes.end() ? HttpTestServer::Handler() : it->second;
  }
};

// Counts a connection's requests as unsettled until the connection has ended.
struct Unsettled {
  State& state;
  size_t count = 0;  // counted in `record`
  void settle(size_t n) {
    std::lock_guard lock(state.mutex);
    state.unsettled -= n;
    count -= n;
    state.changed.notify_all();
  }
  // No notify here: the wait on this count is for zero, which a rise cannot bring about.
  void unsettle() {
    std::lock_guard lock(state.mutex);
    ++state.unsettled;
    ++count;
  }
  ~Unsettled() { settle(count); }
};

asio::awaitable<void> sleepFor(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Answers one connection's requests until a read or write fails, the connection is not to be kept
// alive, or a reply is never to come. `unsettled` belongs to the caller, so answered requests stay
// counted after this returns.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, std::shared_ptr<State> state, Unsettled& unsettled) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    // 64 MiB; a larger body fails the read, which ends the connection with nothing logged.
    parser.body_limit(64u << 20);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto req = parser.release();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
    rec.body = req.body();
    // "/a?x=1" gives "/a"; without a '?', `find` returns npos and the whole target is kept.
    std::string path = rec.target.substr(0, rec.target.find('?'));
    auto handler = state->record(rec, path);
    // The connection's share of what `record` added, taken before the handler runs so that the
    // destructor gives it back even if the handler throws.
    ++unsettled.count;
    HttpReply reply = handler ? handler(rec) : HttpReply{404, {}, "not found"};
    if (reply.delay > 0) co_await sleepFor(reply.delay);
    if (reply.held) {
      auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(state->mutex);
        // Listed before the wait begins. A `release` in between still takes effect, as its cancel
        // is posted to this thread and runs only once the coroutine has suspended.
        state->held.push_back(gate);
        state->changed.notify_all();
      }
      unsettled.settle(1);  // nothing to wait for while it is held
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      unsettled.unsettle();
    }
    if (reply.noAnswer) {
      unsettled.settle(1);
      co_await sleepFor(3600);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    // `insert` keeps repeated names, such as two Set-Cookie headers, where `set` would leave one.
    for (const auto& [n, v] : reply.headers) res.insert(n, v);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

// Reads until the client hangs up: only then has it taken the whole reply.
template <class Stream>
asio::awaitable<void> awaitHangUp(Stream& stream) {
  char scrap[512];
  beast::error_code ec;
  while (!ec) co_await stream.async_read_some(asio::buffer(scrap), asio::redirect_error(asio::use_awaitable, ec));
}

// `unsettled` lives to the end of the coroutine, past `awaitHangUp`. `waitUntilRepliesTaken`
// relies on that: a written reply is not yet a read one.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<State> state) {
  Unsettled unsettled{*state};
  if (!state->tls) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream, state, unsettled);
    beast::error_code ec;
    // Closing only the sending side tells the client the reply is over, while its own hang-up can
    // still be read.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await awaitHangUp(stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *state->tls);
  beast::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serve(stream, state, unsettled);
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await awaitHangUp(stream);
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<State> state) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), state), asio::detached);
  }
}

}  // namespace

struct HttpTestServer::Impl {
  std::shared_ptr<State> state = std::make_shared<State>();
  uint16_t port = 0;
  SerialQueue queue{"test.http-server"};  // last: stopped before the state goes
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, read back below. The acceptor is already listening
  // here, so a client may connect before the accept loop first runs.
  tcp::acceptor acceptor(impl_->queue.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = acceptor.local_endpoint().port();
  asio::co_spawn(impl_->queue.context(), acceptLoop(std::move(acceptor), impl_->state), asio::detached);
}

HttpTestServer::HttpTestServer(const TestCertificate& tls) : impl_(std::make_unique<Impl>()) {
  impl_->state->tls = makeServerTlsContext(tls);
  tcp::acceptor acceptor(impl_->queue.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = acceptor.local_endpoint().port();
  asio::co_spawn(impl_->queue.context(), acceptLoop(std::move(acceptor), impl_->state), asio::detached);
}

HttpTestServer::~HttpTestServer() = default;

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(const std::string& pathAndQuery) const {
  return std::string(impl_->state->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         pathAndQuery;
}

void HttpTestServer::setReply(const std::string& path, HttpReply reply) {
  setHandler(path, [reply](const RecordedRequest&) { return reply; });
}

void HttpTestServer::setHandler(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->state->mutex);
  impl_->state->routes[path] = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->log;
}

// Counts everything logged since construction, unknown paths too. True does not mean answered: the
// log entry comes before the handler runs.
bool HttpTestServer::waitForRequests(size_t count, double seconds) const {
  std::unique_lock lock(impl_->state->mutex);
  return impl_->state->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [&] { return impl_->state->log.size() >= count; });
}

// True at once when nothing has been requested yet, so a test that expects a request waits for it
// first.
bool HttpTestServer::waitUntilRepliesTaken(double seconds) const {
  std::unique_lock lock(impl_->state->mutex);
  return impl_->state->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [&] { return impl_->state->unsettled == 0; });
}

size_t HttpTestServer::heldReplies() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->held.size();
}

// An index out of range does nothing. Later entries move down: with three held, calling
// `release(0)` twice frees the first and then the second.
void HttpTestServer::release(size_t index) {
  std::shared_ptr<asio::steady_timer> gate;
  {
    std::lock_guard lock(impl_->state->mutex);
    if (index >= impl_->state->held.size()) return;
    gate = impl_->state->held[index].lock();
    impl_->state->held.erase(impl_->state->held.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The timer belongs to the server's thread.
  if (gate) asio::post(gate->get_executor(), [gate] { gate->cancel(); });
}

}  // namespace qv::test
