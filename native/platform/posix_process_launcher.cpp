#include "native/platform/posix_process_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qv {

namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  int pid() const override { return pid_; }
  void terminate() override {
    if (!exited_) ::kill(pid_, SIGTERM);
  }
  bool waitForExit(double seconds) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  pid_t pid_;
  bool exited_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>, std::string> PosixProcessLauncher::launch(const ProcessSpec& spec) {
  auto fail = [&](int err) {
    return Failure{"The program " + spec.executable + " could not be started: " + std::strerror(err) + "."};
  };
  // Checked up front so the common mistakes get a plain description.
  struct stat st {};
  if (::stat(spec.executable.c_str(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode) || ::access(spec.executable.c_str(), X_OK) != 0) {
    return Failure{"The program " + spec.executable + " could not be started: it is not an executable file."};
  }

  // Everything the child needs is built before the fork: the child may not allocate.
  std::vector<std::string> argStore;
  argStore.push_back(spec.executable);
  argStore.insert(argStore.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (const auto& [k, v] : spec.environment) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Passed descriptors move above every target number first, so one mapping never
  // overwrites the source of another.
  int above = 3;
  for (const auto& [from, to] : spec.passedDescriptors) above = std::max({above, from + 1, to + 1});
  std::vector<int> staged(spec.passedDescriptors.size(), -1);

  // For kernels without close_range; sysconf may not be called after the fork.
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxDescriptor = openMax > 0 && openMax < 65536 ? int(openMax) : 65536;

  int devNull = -1;
  if (spec.discardOutput) {
    devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) return fail(errno);
  }
  // The child writes its errno here when it cannot exec; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    if (devNull >= 0) ::close(devNull);
    return fail(err);
  }

  // The report pipe stays clear of the passed numbers, or a mapping would overwrite it.
  for (int& end : report) {
    if (spec.passedDescriptors.empty() || end >= above) continue;
    int moved = ::fcntl(end, F_DUPFD_CLOEXEC, above);
    if (moved < 0) {
      int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      if (devNull >= 0) ::close(devNull);
      return fail(err);
    }
    ::close(end);
    end = moved;
  }

  // posix_spawn cannot ask for a parent-death signal, so this forks and execs itself. All
  // signals stay blocked across the fork so no handler of ours runs in the child before
  // its dispositions are reset.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const char* path = spec.executable.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Async-signal-safe calls only until exec: another thread may have held a lock.
    auto die = [&](int err) {
      ssize_t ignored = ::write(report[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)
        ::sigaction(sig, &dfl, nullptr);
    }
    // This program ignores SIGPIPE for its own output's sake; children get the default every
    // program expects. Ignores it inherited (nohup's SIGHUP) pass on as they came.
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // A killed application must not leave its child holding the port.
    if (spec.endsWithLauncher) {
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die(errno);
      // The parent may have died before the request took hold; the child now has another.
      if (::getppid() != parent) ::_exit(127);
    }
    if (spec.ownProcessGroup && ::setpgid(0, 0) != 0) die(errno);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devNull >= 0 && (::dup2(devNull, STDOUT_FILENO) < 0 || ::dup2(devNull, STDERR_FILENO) < 0)) die(errno);
    for (size_t i = 0; i < staged.size(); ++i)
      if ((staged[i] = ::fcntl(spec.passedDescriptors[i].first, F_DUPFD_CLOEXEC, above)) < 0) die(errno);
    // Nothing else of this process reaches the program: descriptors opened without
    // close-on-exec (listening sockets among them) close at the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < maxDescriptor; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // dup2 leaves the new number open across exec.
    for (size_t i = 0; i < staged.size(); ++i)
      if (::dup2(staged[i], spec.passedDescriptors[i].second) < 0) die(errno);
    ::execve(path, argv.data(), envp.data());
    die(errno);
  }
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    ::close(report[0]);
    return fail(forkError);
  }
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(childError);
  }
  return std::make_unique<PosixChild>(pid);
}

}  // namespace qv
