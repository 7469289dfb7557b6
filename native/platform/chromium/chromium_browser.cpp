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
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/platform/posix_process_launcher.h"

extern char** environ;

namespace qv {

namespace {

constexpr std::string_view kProfilePrefix = "quorvel-chromium-";
// Beside each profile folder, named as the folder with this added: the owner file, whose lock
// the program that made the profile holds while the profile lives, and its browser with it.
// It is made before the folder and removed after it, so a kill at any moment leaves nothing of
// a profile that its owner file does not name.
constexpr std::string_view kOwnerSuffix = ".owner";
// Where earlier versions kept the owner file: inside the profile folder.
constexpr const char* kInnerOwner = "quorvel-owner";
// The owner file's descriptor in the browser, so a profile stays in use while its browser
// runs, even past a killed program.
constexpr int kBrowserOwnerDescriptor = 5;

// The browser keeps its local socket in a folder it makes in its temporary folder, and links
// it from the profile, under the same name. The socket's path (without its terminating zero)
// must fit in a local socket's address, or the browser aborts at start.
constexpr std::string_view kSocketFolderPrefix = "org.chromium.Chromium.";
constexpr const char* kSocketLink = "SingletonSocket";
constexpr std::string_view kSocketBelowTemporary = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
constexpr size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
// The longest temporary folder the browser starts with: 62 bytes.
constexpr size_t kTemporaryMax = kSocketPathMax - kSocketBelowTemporary.size();

// A folder as the browser spells it in the paths it makes there: without trailing slashes.
std::string asBrowserSpells(const std::filesystem::path& folder) {
  std::string spelled = folder.string();
  while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
  return spelled;
}

// The entries of a folder; none when it cannot be read. Never throws.
std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  return entries;
}

// The fields of a process's `stat` after its command's name ("state ppid pgrp …"); the name
// may hold spaces and parentheses. Nothing when the process is gone or ends while it is read.
std::optional<std::string> statFields(const std::filesystem::path& process) {
  auto stat = readFile(process / "stat", 4096);
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return stat->substr(close + 1);
}

// The folder the browser made for its socket in `temporary`, as the path of the socket names
// it, and only such a folder: one directly in `temporary` as the browser spells it, named as
// the browser names it. Nothing for a socket elsewhere (inside the profile, which goes with it).
std::optional<std::filesystem::path> socketFolderOf(const std::filesystem::path& socket,
                                                    const std::filesystem::path& temporary) {
  if (socket.filename() != kSocketLink) return std::nullopt;
  auto folder = socket.parent_path();
  if (!folder.filename().string().starts_with(kSocketFolderPrefix) ||
      folder.parent_path() != std::filesystem::path(asBrowserSpells(temporary)))
    return std::nullopt;
  return folder;
}

// The socket the link `link` names (read relative to the folder open at `at`), as written.
std::optional<std::filesystem::path> linkedSocket(int at, const std::filesystem::path& link) {
  char target[4096];
  const ssize_t n = ::readlinkat(at, link.c_str(), target, sizeof target);
  if (n <= 0 || size_t(n) == sizeof target) return std::nullopt;
  return std::filesystem::path(std::string(target, size_t(n)));
}

// Removes a folder the browser made for its socket: a folder of this user's, not a link.
void removeSocketFolder(const std::filesystem::path& folder) {
  struct stat made = {};
  if (::lstat(folder.c_str(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

Descriptor openFolder(int at, const std::filesystem::path& path) {
  return Descriptor(::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `st` is a folder this user made alone: theirs, not a link, and no one else may write
// to it. Another user may make a folder of a profile's name in a shared temporary folder and
// put in it what they like.
bool madeByThisUser(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Takes the lock of the owner file open at `fd` without waiting: true when it is taken and
// `name`, in the folder open at `at`, still names the file. Another start may take a file in the
// moment between its making and its lock, and remove the name, which a new file may take.
Result<bool, std::error_code> lockAsNamed(int at, const std::string& name, int fd) {
  auto taken = lockNow(fd);
  if (!taken || !*taken) return taken;
  struct stat open = {}, named = {};
  return ::fstat(fd, &open) == 0 && ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The owner file `name` in the temporary folder open at `at`, locked here, when its lock was
// free and the name still names it: its program and browser ended, or its maker has not yet
// locked it and will find its name gone. Only a plain file of this user's; never waits, not
// even on a pipe in its place.
std::optional<Descriptor> takeOwner(int at, const std::string& name) {
  Descriptor owner(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st = {};
  if (!owner.valid() || ::fstat(owner.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  auto taken = lockAsNamed(at, name, owner.get());
  if (!taken || !*taken) return std::nullopt;
  return owner;
}

// An owner file, made and locked here, for the profile folder `name` that has none: one an
// earlier version made, or one its browser's processes wrote again after its profile was
// removed. Not one whose earlier owner file inside is still held, nor one any owner file names
// now. Whether the folder is this user's own is judged as it is removed.
std::optional<Descriptor> adoptProfile(int at, const std::string& name) {
  const Descriptor profile = openFolder(at, name);
  if (!profile.valid()) return std::nullopt;
  const Descriptor inner(::openat(profile.get(), kInnerOwner, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (inner.valid()) {
    auto taken = lockNow(inner.get());
    if (!taken || !*taken) return std::nullopt;
  }
  const std::string ownerName = name + std::string(kOwnerSuffix);
  Descriptor owner(
      ::openat(at, ownerName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!owner.valid()) return std::nullopt;
  auto taken = lockAsNamed(at, ownerName, owner.get());
  // Where no locks are kept, nothing could ever take this file again.
  if (!taken) ::unlinkat(at, ownerName.c_str(), 0);
  if (!taken || !*taken) return std::nullopt;
  return owner;
}

// Removes the profile folder `name` in `temporary` (open at `at`) whose owner file is locked
// here as `owner`, with the folder its browser made for its socket there, as the profile's link
// names it or the owner file records it, and then the owner file. A folder of that name another
// user made stays.
void removeProfile(const std::filesystem::path& temporary, int at, const std::string& name, const Descriptor& owner) {
  std::vector<std::filesystem::path> sockets;
  // The owner's id, then its browser's socket once known; a line cut short by a kill has no end.
  char record[4096];
  const ssize_t n = ::pread(owner.get(), record, sizeof record, 0);
  const std::string_view recorded(record, size_t(std::max<ssize_t>(n, 0)));
  if (auto id = recorded.find('\n'); id != std::string_view::npos) {
    const auto socket = recorded.substr(id + 1);
    if (auto end = socket.find('\n'); end != std::string_view::npos) sockets.emplace_back(socket.substr(0, end));
  }
  const Descriptor profile = openFolder(at, name);
  struct stat st = {};
  if (profile.valid() && ::fstat(profile.get(), &st) == 0 && madeByThisUser(st)) {
    if (auto socket = linkedSocket(profile.get(), kSocketLink)) sockets.push_back(*socket);
    std::error_code ec;
    std::filesystem::remove_all(temporary / name, ec);
  }
  for (const auto& socket : sockets)
    if (auto folder = socketFolderOf(socket, temporary)) removeSocketFolder(*folder);
  ::unlinkat(at, (name + std::string(kOwnerSuffix)).c_str(), 0);
}

// Removes the profiles of programs that no longer run, and whose browsers ended too, each with
// the folder its browser made for its socket in `temporary`. Only a profile whose owner
// provably ended goes: the lock of its owner file, taken here, proves it. Only this user's
// own: an owner file of theirs, a folder they made alone.
void removeStaleProfiles(const std::filesystem::path& temporary) {
  const Descriptor at = openFolder(AT_FDCWD, temporary);
  if (!at.valid()) return;
  for (const auto& entry : entriesOf(temporary)) {
    std::string name = entry.filename().string();
    if (!name.starts_with(kProfilePrefix)) continue;
    std::optional<Descriptor> owner;
    if (name.ends_with(kOwnerSuffix)) {
      name.resize(name.size() - kOwnerSuffix.size());
      owner = takeOwner(at.get(), name + std::string(kOwnerSuffix));
    } else {
      owner = adoptProfile(at.get(), name);
    }
    if (owner) removeProfile(temporary, at.get(), name, *owner);
  }
}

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

struct MadeProfile {
  std::filesystem::path folder;
  Descriptor owner;
};

// Removes this program's own profile folder, then its owner file, whose lock is let go last.
void removeOwnProfile(const std::filesystem::path& profile, Descriptor& owner) {
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  ::unlink((profile.string() + std::string(kOwnerSuffix)).c_str());
  owner.reset();
}

// A new profile folder in `parent`, named as this program's, and its owner file, locked: made
// first and locked before the folder is, so no start takes the folder for a stale one. A start's
// sweep may take the file in the moment between its making and its lock; its name is gone then,
// and another is made. A folder whose owner file cannot be made or locked is not used: were this
// program killed, no later one could tell it is stale.
Result<MadeProfile, std::string> makeProfile(const std::filesystem::path& parent) {
  auto unusable = [&](const std::string& why) {
    return Failure{"The temporary folder " + parent.string() + " cannot be used: " + why + "."};
  };
  const Descriptor at = openFolder(AT_FDCWD, parent);
  if (!at.valid()) return unusable(std::strerror(errno));
  // The owner's id, for a person who looks: the lock alone tells whether it runs.
  const std::string content = std::to_string(::getpid()) + "\n";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Appended: GCC 12 at -O3 misreads a literal joined to a temporary string as an overflow.
    std::string name(kProfilePrefix);
    std::string pattern = (parent / name.append("XXXXXX").append(kOwnerSuffix)).string();
    Descriptor owner(::mkostemps(pattern.data(), int(kOwnerSuffix.size()), O_CLOEXEC));
    if (!owner.valid()) return unusable(std::strerror(errno));
    const std::string ownerName = std::filesystem::path(pattern).filename().string();
    auto taken = lockAsNamed(at.get(), ownerName, owner.get());
    if (!taken) {
      ::unlinkat(at.get(), ownerName.c_str(), 0);
      return unusable(taken.error().message());
    }
    if (!*taken) continue;
    std::filesystem::path profile = pattern.substr(0, pattern.size() - kOwnerSuffix.size());
    const ssize_t written = ::write(owner.get(), content.data(), content.size());
    int error = written == ssize_t(content.size()) ? 0 : written < 0 ? errno : ENOSPC;
    if (!error && ::mkdir(profile.c_str(), 0700) != 0) error = errno;
    if (!error) return MadeProfile{std::move(profile), std::move(owner)};
    ::unlinkat(at.get(), ownerName.c_str(), 0);
    // A folder of that name another user made: try another name.
    if (error != EEXIST) return unusable(std::strerror(error));
  }
  return unusable("no free name was found for a profile folder");
}

// Whether a process of the group, or one naming `profile` on its command line (the crash
// handler leaves the group), still runs. Zombies do not count: they hold nothing.
bool browserAlive(int pgid, const std::string& profile) {
  for (const auto& entry : entriesOf("/proc")) {
    auto fields = statFields(entry);
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!fields || std::sscanf(fields->c_str(), " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    if (pgrp == pgid) return true;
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
  auto made = makeProfile(*parent);
  if (!made) return Failure{made.error()};
  // The lock is let go only once the profile is gone, here or when the browser stops.
  const std::filesystem::path profile = made->folder;
  auto discard = [&] { removeOwnProfile(profile, made->owner); };
  // The browser's temporary folder: one in the profile, which goes with it, where the path of
  // the browser's socket in it fits; otherwise the temporary folder itself, from which the
  // browser's folder for its socket goes with the profile (at the end or, after a kill, at the
  // next start). Every path below the profile is far within PATH_MAX, and no other socket
  // lies there.
  const auto nested = profile / "tmp";
  const bool inProfile = nested.string().size() <= kTemporaryMax;
  const std::filesystem::path temporary = inProfile ? nested : std::filesystem::path(asBrowserSpells(*parent));
  if (inProfile && ::mkdir(temporary.c_str(), 0700) != 0) {
    std::string error = "The temporary folder " + parent->string() + " cannot be used: " + std::strerror(errno) + ".";
    discard();
    return Failure{error};
  }
  const auto noModels = profile / "no-models.json";
  if (auto written = atomicWrite(noModels, "{}\n"); !written) {
    discard();
    return Failure{"The temporary folder " + parent->string() + " cannot be used: " + written.error().message() + "."};
  }

  // Descriptors 3 and 4 of the browser: it reads commands from the first and writes
  // replies and events to the second.
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) {
    std::string error = std::string("The browser's pipe could not be made: ") + std::strerror(errno) + ".";
    discard();
    return Failure{error};
  }
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    std::string error = std::string("The browser's pipe could not be made: ") + std::strerror(errno) + ".";
    ::close(commands[0]);
    ::close(commands[1]);
    discard();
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
  spec.passedDescriptors = {{commands[0], 3}, {replies[1], 4}, {made->owner.get(), kBrowserOwnerDescriptor}};
  PosixProcessLauncher launcher;
  auto child = launcher.launch(spec);
  // The browser's ends are its own now; with them closed here, its exit ends the pipe.
  ::close(commands[0]);
  ::close(replies[1]);
  if (!child) {
    ::close(commands[1]);
    ::close(replies[0]);
    discard();
    return Failure{child.error()};
  }
  std::shared_ptr<ChromiumBrowser> browser(
      new ChromiumBrowser(main, *std::move(child), profile, *parent, std::move(made->owner)));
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
  auto trial = makeProfile(*parent);
  if (!trial) return Failure{trial.error()};
  removeOwnProfile(trial->folder, trial->owner);
  return parent;
}

ChromiumBrowser::ChromiumBrowser(Executor& main, std::unique_ptr<ChildProcess> child, std::filesystem::path profile,
                                 std::filesystem::path temporary, Descriptor owner)
    : main_(main),
      child_(std::move(child)),
      profile_(std::move(profile)),
      temporary_(std::move(temporary)),
      owner_(std::move(owner)) {}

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
    if (!socketRecorded_) recordSocket();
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
  // before its pipe closes, and the link read again after the kill finds one made meanwhile.
  auto socket = linkedSocket(AT_FDCWD, profile_ / kSocketLink);
  if (child_) ::kill(-child_->pid(), SIGKILL);
  // What the connection tells of the kill is dropped with this object.
  pipe_.reset();
  if (child_) {
    int group = child_->pid();
    child_->waitForExit(5);
    // The other members are not our children; wait until none of them runs on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (browserAlive(group, profile_.string()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child_.reset();
  }
  if (!socket) socket = linkedSocket(AT_FDCWD, profile_ / kSocketLink);
  if (auto folder = socket ? socketFolderOf(*socket, temporary_) : std::nullopt) removeSocketFolder(*folder);
  // Held until the profile is gone: a start meanwhile takes it for one in use.
  removeOwnProfile(profile_, owner_);
  // What programs killed since this one started left; their browsers have had time to end.
  removeStaleProfiles(temporary_);
}

void ChromiumBrowser::recordSocket() {
  // Written once the browser made its socket, so a sweep finds the socket's folder even when
  // the browser removed its link and was killed before it removed the folder.
  auto socket = linkedSocket(AT_FDCWD, profile_ / kSocketLink);
  if (!socket) return;
  socketRecorded_ = true;
  if (!socketFolderOf(*socket, temporary_)) return;  // inside the profile, which takes it along
  const std::string line = socket->string() + "\n";
  struct stat st = {};
  if (::fstat(owner_.get(), &st) != 0 || ::pwrite(owner_.get(), line.data(), line.size(), st.st_size) < 0)
    logIgnored("recording the browser's socket");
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
