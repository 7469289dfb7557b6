#include "native/shell/open_door.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "native/base/ascii.h"
#include "native/base/log.h"
#include "native/platform/user_folders.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxHandedBytes = 64 * 1024;
// The answer of an instance that took every address; any other answer is its reason.
constexpr std::string_view kTaken = "ok";
constexpr const char* kLockName = "open.lock";
constexpr const char* kWaitingName = "waiting.lock";
constexpr const char* kDoorName = "open.sock";
// Visits at once; more wait in the listen queue, so idle visitors cannot use up the
// program's descriptors.
constexpr int kMaxVisits = 32;
constexpr const char* kQuitting = "it is quitting";
// How often an instance that can never open addresses looks for a launch waiting to.
constexpr std::chrono::milliseconds kLookForWaiting{50};

// Makes `folder` and the missing folders above it owner-only. Why it could not, or empty.
std::string makeFolder(const fs::path& folder) {
  if (makeOwnerOnlyFolders(folder)) return {};
  struct stat st {};
  return std::strerror(::stat(folder.c_str(), &st) != 0 ? errno : ENOTDIR);
}

std::optional<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// A connected descriptor, or the errno of one attempt that never waits: EAGAIN means the
// door listens but its queue is full.
struct Attempt {
  int fd = -1;
  int error = 0;
};
Attempt connectOnce(const fs::path& door) {
  auto address = socketAddress(door);
  if (!address) return {-1, ENAMETOOLONG};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return {fd, 0};
  int error = errno;
  ::close(fd);
  return {-1, error};
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Why this launch has no instance lock, from the reason its file could not be locked.
std::string noLockReason(const fs::path& folder, const std::string& error) {
  return "its instance lock (" + (folder / kLockName).string() + ") cannot be taken: " + error;
}

std::string secondsText(std::chrono::milliseconds bound) {
  const auto seconds = (bound.count() + 999) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

struct Handed {
  bool taken = false;
  std::string reason;  // the end of "Quorvel is already running, but …"
};

// Writes the addresses to the connected door and reads its one-line answer, each within the
// deadline.
Handed handOver(int fd, const std::string& text, SteadyClock::time_point deadline, const DoorTiming& timing) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline)) continue;
    break;  // a refusal may have come before the end was sent: read it
  }
  if (sent == text.size()) ::shutdown(fd, SHUT_WR);
  std::string answer;
  std::array<char, 1024> chunk;
  bool ended = false;
  while (!ended && answer.size() < 1024) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      answer.append(chunk.data(), size_t(n));
      continue;
    }
    if (n == 0) {
      ended = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!waitFor(fd, POLLIN, deadline)) break;
    } else {
      ended = true;
    }
  }
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer == kTaken) return {true, {}};
  if (!ended && answer.size() < 1024)
    return {false, "it did not answer within " + secondsText(timing.answer) + " whether it took the addresses"};
  if (answer.empty()) return {false, "it did not answer whether it took the addresses"};
  return {false, "it did not take the addresses: " + withoutControlCharacters(answer)};
}

// "; not delivered: a, b" naming the first few addresses.
std::string notDelivered(const std::vector<std::string>& urls) {
  constexpr size_t kNamed = 3;
  std::string text =
      urls.size() == 1 ? "; this address was not delivered: " : "; none of these addresses was delivered: ";
  for (size_t i = 0; i < std::min(urls.size(), kNamed); ++i) text += (i ? ", " : "") + urls[i];
  if (urls.size() > kNamed) text += " and " + std::to_string(urls.size() - kNamed) + " more";
  return text;
}

// The launch ends with its addresses undelivered, after one line saying why.
LaunchDecision undelivered(const std::string& why, const std::vector<std::string>& urls) {
  logLine(why + notDelivered(urls) + ".");
  return {1, std::nullopt, {}};
}

LaunchDecision failed(const std::string& reason, const std::vector<std::string>& urls) {
  return undelivered("Quorvel is already running, but " + reason, urls);
}

