#pragma once
// One headless Chromium for the application: its own temporary profile folder, remote
// debugging on an ephemeral loopback port, and one DevTools connection over which every
// web view talks to its page through a flat session.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"

namespace qv {

class ChildProcess;
class WebSocketClient;

struct ChromiumOptions {
  // The browser program; empty means the installed one.
  std::string executable;
  // Seconds to wait for the browser to publish its DevTools port.
  double startTimeout = 20;
  // The environment of the browser; empty means this process's.
  std::map<std::string, std::string> environment;
  // Further command-line switches, e.g. what peer connections may use.
  std::vector<std::string> extraArguments;
};

class ChromiumBrowser {
 public:
  // The installed browser program, or empty when there is none.
  static std::string installedExecutable();

  // Starts the browser and opens the DevTools connection (messages sent before it opens
  // wait for it). Null with `error` when the browser cannot start. Call from a thread that
  // lives as long as the browser should: the browser is stopped when that thread ends.
  static std::shared_ptr<ChromiumBrowser> launch(Executor& main, const ChromiumOptions& options, std::string& error);

  // Ends the connection, kills the browser's process group and removes the profile folder.
  ~ChromiumBrowser();
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // `result` is null when the command failed; `error` then says why.
  using Reply = std::function<void(const Json* result, const std::string& error)>;
  // Sends a command to a session ("" is the browser itself). The reply runs on main.
  void send(const std::string& sessionId, const std::string& method, Json params, Reply reply = nullptr);

  using Listener = std::function<void(const std::string& method, const Json& params)>;
  // Events of one session; one listener per session, replaced by a later call.
  void listen(const std::string& sessionId, Listener listener);
  void unlisten(const std::string& sessionId);

  // New page targets opened by `openerId`'s page (window.open, target=_blank): `opened`
  // receives each one's target info.
  void watchOpener(const std::string& openerId, std::function<void(const Json& targetInfo)> opened);
  void unwatchOpener(const std::string& openerId);

  int pid() const;
  const std::filesystem::path& profileFolder() const { return profile_; }
  // False once the DevTools connection ended; every command then fails at once.
  bool connected() const { return connected_; }

 private:
  ChromiumBrowser(Executor& main, std::unique_ptr<ChildProcess> child, std::filesystem::path profile);
  void connect(const std::string& url);
  void receive(const std::string& text);
  void lost(const std::string& why);
  void stop();

  Executor& main_;
  std::unique_ptr<ChildProcess> child_;
  std::filesystem::path profile_;
  std::unique_ptr<WebSocketClient> socket_;
  bool connected_ = true;
  int64_t nextId_ = 1;
  std::map<int64_t, Reply> pending_;
  std::map<std::string, Listener> listeners_;
  std::map<std::string, std::function<void(const Json&)>> openers_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
