#include "native/platform/chromium/chromium_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/process_stat.h"
#include "native/platform/chromium/browser_profile.h"
#include "native/platform/posix_process_launcher.h"

extern char** environ;

namespace qv {

namespace {

// The browser's descriptor for the profile's owner file, so a profile stays in use while its
// browser runs, even past a killed program.
constexpr int kBrowserOwnerDescriptor = 5;

// The browser keeps its local socket in a folder it makes in its temporary folder, named as browser_profile.h
// says. The socket's path (without its terminating zero) must fit in a local socket's address, or the browser
// aborts at start.
constexpr size_t kSocketBelowTemporary =
    1 + kBrowserSocketFolderPrefix.size() + kBrowserSocketFolderChosen + 1 + kBrowserSocketName.size();
constexpr size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
// The longest temporary folder the browser starts with: 62 bytes.
constexpr size_t kTemporaryMax = kSocketPathMax - kSocketBelowTemporary;

// The system's temporary folder, or why it cannot be used: it must take a path for the
// browser's socket.
Result<std::filesystem::path, std::string> temporaryFolder() {
  std::error_code ec;
  auto parent = std::filesystem::temp_directory_path(ec);
  if (ec) {
    const char* named = std::getenv("TMPDIR");
    return Failure{std::string("The temporary folder") + (named && *named ? std::string(" ") + named : "") +
                   " cannot be used: " + ec.message() + "."};
  }
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return Failure{"The temporary folder " + parent.string() + " cannot be used: " + std::strerror(errno) + "."};
  const std::string spelled = asBrowserSpells(parent);
  if (spelled.size() > kTemporaryMax)
    return Failure{"The temporary folder " + spelled + " cannot be used: its path is " +
                   std::to_string(spelled.size()) + " bytes long, and Chromium needs one of at most " +
                   std::to_string(kTemporaryMax) + " bytes, as the path of its socket there must fit in " +
                   std::to_string(kSocketPathMax) + " bytes."};
  return parent;
}

// Whether a process of the group, or one naming `profile` on its command line (the crash
// handler leaves the group), still runs. Zombies do not count: they hold nothing.
bool browserAlive(int pgid, const std::string& profile) {
  for (const auto& entry : folderEntries("/proc")) {
    auto stat = readProcessStat(entry);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    if (stat->group == pgid) return true;
    // A process may end while it is read; that read fails instead of throwing.
    auto cmdline = readFile(entry / "cmdline", 1u << 20);
    if (cmdline && cmdline->find(profile) != std::string::npos) return true;
  }
  return false;
}

// Adds the switches that keep the browser from calling out services of its own accord
// (component and model updates, the time, account lists, pings), so that only what the
// pages ask for leaves the machine. `noModels` is an empty catalogue of on-device models,
// which the browser would otherwise fetch whatever the switches say. Features switched off
// in `arguments` join ours: of two such switches the browser keeps only the last.
void keepFromCallingOut(std::vector<std::string>& arguments, const std::filesystem::path& noModels) {
  const std::string featuresSwitch = "--disable-features=";
  std::string features =
      "OptimizationHints,MediaRouter,Translate,AutofillServerCommunication,"
      "CertificateTransparencyComponentUpdater,NetworkTimeServiceQuerying";
  std::erase_if(arguments, [&](const std::string& argument) {
    if (!argument.starts_with(featuresSwitch)) return false;
    // Appended: GCC 12 at -O3 misreads a literal joined to a temporary string as an overflow.
    if (argument.size() > featuresSwitch.size()) features.append(",").append(argument, featuresSwitch.size());
    return true;
  });
  arguments.push_back(featuresSwitch + features);
  arguments.push_back("--no-pings");
  arguments.push_back("--optimization-guide-manifest-override=" + noModels.string());
  // No switch stops the sign-in service asking which accounts are signed in: its address is
  // a port the browser refuses to connect to, so the question never leaves.
  arguments.push_back("--gaia-url=http://127.0.0.1:1/");
}

bool allOf(const std::string& s, const char* allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

}  // namespace

// The DevTools connection: messages as JSON texts, each ended by a NUL, written to the
// browser's descriptor 3 and read from its descriptor 4. A reader and a writer thread each
// wait in poll() on their pipe and on a wake-up pipe, so neither blocks the main thread or
// outlives the connection, even with a browser that stopped reading.
class ChromiumBrowser::Pipe {
 public:
  // Both callbacks may run on either thread; `closed` runs at most once.
  using Received = std::function<void(std::string)>;
  using Closed = std::function<void(std::string)>;
  static constexpr size_t maxMessageBytes = 64u << 20;