// Whether a launch that opens addresses waits beside the instance to take its place.
bool aLaunchWaits(const fs::path& folder) {
  auto waiting = InstanceLock::tryTake(folder, InstanceLock::Kind::waiting);
  return waiting && !*waiting;
}

}  // namespace

bool isOwnAddress(std::string_view text) {
  constexpr std::string_view scheme = "quorvel:";
  return text.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(),
                                                    [](char want, char c) { return want == ascii::toLower(c); });
}

bool holdsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string withoutControlCharacters(std::string_view text) {
  std::string kept;
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7f) kept += char(c);
  return kept;
}

Result<std::optional<InstanceLock>, std::string> InstanceLock::tryTake(const fs::path& folder, Kind kind) {
  if (auto problem = makeFolder(folder); !problem.empty()) return Failure{problem};
  const fs::path path = folder / (kind == Kind::instance ? kLockName : kWaitingName);
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Failure{std::string(std::strerror(errno))};
  auto taken = lockNow(fd.get());
  if (!taken) return Failure{taken.error().message()};
  if (!*taken) return std::optional<InstanceLock>();
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

LaunchDecision decideLaunch(const fs::path& folder, const std::vector<std::string>& urls, const DoorTiming& timing) {
  const auto connectBy = SteadyClock::now() + timing.connect;
  std::string text;
  for (const auto& url : urls) text += url + "\n";
  for (;;) {
    auto lock = InstanceLock::tryTake(folder);
    // A lock that cannot be taken says nothing of an instance: without addresses this launch
    // runs without a door; with them, only a door that answers may take them.
    std::optional<std::string> noLock;
    if (!lock) {
      noLock = noLockReason(folder, lock.error());
      if (urls.empty()) return {std::nullopt, std::nullopt, *noLock};
    } else if (*lock && !aLaunchWaits(folder)) {
      return {std::nullopt, std::move(*lock), {}};
    } else {
      // Another launch is the instance, or is about to be: it waits beside and takes the free
      // lock within its interval.
      lock->reset();
      if (urls.empty()) return {};  // this one runs on its own
    }
    if (text.size() > kMaxHandedBytes)
      return failed("the addresses take " + std::to_string(text.size()) + " bytes, more than the " +
                        std::to_string(kMaxHandedBytes) + " it takes at once",
                    urls);
    Attempt attempt = connectOnce(folder / kDoorName);
    if (attempt.fd >= 0) {
      Handed handed = handOver(attempt.fd, text, SteadyClock::now() + timing.answer, timing);
      ::close(attempt.fd);
      if (!handed.taken) return failed(handed.reason, urls);
      logLine("Quorvel is already running; it was handed the addresses.");
      return {0, std::nullopt, {}};
    }
    const bool listening = attempt.error == EAGAIN;  // its queue is full: busy or stopped
    if (noLock && !listening) return undelivered("Quorvel cannot tell whether it is already running: " + *noLock, urls);
    // Not listening yet (the instance is starting), or busy: try again until the bound.
    if (attempt.error != ENOENT && attempt.error != ECONNREFUSED && !listening)
      return failed("its door cannot be reached: " + std::string(std::strerror(attempt.error)), urls);
    if (SteadyClock::now() >= connectBy)
      return failed("it did not take the addresses within " + secondsText(timing.connect), urls);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct OpenDoor::Visit {
  Visit(boost::asio::any_io_executor executor) : socket(executor), deadline(executor) {}
  boost::asio::local::stream_protocol::socket socket;
  boost::asio::steady_timer deadline;
  std::string text;
  std::array<char, 4096> chunk;
  bool answered = false;
  std::function<void()> ended;
  ~Visit() {
    if (ended) ended();
  }
};

OpenDoor::OpenDoor(boost::asio::io_context& io, fs::path path, DoorTiming timing)
    : acceptor_(io), pause_(io), retry_(io), path_(std::move(path)), timing_(timing) {}

OpenDoor::~OpenDoor() { close(); }

void OpenDoor::close() {
  state_ = State::closed;
  retry_.cancel();
  waiting_.reset();
  shut();
  answerHeld(kQuitting);
}

// Takes no more visits: the socket goes and no new visit is waited for.
void OpenDoor::shut() {
  pause_.cancel();
  boost::system::error_code ec;
  acceptor_.close(ec);
  if (bound_) ::unlink(path_.c_str());
  bound_ = false;
}

void OpenDoor::openOnceFree(fs::path folder, std::function<void(std::optional<std::string>)> opened,
                            std::chrono::milliseconds interval) {
  beside_ = Beside{std::move(folder), std::move(opened), interval};
  if (state_ == State::opening) tryForTheLock();
}

void OpenDoor::tryForTheLock() {
  retry_.expires_after(beside_->interval);
  retry_.async_wait(anchor_.bind([this](const boost::system::error_code& ec) {
    // A cancel cannot take back a wait already due in the same turn of the loop.
    if (ec || state_ == State::closed || state_ == State::refused) return;
    auto lock = InstanceLock::tryTake(beside_->folder);
    if (!lock) {
      waiting_.reset();  // no launch is to wait for this one
      return beside_->opened(noLockReason(beside_->folder, lock.error()));
    }
    if (*lock) {
      waiting_.reset();
      return beside_->opened(open(std::move(*lock)));
    }
    if (!waiting_)
      if (auto waiting = InstanceLock::tryTake(beside_->folder, InstanceLock::Kind::waiting); waiting && *waiting)
        waiting_ = std::move(*waiting);
    tryForTheLock();
  }));
}

void OpenDoor::openTo(Deliver deliver) {
  if (state_ != State::starting) return;
  state_ = State::opening;
  deliver_ = std::move(deliver);
  for (auto& [visit, urls] : std::exchange(held_, {})) answer(visit, std::string(kTaken), urls);
  if (beside_) tryForTheLock();
}

void OpenDoor::refuse(std::string why, std::function<void()> letGo) {
  if (state_ == State::closed) return;
  state_ = State::refused;
  refused_ = std::move(why);
  retry_.cancel();
  answerHeld(refused_);
  if (lock_) letGoOnceOneWaits(std::move(letGo));
}

void OpenDoor::letGoOnceOneWaits(std::function<void()> letGo) {
  retry_.expires_after(kLookForWaiting);
  retry_.async_wait(anchor_.bind([this, letGo = std::move(letGo)](const boost::system::error_code& ec) mutable {
    if (ec || state_ != State::refused) return;
    if (!aLaunchWaits(path_.parent_path())) return letGoOnceOneWaits(std::move(letGo));
    // The socket first: the waiting launch finds the instance lock free and no door in its way.
    shut();
    lock_.reset();
    if (letGo) letGo();
  }));
}

void OpenDoor::answerHeld(const std::string& text) {
  for (auto& [visit, urls] : std::exchange(held_, {})) answer(visit, text);
}

std::optional<std::string> OpenDoor::open(std::optional<InstanceLock> lock) {
  if (lock) lock_ = std::move(lock);
  auto address = socketAddress(path_);
  if (!address) return "its path is too long for a local socket";
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "a folder is in its place";
    if (!S_ISSOCK(st.st_mode)) return "a file that is not a socket is in its place";
    Attempt probe = connectOnce(path_);
    if (probe.fd >= 0) ::close(probe.fd);
    if (probe.fd >= 0 || probe.error == EAGAIN) return "another instance takes them";
    if (probe.error != ECONNREFUSED) return std::strerror(probe.error);
    // Nobody listens: the socket of an instance that ended.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  }
  // Close-on-exec, as every descriptor of ours: no program this one starts keeps the door.
  boost::system::error_code ec;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  acceptor_.assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path_.native()), ec);
  if (!ec) {
    bound_ = true;
    ::chmod(path_.c_str(), 0600);
    acceptor_.listen(16, ec);
  }
  if (ec) return ec.message();
  accept();
  return std::nullopt;
}

void OpenDoor::accept() {
  // A full door's visits end once it was shut: waiting on the closed acceptor would fail, pause
  // and fail again for good.
  if (!acceptor_.is_open()) return;
  // Taken up again when a visit ends.
  accepting_ = visits_ < kMaxVisits;
  if (!accepting_) return;
  // Accepted here rather than by the acceptor, which would not mark the visitor's socket
  // close-on-exec.
  acceptor_.async_wait(boost::asio::socket_base::wait_read, anchor_.bind([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    int fd = ec ? -1 : ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && !ec && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)) return accept();
    auto visit = std::make_shared<Visit>(acceptor_.get_executor());
    boost::system::error_code assigned = ec;
    if (fd >= 0) {
      visit->socket.assign(boost::asio::local::stream_protocol(), fd, assigned);
      if (assigned) ::close(fd);
    }
    if (fd < 0 || assigned) {
      // Out of descriptors, say: accepting at once would fail again at once.
      pause_.expires_after(timing_.acceptPause);
      pause_.async_wait(anchor_.bind([this](const boost::system::error_code& waited) {
        if (!waited) accept();
      }));
      return;
    }
    ++visits_;
    visit->ended = anchor_.bind([this] {
      --visits_;
      if (!accepting_) accept();
    });
    visit->deadline.expires_after(timing_.visit);
    visit->deadline.async_wait([visit](const boost::system::error_code& waited) {
      if (waited || visit->answered) return;
      boost::system::error_code ignored;
      visit->socket.close(ignored);
    });
    read(visit);
    accept();
  }));
}

