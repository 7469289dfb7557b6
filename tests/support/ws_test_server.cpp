#include "tests/support/ws_test_server.h"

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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "native/base/asio_executor.h"
#include "tests/support/test_server_tls.h"

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kToken = asio::use_awaitable;

std::optional<std::string> WsHandshake::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

struct State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<WsAction> onConnect;
  WebSocketTestServer::Script onMessage = [](const WsMessage& m) {
    return std::vector<WsAction>{m.text ? WsAction::text(m.data) : WsAction::binary(m.data)};
  };
  bool silent = false;
  bool stalled = false;
  std::vector<WsHandshake> handshakes;
  size_t accepted = 0;  // connections sendToAll reaches, open or since closed
  std::vector<WsMessage> received;
  std::vector<int> closeCodes;
  size_t pongsOwed = 0;  // pings sent to open connections and not answered yet
  size_t pingRounds = 0;
  std::shared_ptr<ssl::context> tls;
  // Server thread only: how to reach each open connection.
  std::map<int, std::function<void(WsAction)>> live;
  int nextId = 0;

  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex);
    auto result = f();
    changed.notify_all();
    return result;
  }
};

template <class Stream>
struct Session : std::enable_shared_from_this<Session<Stream>> {
  template <class... Args>
  explicit Session(Args&&... args) : ws(std::forward<Args>(args)...) {}
  websocket::stream<Stream> ws;
  std::deque<WsAction> outbox;
  bool writing = false, done = false;
  size_t pongsOwed = 0;  // this connection's share of State::pongsOwed

  void enqueue(std::vector<WsAction> actions) {
    for (auto& a : actions) outbox.push_back(std::move(a));
    if (writing || done || outbox.empty()) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), drain(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> drain(std::shared_ptr<Session> self) {
    beast::error_code ec;
    while (!self->outbox.empty() && !self->done) {
      WsAction a = std::move(self->outbox.front());
      self->outbox.pop_front();
      switch (a.kind) {
        case WsAction::Kind::Text:
        case WsAction::Kind::Binary:
          self->ws.text(a.kind == WsAction::Kind::Text);
          co_await self->ws.async_write(asio::buffer(a.data), asio::redirect_error(kToken, ec));
          if (ec) self->done = true;
          break;
        case WsAction::Kind::Close:
          self->done = true;
          co_await self->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data),
                                        asio::redirect_error(kToken, ec));
          break;
        case WsAction::Kind::Drop:
          self->done = true;
          beast::get_lowest_layer(self->ws).close();
          break;
        case WsAction::Kind::Ping:
          co_await self->ws.async_ping({}, asio::redirect_error(kToken, ec));
          if (ec) self->done = true;
          break;
      }
    }
    self->writing = false;
  }
};

asio::awaitable<void> sleepLong() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(kToken, ec));
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<Session<Stream>> session, std::shared_ptr<State> state) {
  auto& ws = session->ws;
  beast::error_code ec;
  if (state->locked([&] { return state->silent; })) co_return co_await sleepLong();
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  co_await http::async_read(ws.next_layer(), buffer, upgrade, asio::redirect_error(kToken, ec));
  if (ec || !websocket::is_upgrade(upgrade)) co_return;
  WsHandshake shake;
  shake.target = std::string(upgrade.target());
  for (const auto& f : upgrade) shake.headers.emplace_back(f.name_string(), f.value());
  auto onConnect = state->locked([&] {
    state->handshakes.push_back(shake);
    return state->onConnect;
  });
  ws.read_message_max(64u << 20);
  co_await ws.async_accept(upgrade, asio::redirect_error(kToken, ec));
  if (ec) co_return;

  ws.control_callback([st = state.get(), raw = session.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong || raw->pongsOwed == 0) return;
    --raw->pongsOwed;
    st->locked([&] { return --st->pongsOwed; });
  });
  int id = state->nextId++;
  state->live[id] = [weak = std::weak_ptr(session), st = state.get()](WsAction a) {
    auto s = weak.lock();
    if (!s || s->done) return;
    if (a.kind == WsAction::Kind::Ping) {
      ++s->pongsOwed;
      st->locked([&] { return ++st->pongsOwed; });
    }
    s->enqueue({std::move(a)});
  };
  state->locked([&] { return ++state->accepted; });
  session->enqueue(std::move(onConnect));
  for (;;) {
    while (state->locked([&] { return state->stalled; })) {
      asio::steady_timer pause(ws.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(kToken, ec));
    }
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::redirect_error(kToken, ec));
    if (ec) {
      session->done = true;
      state->live.erase(id);
      state->locked([&] { return state->pongsOwed -= std::exchange(session->pongsOwed, 0); });
      if (ec == websocket::error::closed)
        state->locked([&] {
          state->closeCodes.push_back(ws.reason().code);
          return 0;
        });
      co_return;
    }
    WsMessage m{ws.got_text(), beast::buffers_to_string(message.data())};
    auto script = state->locked([&] {
      state->received.push_back(m);
      return state->onMessage;
    });
    if (script) session->enqueue(script(m));
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<State> state) {
  if (!state->tls) {
    auto s = std::make_shared<Session<beast::tcp_stream>>(std::move(socket));
    co_await serve(s, state);
    co_return;
  }
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  auto s = std::make_shared<Session<Tls>>(std::move(socket), *state->tls);
  beast::error_code ec;
  co_await s->ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(kToken, ec));
  if (ec) co_return;
  co_await serve(s, state);
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<State> state) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(kToken, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), state), asio::detached);
  }
}

}  // namespace