  Pipe(int readFd, int writeFd, Received received, Closed closed)
      : readFd_(readFd), writeFd_(writeFd), received_(std::move(received)), closed_(std::move(closed)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    ::fcntl(readFd_, F_SETFL, ::fcntl(readFd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(writeFd_, F_SETFL, ::fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
    // A thread that cannot be started throws std::system_error; the caller keeps the pipe's
    // descriptors then.
    try {
      reader_ = std::thread([this] { readLoop(); });
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      end();
      readFd_ = writeFd_ = -1;
      closeAll();
      throw;
    }
  }
  ~Pipe() {
    end();
    closeAll();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void send(std::string text) {
    text.push_back('\0');
    {
      std::lock_guard guard(mutex_);
      outbox_.push_back(std::move(text));
    }
    wakeUp_.notify_one();
  }

 private:
  void close(const std::string& why) {
    if (!reported_.exchange(true)) closed_(why);
  }

  // Wakes both threads and waits until those started have ended.
  void end() {
    {
      std::lock_guard guard(mutex_);
      ending_ = true;
    }
    wakeUp_.notify_all();
    if (wake_[1] >= 0) {
      char byte = 0;
      ssize_t ignored = ::write(wake_[1], &byte, 1);
      (void)ignored;
    }
    for (auto* thread : {&reader_, &writer_})
      if (thread->joinable()) thread->join();
  }

  void closeAll() {
    for (int fd : {readFd_, writeFd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  // Waits until `fd` is ready for `events`; false when the connection is ending.
  bool wait(int fd, short events) {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      if (fds[0].revents) return true;
    }
  }

  void readLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      if (!wait(readFd_, POLLIN)) return;
      ssize_t n = ::read(readFd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return close(n == 0 ? "the browser exited" : std::strerror(errno));
      size_t scanned = buffer.size();
      buffer.append(chunk, size_t(n));
      size_t start = 0;
      for (size_t end; (end = buffer.find('\0', scanned)) != std::string::npos; scanned = start = end + 1)
        received_(buffer.substr(start, end - start));
      buffer.erase(0, start);
      if (buffer.size() > maxMessageBytes) return close("the browser sent a message too large to read");
    }
  }

  void writeLoop() {
    // A write to a browser that exited fails with EPIPE; its signal stays pending on this
    // thread and is taken below instead of ending the process.
    sigset_t pipeSignal;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex_);
        wakeUp_.wait(lock, [this] { return ending_ || !outbox_.empty(); });
        if (ending_) return;
        text = std::move(outbox_.front());
        outbox_.pop_front();
      }
      for (size_t at = 0; at < text.size();) {
        ssize_t n = ::write(writeFd_, text.data() + at, text.size() - at);
        if (n > 0) {
          at += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
          if (!wait(writeFd_, POLLOUT)) return;
        } else if (n < 0 && errno != EINTR) {
          int err = errno;
          timespec none{};
          while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
          }
          return close(err == EPIPE ? "the browser exited" : std::strerror(err));
        }
      }
    }
  }

  int readFd_;
  int writeFd_;
  int wake_[2] = {-1, -1};
  Received received_;
  Closed closed_;
  std::atomic<bool> reported_{false};
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  std::deque<std::string> outbox_;
  bool ending_ = false;
  std::thread reader_;
  std::thread writer_;
};

std::string ChromiumBrowser::installedExecutable() {
  // The program itself rather than the distribution's wrapper script, so the parent-death
  // signal and the process group reach the browser directly.
  for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

Result<std::shared_ptr<ChromiumBrowser>, std::string> ChromiumBrowser::launch(Executor& main,
                                                                              const ChromiumOptions& options) {
  std::string executable = options.executable.empty() ? installedExecutable() : options.executable;
  if (executable.empty()) {
    return Failure{"Chromium is not installed."};
  }
  auto parent = temporaryFolder();
  if (!parent) return Failure{parent.error()};
  removeStaleProfiles(*parent);
  auto made = BrowserProfile::make(*parent);
  if (!made) return Failure{made.error()};
  // Removed, with its owner file last, when a step below fails or the browser stops.
  const std::filesystem::path profile = made->folder();
  // The browser's temporary folder: one in the profile, which goes with it, where the path of
  // the browser's socket in it fits; otherwise the temporary folder itself, from which the
  // browser's folder for its socket goes with the profile (at the end or, after a kill, at the
  // next start). Every path below the profile is far within PATH_MAX, and no other socket
  // lies there.
  const auto nested = profile / "tmp";
  const bool inProfile = nested.string().size() <= kTemporaryMax;
  const std::filesystem::path temporary = inProfile ? nested : std::filesystem::path(asBrowserSpells(*parent));
  if (inProfile && ::mkdir(temporary.c_str(), 0700) != 0)
    return Failure{"The temporary folder " + parent->string() + " cannot be used: " + std::strerror(errno) + "."};
  const auto noModels = profile / "no-models.json";
  if (auto written = atomicWrite(noModels, "{}\n"); !written) {
    return Failure{"The temporary folder " + parent->string() + " cannot be used: " + written.error().message() + "."};
  }

  // Descriptors 3 and 4 of the browser: it reads commands from the first and writes
  // replies and events to the second.
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) {
    return Failure{std::string("The browser's pipe could not be made: ") + std::strerror(errno) + "."};
  }
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    std::string error = std::string("The browser's pipe could not be made: ") + std::strerror(errno) + ".";
    ::close(commands[0]);
    ::close(commands[1]);
    return Failure{error};
  }