void OpenDoor::read(const std::shared_ptr<Visit>& visit) {
  visit->socket.async_read_some(
      boost::asio::buffer(visit->chunk), anchor_.bind([this, visit](const boost::system::error_code& ec, size_t n) {
        visit->text.append(visit->chunk.data(), n);
        if (visit->text.size() > kMaxHandedBytes)
          return answer(visit, "they take more than " + std::to_string(kMaxHandedBytes) + " bytes");
        if (!ec) return read(visit);
        if (ec != boost::asio::error::eof) return;  // closed, or its time ran out
        take(visit);
      }));
}

void OpenDoor::take(const std::shared_ptr<Visit>& visit) {
  if (state_ == State::closed) return answer(visit, kQuitting);
  if (state_ == State::refused) return answer(visit, refused_);
  std::vector<std::string> urls;
  size_t at = 0;
  while (at < visit->text.size()) {
    size_t end = visit->text.find('\n', at);
    if (end == std::string::npos) end = visit->text.size();
    std::string line = visit->text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!isOwnAddress(line) || holdsControlCharacter(line)) return answer(visit, "a line is not a quorvel: address");
    urls.push_back(std::move(line));
    at = end + 1;
  }
  if (state_ == State::opening) return answer(visit, std::string(kTaken), urls);
  hold(visit, std::move(urls));
}

// Until the instance opens addresses, or for at most the hold bound: the visitor is told then.
void OpenDoor::hold(const std::shared_ptr<Visit>& visit, std::vector<std::string> urls) {
  visit->deadline.expires_after(timing_.hold);
  visit->deadline.async_wait(anchor_.bind([this, visit](const boost::system::error_code& waited) {
    if (waited || visit->answered) return;
    std::erase_if(held_, [&](const auto& entry) { return entry.first == visit; });
    answer(visit, "it was not ready to open them within " + secondsText(timing_.hold));
  }));
  held_.emplace_back(visit, std::move(urls));
}

// The visit ends with its answer. The addresses are opened in the moment the answer reached a
// visitor still there: written at once, since nothing else was written to that socket, so no
// close can come between.
void OpenDoor::answer(const std::shared_ptr<Visit>& visit, const std::string& text,
                      const std::vector<std::string>& urls) {
  visit->answered = true;
  visit->deadline.cancel();
  const std::string line = text + "\n";
  const ssize_t sent = ::send(visit->socket.native_handle(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ignored;
  visit->socket.close(ignored);
  if (sent == ssize_t(line.size()) && !urls.empty()) deliver_(urls);
}

}  // namespace qv
