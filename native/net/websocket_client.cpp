/*
 * Runs one WebSocket connection on its own network thread and reports what happens to the caller's
 * executor. The public methods post to that thread, where a Connection resolves, connects, shakes
 * hands and then reads in a loop while a separate coroutine writes the queued messages. Connection
 * state is touched only on the network thread and Sink::finished only on the caller's executor, so
 * neither needs a lock. Every connection ends through done_, set before its one terminal event is
 * emitted; coroutines that resume later see it and leave quietly.
 */
#include "native/net/websocket_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>

#include "native/base/asio_executor.h"
#include "native/net/connect.h"
#include "native/net/net_detail.h"
#include "native/net/resolve.h"
#include "native/net/tls.h"
#include "native/net/url_parts.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kToken = asio::use_awaitable;

// What the caller's side sees. `finished` is touched only on replyOn, so the check that no
// event follows the terminal one holds however the network thread interleaves.
struct Sink {
  Sink(Executor& e, WebSocketEvents ev) : replyOn(e), events(std::move(ev)) {}
  Executor& replyOn;
  WebSocketEvents events;
  // Runs its argument only while the client lives; bound to the client's anchor, called on replyOn.
  std::function<void(const std::function<void()>&)> whileAlive;
  bool finished = false;

  // Safe to call from either side, since it only posts. The posted task shares ownership of the
  // sink, so the sink is still there if the client has gone; whileAlive then skips the call.
  static void emit(const std::shared_ptr<Sink>& sink, std::function<void(WebSocketEvents&)> call, bool terminal) {
    sink->replyOn.post([sink, call = std::move(call), terminal] {
      sink->whileAlive([&] {
        if (sink->finished) return;
        // Set before the callback runs, so events queued behind a terminal one are dropped.
        if (terminal) sink->finished = true;
        call(sink->events);
      });
    });
  }
};

// Network-thread side of one connection, whatever its stream type.
class Link {
 public:
  // Hides the stream type, so the client can hold a plain or a TLS connection through one pointer.
  virtual ~Link() = default;
  virtual void send(bool text, std::string data) = 0;
  virtual void close(int code, std::string reason) = 0;
};

template <bool Secure>
class Connection final : public Link, public std::enable_shared_from_this<Connection<Secure>> {
 public:
  using Stream = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  // Members initialize in declaration order, so tls_ is filled before makeStream uses it. No I/O
  // starts here because shared_from_this does not work until construction is over; start does
  // that.
  Connection(asio::io_context& io, std::shared_ptr<ssl::context> tls, std::shared_ptr<Sink> sink,
             WebSocketRequest request, net::UrlParts url)
      : tls_(std::move(tls)),
        ws_(makeStream(io, tls_.get())),
        resolver_(io),
        watchdog_(io),
        sink_(std::move(sink)),
        request_(std::move(request)),
        url_(std::move(url)) {}

  // Each coroutine receives its own shared pointer, which keeps the connection alive until both
  // have ended.
  void start() {
    auto self = this->shared_from_this();
    asio::co_spawn(resolver_.get_executor(), run(self), asio::detached);
    asio::co_spawn(resolver_.get_executor(), guardConnect(self), asio::detached);
  }

  // Messages sent before the connection opens wait in the outbox, and run pumps them once it has.
  // After a close request or the end of the connection they are dropped without an event.
  void send(bool text, std::string data) override {
    if (done_ || closeRequested_) return;
    outbox_.emplace_back(text, std::move(data));
    if (open_) pump();
  }

  void close(int code, std::string reason) override {
    // The first close wins; a later one cannot change its code or reason.
    if (done_ || closeRequested_) return;
    closeRequested_ = true;
    if (!open_) {
      // Nothing to negotiate with yet: abandon the attempt and report it as asked.
      done_ = true;
      // done_ is already set, so run, woken by the cancelled step, returns without reporting a
      // second end.
      abort();
      Sink::emit(
          sink_,
          [code, reason](WebSocketEvents& e) {
            if (e.onClosed) e.onClosed(code, reason);
          },
          true);
      return;
    }
    closeCode_ = code;
    closeReason_ = std::move(reason);
    // If a writer is already active this does nothing, and that writer finds closeCode_ once the
    // outbox is empty. Messages sent before the close therefore still go out ahead of it.
    pump();
  }

