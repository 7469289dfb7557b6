#pragma once
// One headless Chromium for the application: its own temporary profile folder and one
// DevTools connection over a pair of pipes (the browser's descriptors 3 and 4), over which
// every web view talks to its page through a flat session. No port is opened: nothing else
// on the machine can reach the browser.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/base/result.h"
#include "native/platform/chromium/browser_profile.h"

namespace qv {

class ChildProcess;

struct ChromiumOptions {
  // The browser program; empty means the installed one.
  std::string executable;
  // A browser that exits is started again at the next load that needs one, at most this
  // many times within `restartWindow` seconds.
  int maxRestarts = 3;
  double restartWindow = 60;
  // A browser gives its first answer within `startDeadline` seconds of its start. From then
  // on it is asked whether it lives, apart from its pages, every `livenessInterval` seconds;
  // one that gives no answer within `livenessDeadline` seconds counts as hung and is ended as
  // if it had exited. A hung browser is noticed within the sum of the two.
  double startDeadline = 10;
  double livenessInterval = 2;
  double livenessDeadline = 6;
  // A shown page is asked a trivial question every `livenessInterval` seconds too. One that
  // gives no answer for `unresponsivePageDeadline` seconds while its browser answers (a script
  // that never ends, a stopped renderer) is ended alone, as a page whose process terminated;
  // a busy page shorter than that is left to finish.
  double unresponsivePageDeadline = 30;
  // The environment of the browser; empty means this process's.
  std::map<std::string, std::string> environment;
  // Further command-line switches, e.g. what peer connections may use.
  std::vector<std::string> extraArguments;
};

class ChromiumBrowser {
 public:
  // The installed browser program, or empty when there is none.
  static std::string installedExecutable();
  // The folder profile folders are made in, or why none can be made there: one is made
  // there with its owner file locked, and removed again. A temporary folder too long for the
  // browser's socket path in it (more than 62 bytes) is refused with that reason, since the
  // browser would abort at each start.
  static Result<std::filesystem::path, std::string> profileParent();

  // Starts the browser; commands sent before it reads them wait in the pipe. The reason
  // when the browser cannot be started. This user's profile folders left by programs that no
  // longer run, and whose browsers ended, are removed first, each with its browser's socket
  // folder in the temporary folder; other users' folders there are left alone, whatever they
  // hold. Call from a thread that lives as long as the browser should: the browser is stopped
  // when that thread ends.
  static Result<std::shared_ptr<ChromiumBrowser>, std::string> launch(Executor& main, const ChromiumOptions& options);

  // Kills the browser's process group, ends the connection and removes the profile folder,
  // and the browser's socket folder where it lies outside it; then, as at a start, the stale
  // profiles of programs that ended meanwhile.
  ~ChromiumBrowser();
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // A command's result object, or why the command failed.
  using Answer = Result<Json, std::string>;
  using Reply = std::function<void(const Answer& answer)>;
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

  // `exited` runs once when the browser's connection ends (the browser exited or was
  // killed), before the pending replies fail; one watcher per key, told in the order they
  // were first added.
  void watchExit(const void* key, std::function<void()> exited);
  void unwatchExit(const void* key);

  // `gone` runs once when the target's process crashes or the target goes without being
  // closed by us (destroyed, or detached from the browser's session).
  void watchTarget(const std::string& targetId, std::function<void()> gone);
  void unwatchTarget(const std::string& targetId);

  // Ends a browser that stopped answering: its processes are killed and its end is told
  // as an exit's, at once.
  void abandon(const std::string& why);

  int pid() const;
  // False once the DevTools connection ended; every command then fails at once.
  bool connected() const { return connected_; }

 private:
  friend struct ChromiumBrowserTestAccess;
  class Pipe;
  ChromiumBrowser(Executor& main, std::unique_ptr<ChildProcess> child, BrowserProfile profile);
  void connect(int readFd, int writeFd);
  void receive(const std::string& text);
  void lost(const std::string& why);
  void stop();
  // Asks the browser itself whether it lives; no answer within `deadline` ends it.
  void askAlive(double deadline);

  Executor& main_;
  std::unique_ptr<ChildProcess> child_;
  BrowserProfile profile_;
  std::unique_ptr<Pipe> pipe_;
  bool connected_ = true;
  std::vector<std::pair<const void*, std::function<void()>>> exitWatchers_;
  int64_t nextId_ = 1;
  std::map<int64_t, Reply> pending_;
  std::map<std::string, Listener> listeners_;
  std::map<std::string, std::function<void(const Json&)>> openers_;
  std::map<std::string, std::function<void()>> targetWatchers_;
  double livenessInterval_ = 2;
  double livenessDeadline_ = 6;
  int questions_ = 0;  // the current question whether the browser lives
  ScopedTask askTimer_;
  ScopedTask deadlineTimer_;
  WeakAnchor anchor_;  // last member
};

// The application's browser over time: started when a web view first needs it and again,
// after it exited, at the next load that needs one, at most `maxRestarts` times within
// `restartWindow` seconds, so a browser that cannot run does not loop: past that limit it
// gives up for good and starts none. Main thread only.
class ChromiumBrowserSource {
 public:
  ChromiumBrowserSource(Executor& main, const Clock& clock, ChromiumOptions options);
  // Only `browser`: nothing is started once it exits.
  ChromiumBrowserSource(Executor& main, std::shared_ptr<ChromiumBrowser> browser);
  ~ChromiumBrowserSource();
  ChromiumBrowserSource(const ChromiumBrowserSource&) = delete;
  ChromiumBrowserSource& operator=(const ChromiumBrowserSource&) = delete;

  // The running browser, started now when none runs; the reason when none can be.
  Result<std::shared_ptr<ChromiumBrowser>, std::string> browser();
  // The browser started last, running or not.
  const std::shared_ptr<ChromiumBrowser>& current() const { return browser_; }
  int launches() const { return launches_; }
  // True once the restart limit refused a start: no browser is started again.
  bool exhausted() const { return exhausted_; }
  const ChromiumOptions& options() const { return options_; }

  // Told once for each browser that exits, with its process id. When that exit spent the
  // restart limit, exhausted() is already true and onGiveUp follows.
  std::function<void(int pid)> onExit;
  // Told once, when the restart limit is reached.
  std::function<void()> onGiveUp;

 private:
  void exited(int pid);
  // Whether the limit leaves a restart at `now`, forgetting restarts older than the window.
  bool mayRestart(double now);
  void giveUp();
  void retire();

  Executor& main_;
  const Clock* clock_ = nullptr;
  ChromiumOptions options_;
  std::shared_ptr<ChromiumBrowser> browser_;
  bool restarts_;
  bool exhausted_ = false;
  int launches_ = 0;
  std::vector<double> restartTimes_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
