#pragma once
// WebSocket client for ws and wss. The connection runs on the client's own network thread;
// events are posted to the caller's executor. After `onClosed` or `onFailed` no further
// event runs, and none runs once the client is destroyed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "native/base/executor.h"
#include "native/net/http_client.h"
#include "native/net/tls_options.h"

namespace qv {

struct WebSocketRequest {
  std::string url;
  HttpHeaders headers;                 // sent with the opening handshake
  double timeout = 30;                 // seconds for connect and handshake, and for closing
  size_t maxMessageBytes = 16u << 20;  // inbound cap; a larger message fails the connection
};

struct WebSocketEvents {
  std::function<void()> onOpen;
  std::function<void(std::string)> onText;
  std::function<void(std::string)> onBinary;
  std::function<void(int code, std::string reason)> onClosed;  // close handshake completed
  std::function<void(std::string error)> onFailed;             // anything else ending it
  // One message handed to sendText or sendBinary was written, in call order.
  std::function<void()> onWritten;
  // When set, a failed write ends the connection here instead of in onFailed.
  std::function<void(std::string error)> onWriteFailed;
};

class WebSocketClient {
 public:
  // Starts connecting at once. An unsupported URL or header, an unusable tls.extraCaPem, or
  // a network thread that cannot start, is reported by onFailed, never inline.
  WebSocketClient(WebSocketRequest request, Executor& replyOn, WebSocketEvents events, TlsOptions tls = {});
  // Drops the connection without a close frame; no event runs afterwards.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Messages are written in call order, one at a time; those sent before the connection
  // opens wait for it. Ignored after close() or once the connection ended.
  void sendText(std::string text);
  void sendBinary(std::string data);
  // Sends a close frame after the queued messages; onClosed reports the peer's answer.
  // Before the connection opened it abandons the attempt and reports onClosed(code, reason).
  void close(int code = 1000, std::string reason = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
