#pragma once
// The relay's realtime doorbell: one websocket speaking the Phoenix channel protocol 1.0.0,
// joined to one private channel, kept alive by its own heartbeat. It never reconnects by
// itself; its owner decides.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/net/tls_options.h"

namespace qv {

class WebSocketClient;

struct RemoteSocketEvent {
  enum class Kind { closed, broadcast, joined };
  Kind kind = Kind::closed;
  std::string reason;                   // closed
  std::string event;                    // broadcast
  std::shared_ptr<const Json> payload;  // broadcast: always an object
};

class RemoteSocket {
 public:
  virtual ~RemoteSocket() = default;
  std::function<void(RemoteSocketEvent)> onEvent;
  virtual void open(const std::string& url, const std::string& topic, const std::string& token) = 0;
  virtual void updateToken(const std::string& token) = 0;
  virtual void close() = 0;
};

class RemoteRealtimeSocket final : public RemoteSocket {
 public:
  static constexpr double heartbeatInterval = 25;
  static constexpr size_t maxMessageBytes = 1u << 20;

  // Runs on `queue` only: the owner's calls, the connection's events and the heartbeat.
  RemoteRealtimeSocket(Executor& queue, TlsOptions tls = {}, double heartbeat = heartbeatInterval);
  ~RemoteRealtimeSocket() override;

  void open(const std::string& url, const std::string& topic, const std::string& token) override;
  void updateToken(const std::string& token) override;
  void close() override;

  // One inbound text, as the receive loop hands it over; public for tests and fuzzing.
  void handle(const std::string& text);

 private:
  void opened(uint64_t generation);
  void heartbeatTick();
  void send(const Json& frame);
  std::string nextRef();
  void fail(const std::string& reason);
  void emit(RemoteSocketEvent event);

  Executor& queue_;
  TlsOptions tls_;
  double interval_;
  std::unique_ptr<WebSocketClient> task_;
  uint64_t generation_ = 0;  // the current connection's number; late events of others are dropped
  std::string topic_;
  std::string token_;
  std::string joinRef_;
  uint64_t ref_ = 0;
  ScopedTask heartbeat_;
  std::optional<std::string> pendingHeartbeat_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