 private:
  static websocket::stream<Stream> makeStream(asio::io_context& io, ssl::context* tls) {
    // The context is dereferenced only for a secure stream; the plain one is built with a null
    // pointer.
    if constexpr (Secure) {
      return websocket::stream<Stream>(io, *tls);
    } else {
      return websocket::stream<Stream>(io);
    }
  }

  // Ends whatever is pending, be it the lookup, an operation on the socket or the connect
  // deadline.
  void abort() {
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
    watchdog_.cancel();
  }

  // The first failure is the one reported. A write failure goes to onWriteFailed when the caller
  // set it, and otherwise to onFailed.
  void fail(std::string error, bool writing = false) {
    if (done_) return;
    done_ = true;
    abort();
    Sink::emit(
        sink_,
        [error, writing](WebSocketEvents& e) {
          if (writing && e.onWriteFailed)
            e.onWriteFailed(error);
          else if (e.onFailed)
            e.onFailed(error);
        },
        true);
  }

  // Connect and handshake must finish by the deadline; a silent peer is dropped.
  static asio::awaitable<void> guardConnect(std::shared_ptr<Connection> self) {
    // A negative timeout counts as 0 and expires at once; the upper bound keeps the conversion
    // from overflowing.
    self->watchdog_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::max(0.0, std::min(self->request_.timeout, 1e6)))));
    beast::error_code ec;
    co_await self->watchdog_.async_wait(asio::redirect_error(kToken, ec));
    // An error means the timer was cancelled, by opening or by abort. open_ is tested too because
    // the timer may have expired just before run could cancel it.
    if (!ec && !self->open_) self->fail("timed out");
  }

  // The life of the connection from lookup to last read. done_ is tested after each wait because
  // close or the deadline may have ended the connection meanwhile, and the step's own error would
  // then mislead.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    auto& ws = self->ws_;
    const auto& url = self->url_;
    auto [failed, endpoints] = co_await net::resolveName(self->resolver_, url.host, url.port, kToken);
    if (self->done_) co_return;
    if (!failed.empty()) co_return self->fail(failed);
    beast::error_code ec = co_await net::connectEach(beast::get_lowest_layer(ws), endpoints);
    if (self->done_) co_return;
    if (ec) co_return self->fail("connect: " + ec.message());
    if constexpr (Secure) {
      auto* ssl = ws.next_layer().native_handle();
      if (!net::expectPeer(ssl, url.host)) co_return self->fail("TLS setup failed");
      co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(kToken, ec));
      if (self->done_) co_return;
      if (ec) co_return self->fail(net::describeHandshakeError(ec, ssl));
    }
    ws.set_option(websocket::stream_base::decorator([headers = self->request_.headers](websocket::request_type& req) {
      // set replaces a field of the same name, so of two equal names in the request the last one
      // is sent.
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.read_message_max(self->request_.maxMessageBytes);
    websocket::response_type response;
    co_await ws.async_handshake(response, url.hostHeader, url.target, asio::redirect_error(kToken, ec));
    if (self->done_) co_return;
    if (ec) {
      std::string text = "handshake: " + ec.message();
      // When the server answers the upgrade with 403, say, the text ends in " (HTTP 403)".
      if (response.result_int() != 0 && response.result_int() != 101)
        text += " (HTTP " + std::to_string(response.result_int()) + ")";
      co_return self->fail(text);
    }

    // Open: the deadline now bounds only the closing handshake; idle connections stay.
    self->open_ = true;
    self->watchdog_.cancel();
    websocket::stream_base::timeout timeouts{};
    // Beast applies this limit to the closing handshake as well. The floor leaves a close some
    // time to finish: a timeout of 0.05 s gives 0.1 s, one of 30 s stays 30 s.
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.1, std::min(self->request_.timeout, 1e6))));
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // Emitted before the pump below, so the caller hears of the opening before onWritten for
    // messages queued earlier.
    Sink::emit(
        self->sink_,
        [](WebSocketEvents& e) {
          if (e.onOpen) e.onOpen();
        },
        false);
    self->pump();

    for (;;) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::redirect_error(kToken, ec));
      if (self->done_) co_return;
      // After our own close frame, Beast ends the pending read with operation_aborted once
      // the closing handshake is over; report the close we asked for.
      bool ourClose = self->closeSent_ && (ec == websocket::error::closed || ec == asio::error::operation_aborted);
      if (ec == websocket::error::closed || ourClose) {
        self->done_ = true;
        // For a close the peer began, the code and reason are the peer's; for ours, they are those
        // given to close.
        int code = ourClose ? *self->closeCode_ : ws.reason().code;
        std::string reason = ourClose ? self->closeReason_ : std::string(ws.reason().reason.c_str());
        Sink::emit(
            self->sink_,
            [code, reason](WebSocketEvents& e) {
              if (e.onClosed) e.onClosed(code, reason);
            },
            true);
        co_return;
      }
      if (ec == websocket::error::message_too_big) {
        co_return self->fail("inbound message exceeds " + std::to_string(self->request_.maxMessageBytes) + " bytes");
      }
      if (ec) co_return self->fail("connection lost: " + ec.message());
      std::string data = beast::buffers_to_string(buffer.data());
      // Describes the message just read, so it must be asked before the next read begins.
      if (ws.got_text()) {
        Sink::emit(
            self->sink_,
            [data = std::move(data)](WebSocketEvents& e) mutable {
              if (e.onText) e.onText(std::move(data));
            },
            false);
      } else {
        Sink::emit(
            self->sink_,
            [data = std::move(data)](WebSocketEvents& e) mutable {
              if (e.onBinary) e.onBinary(std::move(data));
            },
            false);
      }
    }
  }

  // Beast allows one write (or close) at a time: a single writer drains the queue in order.
  void pump() {
    if (writing_ || done_) return;
    // Set here rather than in drain, so a second call before the coroutine first runs cannot start
    // a second writer.
    writing_ = true;
    asio::co_spawn(resolver_.get_executor(), drain(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> drain(std::shared_ptr<Connection> self) {
    beast::error_code ec;
    while (!self->outbox_.empty() && !self->done_) {
      // Moved into this coroutine because Beast does not copy the bytes: they must stay put until
      // the write ends, while send may add to the outbox.
      auto [text, data] = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      self->ws_.text(text);
      co_await self->ws_.async_write(asio::buffer(data), asio::redirect_error(kToken, ec));
      if (ec) {
        self->writing_ = false;
        co_return self->fail("write: " + ec.message(), true);
      }
      // One event per message, in sending order. It says the write finished, not that the peer has
      // received the message.
      Sink::emit(
          self->sink_,
          [](WebSocketEvents& e) {
            if (e.onWritten) e.onWritten();
          },
          false);
    }
    if (self->closeCode_ && !self->closeSent_ && !self->done_) {
      // Set before the wait because the read loop can see the closing handshake end while
      // async_close is pending, and must know the close was ours.
      self->closeSent_ = true;
      websocket::close_reason reason(static_cast<websocket::close_code>(*self->closeCode_), self->closeReason_);
      co_await self->ws_.async_close(reason, asio::redirect_error(kToken, ec));
      // Success is reported by the read loop when the peer's close frame arrives.
      if (ec && ec != websocket::error::closed && !self->done_) self->fail("close: " + ec.message());
    }
    // Without a close there is no wait between finding the outbox empty and this line, so no
    // message can slip in unnoticed; after a close request, send refuses new ones.
    self->writing_ = false;
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Stream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer watchdog_;
  std::shared_ptr<Sink> sink_;
  WebSocketRequest request_;
  net::UrlParts url_;
  std::deque<std::pair<bool, std::string>> outbox_;
  // Set only by a close on an open connection; drain takes its presence as the order to send the
  // close frame.
  std::optional<int> closeCode_;
  std::string closeReason_;
  // open_ stays set once the handshake succeeds, even after the end; done_ is the flag that says
  // the connection is over.
  bool open_ = false, writing_ = false, done_ = false, closeRequested_ = false, closeSent_ = false;
};

}  // namespace

struct WebSocketClient::Impl {
  std::unique_ptr<SerialQueue> queue;  // first: stopped last; none when its thread could not start
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Link> link;  // used only on the queue's thread
};

// A bad URL, header or certificate setting, or a thread that cannot start, is not thrown but
// arrives as onFailed on replyOn. link then stays null, which turns the later sends and close into
// no-ops.
WebSocketClient::WebSocketClient(WebSocketRequest request, Executor& replyOn, WebSocketEvents events, TlsOptions tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::make_shared<Sink>(replyOn, std::move(events));
  // Must be in place before the first emit, since each posted event calls it.
  impl_->sink->whileAlive = anchor_.bind([](const std::function<void()>& f) { f(); });
  auto url = net::parseUrl(request.url, "ws", "wss");
  std::optional<std::string> error;
  if (!url) error = "unsupported URL";
  for (const auto& [name, value] : request.headers) {
    if (!net::safeHeader(name, value)) error = "invalid header";
  }
  std::shared_ptr<ssl::context> context;
  if (!error && url->secure) {
    auto made = net::makeClientTlsContext(tls);
    if (made)
      context = std::move(*made);
    else
      error = made.error();
  }
  // The thread is started last, so a request already refused does not cost one.
  if (!error) {
    auto queue = SerialQueue::start("com.quorvel.net.websocket");
    if (queue)
      impl_->queue = std::move(*queue);
    else
      error = queue.error();
  }
  if (error) {
    Sink::emit(
        impl_->sink,
        [error = *error](WebSocketEvents& e) {
          if (e.onFailed) e.onFailed(error);
        },
        true);
    return;
  }
  auto& io = impl_->queue->context();
  std::shared_ptr<Link> link;
  if (url->secure) {
    auto c = std::make_shared<Connection<true>>(io, std::move(context), impl_->sink, std::move(request), *url);
    link = c;
    // Posted so that the connection is used only on its own thread; sends the caller makes after
    // construction queue up behind it.
    asio::post(io, [c] { c->start(); });
  } else {
    auto c = std::make_shared<Connection<false>>(io, nullptr, impl_->sink, std::move(request), *url);
    link = c;
    asio::post(io, [c] { c->start(); });
  }
  impl_->link = std::move(link);
}

// The anchor goes first, so events already posted do nothing; then the queue stops and
// joins when impl_ goes, and the connection is dropped with it.
WebSocketClient::~WebSocketClient() = default;

// Text, binary and close requests go through the same queue, so they reach the connection in the
// order the caller made them.
void WebSocketClient::sendText(std::string text) {
  if (impl_->link)
    asio::post(impl_->queue->context(),
               [l = impl_->link, t = std::move(text)]() mutable { l->send(true, std::move(t)); });
}

void WebSocketClient::sendBinary(std::string data) {
  if (impl_->link)
    asio::post(impl_->queue->context(),
               [l = impl_->link, d = std::move(data)]() mutable { l->send(false, std::move(d)); });
}

void WebSocketClient::close(int code, std::string reason) {
  if (impl_->link)
    asio::post(impl_->queue->context(),
               [l = impl_->link, r = std::move(reason), code]() mutable { l->close(code, std::move(r)); });
}

}  // namespace qv