  ProcessSpec spec;
  spec.executable = executable;
  spec.arguments = {"--headless",
                    "--remote-debugging-pipe",
                    "--user-data-dir=" + profile.string(),
                    "--no-first-run",
                    "--no-default-browser-check",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-default-apps",
                    "--disable-extensions",
                    "--disable-sync",
                    "--disable-domain-reliability",
                    "--disable-client-side-phishing-detection",
                    "--disable-breakpad",
                    "--password-store=basic",
                    "--mute-audio"};
  spec.arguments.insert(spec.arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
  keepFromCallingOut(spec.arguments, noModels);
  spec.arguments.push_back("about:blank");
  // The browser refuses to start its sandbox as root; there is no other way to run it then.
  if (::geteuid() == 0) spec.arguments.insert(spec.arguments.begin() + 1, "--no-sandbox");
  spec.environment = options.environment.empty() ? currentEnvironment() : options.environment;
  // The crash handler runs in a session of its own and keeps its database under the
  // configuration folder, which moves into the profile; so does the temporary folder where
  // it fits (above).
  spec.environment["XDG_CONFIG_HOME"] = (profile / "config").string();
  spec.environment["XDG_CACHE_HOME"] = (profile / "cache").string();
  spec.environment["TMPDIR"] = temporary.string();
  spec.ownProcessGroup = true;
  spec.passedDescriptors = {{commands[0], 3}, {replies[1], 4}, {made->ownerDescriptor(), kBrowserOwnerDescriptor}};
  PosixProcessLauncher launcher;
  auto child = launcher.launch(spec);
  // The browser's ends are its own now; with them closed here, its exit ends the pipe.
  ::close(commands[0]);
  ::close(replies[1]);
  if (!child) {
    ::close(commands[1]);
    ::close(replies[0]);
    return Failure{child.error()};
  }
  std::shared_ptr<ChromiumBrowser> browser(new ChromiumBrowser(main, *std::move(child), *std::move(made)));
  try {
    browser->connect(replies[0], commands[1]);
  } catch (const std::system_error& e) {
    // No thread for the connection: the browser is ended with its profile folder.
    ::close(replies[0]);
    ::close(commands[1]);
    return Failure{"The browser's connection could not be started: " + e.code().message() + "."};
  }
  browser->livenessInterval_ = options.livenessInterval;
  browser->livenessDeadline_ = options.livenessDeadline;
  browser->askAlive(options.startDeadline);
  return browser;
}

Result<std::filesystem::path, std::string> ChromiumBrowser::profileParent() {
  auto parent = temporaryFolder();
  if (!parent) return parent;
  // A folder that takes a profile but not its owner (a full disk) is found now, not when a
  // page first needs the browser.
  if (auto trial = BrowserProfile::make(*parent); !trial) return Failure{trial.error()};
  return parent;
}

ChromiumBrowser::ChromiumBrowser(Executor& main, std::unique_ptr<ChildProcess> child, BrowserProfile profile)
    : main_(main), child_(std::move(child)), profile_(std::move(profile)) {}

ChromiumBrowser::~ChromiumBrowser() { stop(); }

int ChromiumBrowser::pid() const { return child_ ? child_->pid() : 0; }

void ChromiumBrowser::connect(int readFd, int writeFd) {
  pipe_ = std::make_unique<Pipe>(readFd, writeFd, anchor_.bindPost(main_, [this](std::string text) { receive(text); }),
                                 anchor_.bindPost(main_, [this](std::string why) { lost(why); }));
  // Announces the windows pages open, so their views can refuse them.
  send("", "Target.setDiscoverTargets", {{"discover", true}});
}

void ChromiumBrowser::watchExit(const void* key, std::function<void()> exited) {
  for (auto& [watcher, told] : exitWatchers_)
    if (watcher == key) {
      told = std::move(exited);
      return;
    }
  exitWatchers_.emplace_back(key, std::move(exited));
}

void ChromiumBrowser::unwatchExit(const void* key) {
  std::erase_if(exitWatchers_, [key](const auto& watcher) { return watcher.first == key; });
}

void ChromiumBrowser::watchOpener(const std::string& openerId, std::function<void(const Json&)> opened) {
  openers_[openerId] = std::move(opened);
}

void ChromiumBrowser::unwatchOpener(const std::string& openerId) { openers_.erase(openerId); }

void ChromiumBrowser::watchTarget(const std::string& targetId, std::function<void()> gone) {
  targetWatchers_[targetId] = std::move(gone);
}

void ChromiumBrowser::unwatchTarget(const std::string& targetId) { targetWatchers_.erase(targetId); }

void ChromiumBrowser::askAlive(double deadline) {
  const int asked = ++questions_;
  // Answered by the browser process alone: a page that is busy or shows a dialog does not
  // hold it up.
  send("", "Browser.getVersion", Json::object(), [this, asked](const Answer&) {
    if (asked != questions_ || !connected_) return;
    deadlineTimer_.cancel();
    askTimer_ = main_.postAfter(livenessInterval_, anchor_.bind([this] { askAlive(livenessDeadline_); }));
  });
  deadlineTimer_ = main_.postAfter(deadline, anchor_.bind([this, asked, deadline] {
    if (asked != questions_ || !connected_) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", deadline);
    logLine("Quorvel: the browser (process " + std::to_string(pid()) + ") gave no answer for " + seconds +
            " s; it is ended.");
    abandon("it stopped answering");
  }));
}

void ChromiumBrowser::abandon(const std::string& why) {
  if (!connected_) return;
  // A stopped process takes the kill as well; the closed pipe then reports nothing new.
  if (child_) ::kill(-child_->pid(), SIGKILL);
  lost(why);
}

void ChromiumBrowser::stop() {
  // Learnt while the browser runs. Its own orderly exit, which a closed pipe starts, removes
  // the profile's link to its socket before the socket's folder, so the browser is killed
  // before its pipe closes; the removal looks again for a link made meanwhile.
  profile_.noteSocket();
  if (child_) ::kill(-child_->pid(), SIGKILL);
  // What the connection tells of the kill is dropped with this object.
  pipe_.reset();
  if (child_) {
    int group = child_->pid();
    child_->waitForExit(5);
    // The other members are not our children; wait until none of them runs on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (browserAlive(group, profile_.folder().string()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child_.reset();
  }
  // Held until the profile is gone: a start meanwhile takes it for one in use.
  profile_.remove();
  // What programs killed since this one started left; their browsers have had time to end.
  removeStaleProfiles(profile_.temporary());
}

void ChromiumBrowser::send(const std::string& sessionId, const std::string& method, Json params, Reply reply) {
  if (!connected_) {
    if (reply)
      main_.post(anchor_.bind([reply = std::move(reply)] { reply(Failure{"The browser connection ended."}); }));
    return;
  }
  int64_t id = nextId_++;
  Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  if (reply) pending_[id] = std::move(reply);
  pipe_->send(dumpJson(message));
}

void ChromiumBrowser::listen(const std::string& sessionId, Listener listener) {
  listeners_[sessionId] = std::move(listener);
}

void ChromiumBrowser::unlisten(const std::string& sessionId) { listeners_.erase(sessionId); }

void ChromiumBrowser::receive(const std::string& text) {
  // The browser links its socket from the profile early in its start; it is recorded at the
  // first message after that, for a sweep after a kill that the link alone may not lead to.
  profile_.noteSocket();
  auto message = parseJson(text);
  if (!message || !message->is_object()) {
    // Too deep or malformed (a page's value can be either): fail the command it answers.
    const std::string prefix = "{\"id\":";
    auto comma = text.find(',', prefix.size());
    std::string digits = comma == std::string::npos ? "" : text.substr(prefix.size(), comma - prefix.size());
    if (text.compare(0, prefix.size(), prefix) == 0 && digits.size() <= 15 && allOf(digits, "0123456789")) {
      auto it = pending_.find(std::stoll(digits));
      if (it != pending_.end()) {
        auto reply = std::move(it->second);
        pending_.erase(it);
        reply(Failure{"The browser's reply could not be read."});
      }
    }
    return;
  }
  if (auto id = jsonInt(*message, "id")) {
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    auto reply = std::move(it->second);
    pending_.erase(it);
    if (const Json* error = jsonObject(*message, "error")) {
      reply(Failure{jsonString(*error, "message").value_or("The browser refused the command.")});
      return;
    }
    auto result = message->find("result");
    reply(result != message->end() && result->is_object() ? Answer(std::move(*result)) : Answer(Json::object()));
    return;
  }
  auto method = jsonString(*message, "method");
  if (!method) return;
  if ((*method == "Target.targetCrashed" || *method == "Target.targetDestroyed" ||
       *method == "Target.detachedFromTarget") &&
      !message->contains("sessionId")) {
    const Json* params = jsonObject(*message, "params");
    auto target = params ? jsonString(*params, "targetId") : std::nullopt;
    auto it = target ? targetWatchers_.find(*target) : targetWatchers_.end();
    if (it == targetWatchers_.end()) return;
    auto gone = std::move(it->second);
    targetWatchers_.erase(it);
    gone();
    return;
  }
  if (*method == "Target.targetCreated" && !message->contains("sessionId")) {
    const Json* params = jsonObject(*message, "params");
    const Json* info = params ? jsonObject(*params, "targetInfo") : nullptr;
    auto opener = info ? jsonString(*info, "openerId") : std::nullopt;
    auto it = opener ? openers_.find(*opener) : openers_.end();
    if (it == openers_.end()) return;
    auto opened = it->second;
    opened(*info);
    return;
  }
  auto it = listeners_.find(jsonString(*message, "sessionId").value_or(""));
  if (it == listeners_.end()) return;
  auto listener = it->second;  // a listener may unlisten itself
  static const Json empty = Json::object();
  const Json* params = jsonObject(*message, "params");
  listener(*method, params ? *params : empty);
}

void ChromiumBrowser::lost(const std::string& why) {
  if (!connected_) return;
  connected_ = false;
  ++questions_;
  askTimer_.cancel();
  deadlineTimer_.cancel();
  // The watchers hear it before the replies fail, so a view knows why its commands do. A
  // watcher may start another browser; each runs once.
  auto watchers = std::move(exitWatchers_);
  exitWatchers_.clear();
  for (auto& [key, exited] : watchers) exited();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, reply] : pending) reply(Failure{"The browser connection ended: " + why + "."});
}

}  // namespace qv

