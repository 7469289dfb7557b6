#pragma once
// The local backend: a child process on a loopback port, given the per-launch tokens and
// the data folder, and the readiness wait that ends in the ready sequence or an alert.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/base/executor.h"
#include "native/base/result.h"
#include "native/net/http_client.h"
#include "native/platform/application.h"
#include "native/platform/process.h"

namespace qv {

inline constexpr int64_t kDefaultBackendPort = 4174;

// QV_PORT when it is a decimal integer (optional sign) in 1024...65535; 4174 when it is unset
// or empty. Any other value fails with the reason.
Result<int64_t, std::string> backendPort(const Environment& environment);

// A fresh per-launch token: a random UUID as 32 upper-case hexadecimal digits.
std::string launchToken();

class LocalBackend {
 public:
  static constexpr int kLastTry = 30;  // 31 attempts: tries 0...30
  static constexpr double kRetryDelay = 0.2;
  // How often the running child is checked for having ended.
  static constexpr double kReapInterval = 1;
  static constexpr const char* kInterpreter = "/usr/bin/python3";
  static constexpr const char* kStartFailed = "Could not start the local workspace: ";
  static constexpr const char* kNotReady =
      "The local workspace could not start. Another copy may be running on port 4174.";

  struct Hooks {
    std::function<void(const std::string&)> showError;  // the modal error alert
    std::function<void()> onReady;                      // the ready sequence; runs at most once
    std::function<void()> onGaveUp;                     // before the alert that ends the wait
  };

  LocalBackend(int64_t port, std::string token, std::string remoteToken, Executor& main, HttpClient& http,
               ProcessLauncher& launcher, Hooks hooks);
  ~LocalBackend();

  // Launches the interpreter with "server.py" from appRoot; a failure shows its alert. A
  // child that ends on its own is reaped on the main queue.
  void startBackend(const std::filesystem::path& appRoot, const std::filesystem::path& dataRoot,
                    const Environment& environment);
  // One readiness attempt; `tries` counts the attempts before this one.
  void waitForBackend(int tries);
  // Ends the readiness wait for good: neither the ready sequence nor the alert follows.
  void stopWaiting();
  // Asks the child to end (SIGTERM) without waiting.
  void terminate();

  int64_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& remoteToken() const { return remoteToken_; }
  std::optional<int64_t> previewPort() const { return previewPort_; }
  ChildProcess* backend() const { return backend_.get(); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  friend struct LocalBackendTestAccess;
  void finishAttempt(int tries, const HttpResult& response);

  int64_t port_;
  std::string token_;
  std::string remoteToken_;
  Executor& main_;
  HttpClient& http_;
  ProcessLauncher& launcher_;
  Hooks hooks_;
  std::unique_ptr<ChildProcess> backend_;
  std::optional<int64_t> previewPort_;
  // Once ready, given up or stopped, no attempt is made or finished.
  bool waited_ = false;
  ScopedTask retry_;
  ScopedTask reaper_;
  TaskHandle inFlight_;
  WeakAnchor anchor_;
};

}  // namespace qv