struct WebSocketTestServer::Impl {
  std::shared_ptr<State> state = std::make_shared<State>();
  uint16_t port = 0;
  SerialQueue queue{"test.ws-server"};  // last: stopped before the state goes

  void start() {
    tcp::acceptor acceptor(queue.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    asio::co_spawn(queue.context(), acceptLoop(std::move(acceptor), state), asio::detached);
  }
};

WebSocketTestServer::WebSocketTestServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

WebSocketTestServer::WebSocketTestServer(const TestCertificate& tls) : impl_(std::make_unique<Impl>()) {
  impl_->state->tls = makeServerTlsContext(tls);
  impl_->start();
}

WebSocketTestServer::~WebSocketTestServer() = default;

uint16_t WebSocketTestServer::port() const { return impl_->port; }

std::string WebSocketTestServer::url(const std::string& pathAndQuery) const {
  return std::string(impl_->state->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + pathAndQuery;
}

void WebSocketTestServer::setOnConnect(std::vector<WsAction> actions) {
  impl_->state->locked([&] { return std::exchange(impl_->state->onConnect, std::move(actions)).size(); });
}

void WebSocketTestServer::setOnMessage(Script script) {
  impl_->state->locked([&] { return !std::exchange(impl_->state->onMessage, std::move(script)); });
}

void WebSocketTestServer::setSilent(bool silent) {
  impl_->state->locked([&] { return std::exchange(impl_->state->silent, silent); });
}

void WebSocketTestServer::setStalled(bool stalled) {
  impl_->state->locked([&] { return std::exchange(impl_->state->stalled, stalled); });
}

void WebSocketTestServer::sendToAll(WsAction action) {
  asio::post(impl_->queue.context(), [state = impl_->state, action] {
    for (auto& [id, send] : state->live) send(action);
  });
}

std::vector<WsHandshake> WebSocketTestServer::handshakes() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->handshakes;
}

std::vector<WsMessage> WebSocketTestServer::received() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->received;
}

std::vector<int> WebSocketTestServer::closeCodes() const {
  std::lock_guard lock(impl_->state->mutex);
  return impl_->state->closeCodes;
}

namespace {
template <class F>
bool waitUntil(const State& state, double seconds, F ready) {
  std::unique_lock lock(state.mutex);
  return state.changed.wait_for(lock, std::chrono::duration<double>(seconds), ready);
}
}  // namespace

bool WebSocketTestServer::waitForMessages(size_t count, double seconds) const {
  return waitUntil(*impl_->state, seconds, [&] { return impl_->state->received.size() >= count; });
}

bool WebSocketTestServer::waitForCloses(size_t count, double seconds) const {
  return waitUntil(*impl_->state, seconds, [&] { return impl_->state->closeCodes.size() >= count; });
}

bool WebSocketTestServer::waitForHandshakes(size_t count, double seconds) const {
  return waitUntil(*impl_->state, seconds, [&] { return impl_->state->handshakes.size() >= count; });
}

bool WebSocketTestServer::waitForAccepted(size_t count, double seconds) const {
  return waitUntil(*impl_->state, seconds, [&] { return impl_->state->accepted >= count; });
}

bool WebSocketTestServer::pingAll(double seconds) {
  size_t round = impl_->state->locked([&] { return impl_->state->pingRounds; });
  asio::post(impl_->queue.context(), [state = impl_->state] {
    for (auto& [id, send] : state->live) send(WsAction::ping());
    state->locked([&] { return ++state->pingRounds; });
  });
  return waitUntil(*impl_->state, seconds,
                   [&] { return impl_->state->pingRounds > round && impl_->state->pongsOwed == 0; });
}

}  // namespace qv::test