namespace qv {

ChromiumBrowserSource::ChromiumBrowserSource(Executor& main, const Clock& clock, ChromiumOptions options)
    : main_(main), clock_(&clock), options_(std::move(options)), restarts_(true) {}

ChromiumBrowserSource::ChromiumBrowserSource(Executor& main, std::shared_ptr<ChromiumBrowser> browser)
    : main_(main), browser_(std::move(browser)), restarts_(false) {}

ChromiumBrowserSource::~ChromiumBrowserSource() {
  if (browser_) browser_->unwatchExit(this);
}

Result<std::shared_ptr<ChromiumBrowser>, std::string> ChromiumBrowserSource::browser() {
  if (browser_ && browser_->connected()) return browser_;
  if (!restarts_) return Failure{"The browser has stopped."};
  const std::string tooOften = "The browser stopped too often to be started again.";
  if (exhausted_) return Failure{tooOften};
  if (launches_ > 0) {
    double now = clock_->uptime();
    if (!mayRestart(now)) {
      giveUp();
      return Failure{tooOften};
    }
    restartTimes_.push_back(now);
  }
  retire();
  ++launches_;
  auto launched = ChromiumBrowser::launch(main_, options_);
  if (!launched) {
    browser_ = nullptr;
    return launched;
  }
  browser_ = *std::move(launched);
  browser_->watchExit(this, anchor_.bind([this, pid = browser_->pid()] { exited(pid); }));
  return browser_;
}

void ChromiumBrowserSource::exited(int pid) {
  // Decided at the exit, so that what is told of it says whether the pages load again.
  const bool last = restarts_ && !mayRestart(clock_->uptime());
  if (last) exhausted_ = true;
  if (onExit) onExit(pid);
  if (last) giveUp();
}

bool ChromiumBrowserSource::mayRestart(double now) {
  std::erase_if(restartTimes_, [&](double t) { return now - t >= options_.restartWindow; });
  return int(restartTimes_.size()) < options_.maxRestarts;
}

void ChromiumBrowserSource::giveUp() {
  exhausted_ = true;
  // The last browser is ended and reaped now; none follows it.
  retire();
  if (onGiveUp) onGiveUp();
}

void ChromiumBrowserSource::retire() {
  if (!browser_) return;
  browser_->unwatchExit(this);
  // Ended in a task of its own: its exit may still be being told to the views on it.
  main_.post([old = std::move(browser_)] {});
  browser_.reset();
}

}  // namespace qv
