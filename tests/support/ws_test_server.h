#pragma once
// A scriptable WebSocket server on 127.0.0.1 (ephemeral port, own thread), optionally TLS.
// By default it echoes every message; scripts choose frames to send on connect and in
// reply, a close with a code, an abrupt drop (TCP closed without a close frame), or
// silence. Handshakes, received messages and the clients' close codes are logged.
// All accessors are thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/test_tls.h"

namespace qv::test {

struct WsMessage {
  bool text = true;
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

struct WsAction {
  enum class Kind { Text, Binary, Close, Drop, Ping };
  Kind kind = Kind::Text;
  std::string data;  // payload, or the close reason
  int code = 1000;   // for Close

  static WsAction text(std::string s) { return {Kind::Text, std::move(s), 0}; }
  static WsAction binary(std::string s) { return {Kind::Binary, std::move(s), 0}; }
  static WsAction close(int code, std::string reason = {}) { return {Kind::Close, std::move(reason), code}; }
  static WsAction drop() { return {Kind::Drop, {}, 0}; }
  static WsAction ping() { return {Kind::Ping, {}, 0}; }
};

struct WsHandshake {
  std::string target;
  TestHeaders headers;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

class WebSocketTestServer {
 public:
  // Returns the frames to send in reply to one received message (empty: stay silent).
  using Script = std::function<std::vector<WsAction>(const WsMessage&)>;

  WebSocketTestServer();
  explicit WebSocketTestServer(const TestCertificate& tls);
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer&) = delete;
  WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

  uint16_t port() const;
  // "ws(s)://127.0.0.1:<port>" followed by pathAndQuery.
  std::string url(const std::string& pathAndQuery = "/") const;

  void setOnConnect(std::vector<WsAction> actions);
  void setOnMessage(Script script);  // runs on the server thread
  // Accept TCP connections but never answer the opening handshake.
  void setSilent(bool silent);
  // Stop reading what clients send (their writes back up once the socket buffers fill);
  // false reads on.
  void setStalled(bool stalled);
  // Sends to every open connection now.
  void sendToAll(WsAction action);

  std::vector<WsHandshake> handshakes() const;
  std::vector<WsMessage> received() const;
  std::vector<int> closeCodes() const;  // codes of close frames clients sent
  bool waitForMessages(size_t count, double seconds) const;
  bool waitForCloses(size_t count, double seconds) const;
  bool waitForHandshakes(size_t count, double seconds) const;
  // Until `count` connections were accepted, so that sendToAll reaches them.
  bool waitForAccepted(size_t count, double seconds) const;
  // Pings every open connection after what was sent to it so far and waits until each
  // answered or ended. A client reads in order, so once it answers, it has read all before.
  bool pingAll(double seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
