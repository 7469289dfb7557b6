#pragma once
// The relay client: remote procedure calls over HTTPS (the Mac's mailbox and registry) and
// the address of the relay's realtime websocket (the doorbell).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/base/result.h"

namespace qv {

class HttpClient;

struct RemoteCloudError {
  int status = 0;  // 0 when no HTTP answer arrived
  std::string code;
  // The relay itself refused the request.
  bool definite() const { return status >= 400 && status <= 499; }
  friend bool operator==(const RemoteCloudError&, const RemoteCloudError&) = default;
};

// Either the reply's JSON value (a JSON null for an empty body) or the failure.
using RemoteCloudResult = Result<std::shared_ptr<const Json>, RemoteCloudError>;
// The reply's value, or null for a failure.
inline const Json* cloudValue(const RemoteCloudResult& r) { return r ? r->get() : nullptr; }

class RemoteCloud {
 public:
  using Completion = std::function<void(RemoteCloudResult)>;
  virtual ~RemoteCloud() = default;
  virtual std::optional<std::string> realtimeURL() const = 0;
  // The completion runs exactly once: synchronously for a refused name or parameter object,
  // otherwise later, on the client's reply queue.
  virtual void rpc(const std::string& name, const Json& params, const std::string& token, Completion completion) = 0;
};

class RemoteSupabase final : public RemoteCloud {
 public:
  // Relay replies larger than this are refused rather than read whole.
  static constexpr size_t maxReplyBytes = 32u << 20;
  static constexpr double requestTimeout = 20;
  // The relay service's project domain and publishable-key prefix, fixed by the build.
  static constexpr const char* projectDomain = ".relay.quorvel.app";
  static constexpr const char* keyPrefix = "qv_publishable_";

  // `http` and `replies` must outlive the client; answers are delivered on `replies`.
  RemoteSupabase(std::string base, std::string key, HttpClient& http, Executor& replies,
                 double timeout = requestTimeout);

  // Reads "cloud-config.json" in `resources`; nothing when it is missing or malformed.
  [[nodiscard]] static std::unique_ptr<RemoteSupabase> fromBundle(const std::filesystem::path& resources,
                                                                  HttpClient& http, Executor& replies);
  // The checks of fromBundle on the configuration's text; the trimmed URL and the key.
  struct Config {
    std::string url;
    std::string key;
  };
  [[nodiscard]] static std::optional<Config> readConfig(std::string_view text);

  const std::string& base() const { return base_; }
  const std::string& key() const { return key_; }
  HttpClient& http() const { return http_; }
  Executor& replies() const { return replies_; }

  std::optional<std::string> realtimeURL() const override;
  void rpc(const std::string& name, const Json& params, const std::string& token, Completion completion) override;

  // The failure for a finished exchange, or nothing for a 2xx; exposed for tests and fuzzing.
  static RemoteCloudResult interpret(int status, const std::string& body, const std::string& transportError);

 private:
  std::string base_;
  std::string key_;
  HttpClient& http_;
  Executor& replies_;
  double timeout_;
};

}  // namespace qv
