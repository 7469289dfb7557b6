#pragma once
// The built program run as a user would, for the tests that drive it as a process.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/base/file.h"
#include "native/platform/headless/headless_application.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

// The lines the program writes once it is ready, and when a later launch handed its
// addresses to the running instance.
inline constexpr const char* kReady = "Quorvel: ready: startRemoteLinkIfSignedIn done\n";
inline constexpr const char* kHanded = "Quorvel is already running; it was handed the addresses.\n";

// What every run a test started wrote, shown once the test has failed: the run an assertion
// names is seldom the only one whose output tells why (an instance that ended explains the
// later launch that became one). Each run leaves its output here when it goes.
class RunOutputs : public ::testing::EmptyTestEventListener {
 public:
  // Listens from the first run on.
  static RunOutputs& get() {
    static RunOutputs* outputs = [] {
      auto* listener = new RunOutputs;
      ::testing::UnitTest::GetInstance()->listeners().Append(listener);  // owned by the listeners
      return listener;
    }();
    return *outputs;
  }
  void add(std::string title, std::string output) {
    // The end of a flood tells more than its start, and a test's log stays readable.
    constexpr size_t kShown = 256 * 1024;
    if (output.size() > kShown)
      output = "[the first " + std::to_string(output.size() - kShown) + " bytes are left out]\n" +
               output.substr(output.size() - kShown);
    std::lock_guard guard(mutex_);
    ended_.emplace_back(std::move(title), std::move(output));
  }

 private:
  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::lock_guard guard(mutex_);
    if (test.result()->Failed())
      for (const auto& [title, output] : ended_)
        std::printf("---- %s ----\n%s%s---- end of %s ----\n", title.c_str(), output.c_str(),
                    output.empty() || output.back() == '\n' ? "" : "\n", title.c_str());
    std::fflush(stdout);
    ended_.clear();
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> ended_;
};

// A run beyond its settings: variables it goes without, and the account it runs as, which
// only a test running as root can ask for.
struct ProgramLaunch {
  std::vector<std::string> unset;
  std::optional<std::pair<uid_t, gid_t>> account{};
  // Standard error on a pipe of one page, read only while the test asks for the errors, as
  // a pager reads.
  bool errorsOnPipe = false;
  // The file mode mask it starts with, when not the test's own (with `account` only).
  std::optional<mode_t> umask{};
  // The command it runs under, as a sandbox starts a program (`unshare …`, `bwrap …`): the
  // program and its arguments follow it.
  std::vector<std::string> wrapper{};
  // A user namespace of its own whose uid and gid maps are these lines ("inside outside
  // count"), entered before it takes `account` (with `account` only).
  std::optional<std::string> idMap{};
};

// One run of `quorvel` with its standard error in a file and its own home folders, which
// `extra` may replace. It runs in the test's process group, as a script's command does; with
// `asJob`, as a terminal's job, it leads a process group of its own.
class ProgramRun {
 public:
  using Launch = ProgramLaunch;

  ProgramRun(const test::TempDir& dir, const std::string& dataDir, uint16_t port, const Environment& extra = {},
             std::vector<std::string> args = {}, const std::string& logName = "stderr.txt", bool asJob = false,
             const Launch& launch = {})
      : log_(dir / logName), wrapped_(!launch.wrapper.empty()) {
    RunOutputs::get();
    Environment env = processEnvironment();
    env["HOME"] = (dir / "home").string();
    env["XDG_DATA_HOME"] = (dir / "xdg").string();
    env["QV_DATA_DIR"] = dataDir;
    env["QV_PORT"] = std::to_string(port);
    for (const auto& [k, v] : extra) env[k] = v;
    for (const auto& name : launch.unset) env.erase(name);
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = (test::binaryDir() / "native" / "app" / "quorvel").string();
    args.insert(args.begin(), program);
    args.insert(args.begin(), launch.wrapper.begin(), launch.wrapper.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    program = args.front();
    if (launch.account)
      runAs(*launch.account, program, argv, envp, asJob, launch.umask, launch.idMap);
    else
      spawn(program, argv, envp, asJob, launch.errorsOnPipe);
    if (pid_ < 0) ADD_FAILURE() << "cannot run " << program;
  }
  // A run the test left before it ended takes every process of it along, the program under a
  // wrapper and what it started included, so that a failure leaves none running.
  ~ProgramRun() {
    // Reaped first if it ended on its own, so that its log says how.
    if (pid_ > 0 && !status_) waitForExit(0);
    std::string ended = status_ ? "ended with " + statusText(*status_) : "was running when the test left it";
    if (pid_ > 0 && !status_) {
      const std::vector<int> killed = killTree(pid_);
      if (!waitForExit(10)) ADD_FAILURE() << "process " << pid_ << " outlived its kill";
      for (int pid : killed)
        if (pid != pid_ && !waitUntilGone(pid, 10, true)) ADD_FAILURE() << "process " << pid << " outlived its kill";
    }
    RunOutputs::get().add("the standard error of " + log_.filename().string() + " (process " + std::to_string(pid_) +
                              ", which " + ended + ")",
                          errors());
    closeErrors();
  }

  int pid() const { return pid_; }
  // The program's own process: under a wrapper, the one below it; 0 when there is none.
  int programPid() const { return wrapped_ ? programIn(pid_) : pid_; }
  // What the program wrote to its standard error so far; on a pipe, what it has read from it.
  std::string errors() const {
    if (!onPipe_) return readFile(log_).value_or("");
    char chunk[4096];
    if (errorsPipe_ >= 0)
      for (ssize_t n; (n = ::read(errorsPipe_, chunk, sizeof chunk)) > 0;) piped_.append(chunk, size_t(n));
    return piped_;
  }
  // The read end of the errors' pipe, or -1.
  int errorsPipe() const { return errorsPipe_; }
  // Closes the read end of the errors' pipe, as a reader that went away (`| head -1`).
  void closeErrors() {
    if (errorsPipe_ >= 0) ::close(errorsPipe_);
    errorsPipe_ = -1;
  }
  bool waitForErrors(const std::string& text, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (errors().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The wait status once the program has ended, or nothing at the deadline.
  std::optional<int> waitForExit(double seconds) {
    // Without a process, waitpid(-1) would reap any child of the test's.
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = status;
      else if (std::chrono::steady_clock::now() > deadline)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  // Sends the program `signal` (and, `again` later, a second SIGINT, as an impatient Ctrl-C
  // does) and expects it, and a wrapper it runs under, to quit cleanly, with status 0, within
  // 30 s.
  void expectCleanQuitOn(int signal, std::optional<std::chrono::milliseconds> again = std::nullopt) {
    const int program = programPid();
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, signal), 0);
    if (again) {
      std::this_thread::sleep_for(*again);
      // Not reaped yet, by the test or a wrapper that waits for it, so the pid is still its own.
      ASSERT_EQ(::kill(program, SIGINT), 0);
    }
    std::optional<int> status;
    if (!wrapped_)
      status = waitForExit(30);
    else if (waitUntilGone(program, 30, true)) {
      // A wrapper ends with what it runs, or is killed past a bound: strace can hang on after
      // its program quit.
      status = waitForExit(10);
      ASSERT_TRUE(status) << "the program ended but its wrapper " << pid_ << " did not within 10 s\n" << errors();
    }
    ASSERT_TRUE(status) << "the program did not end within 30 s\n" << errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << errors();
  }

 private:
  static std::string statusText(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
  }

  // The process of the built program at `pid` or below it.
  static int programIn(int pid) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "quorvel") return pid;
    for (int child : childrenOf(pid))
      if (int found = programIn(child)) return found;
    return 0;
  }

  void spawn(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp, bool asJob,
             bool errorsOnPipe) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int pipeEnds[2] = {-1, -1};
    if (errorsOnPipe && ::pipe2(pipeEnds, O_CLOEXEC) == 0) {
      ::fcntl(pipeEnds[0], F_SETPIPE_SZ, 4096);
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    } else {
      if (errorsOnPipe) ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // Only the standard descriptors, as a shell starts a program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (asJob) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeEnds[1] >= 0) {
      ::close(pipeEnds[1]);
      errorsPipe_ = pipeEnds[0];
      onPipe_ = true;
      ::fcntl(errorsPipe_, F_SETFL, O_NONBLOCK);
    }
  }

  // posix_spawn cannot change the account: the child opens its files while it is still
  // root, drops to the account and runs the program, calling only what is safe after fork.
  // With `idMap` it first makes a user namespace, whose maps only a process outside it may
  // write: the child waits while this one writes them.
  void runAs(std::pair<uid_t, gid_t> account, const std::string& program, std::vector<char*>& argv,
             std::vector<char*>& envp, bool asJob, std::optional<mode_t> mask,
             const std::optional<std::string>& idMap) {
    int made[2] = {-1, -1}, mapped[2] = {-1, -1};
    if (idMap && (::pipe2(made, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ > 0 && idMap) {
      ::close(made[1]);
      ::close(mapped[0]);
      char byte = 0;
      if (::read(made[0], &byte, 1) != 1 || !mapIds(pid_, "uid_map", *idMap) || !mapIds(pid_, "gid_map", *idMap))
        ADD_FAILURE() << "cannot map the ids of a user namespace: " << std::strerror(errno);
      if (::write(mapped[1], &byte, 1) != 1) ADD_FAILURE() << "cannot let the child go on: " << std::strerror(errno);
      ::close(made[0]);
      ::close(mapped[1]);
    }
    if (pid_ != 0) return;
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(127);
    if (idMap) {
      char byte = 1;
      if (::unshare(CLONE_NEWUSER) != 0 || ::write(made[1], &byte, 1) != 1 || ::read(mapped[0], &byte, 1) != 1)
        ::_exit(127);
    }
    if (asJob) ::setpgid(0, 0);
    if (mask) ::umask(*mask);
    ::close_range(3, ~0U, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.second) != 0 || ::setuid(account.first) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  // A map of a process's user namespace is written once, in one write.
  static bool mapIds(pid_t pid, const char* which, const std::string& lines) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/" + which).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
    ::close(fd);
    return written;
  }

  std::filesystem::path log_;
  bool wrapped_;
  int errorsPipe_ = -1;
  bool onPipe_ = false;
  mutable std::string piped_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The steps of one sequence ("launch", "ready" or "quit") in the order the log shows them.
inline std::vector<std::string> stepsLogged(const std::string& log, const std::string& sequence) {
  const std::string prefix = "Quorvel: " + sequence + ": ", suffix = " done";
  std::vector<std::string> steps;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(prefix) && line.ends_with(suffix))
      steps.push_back(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  return steps;
}

// The settings folder of the runs in `dir`: it holds the instance lock and the door.
inline std::filesystem::path settingsOf(const test::TempDir& dir) { return dir / "xdg" / "quorvel"; }

// Whether a run ended with status `code`.
inline bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Lines of `log` that start with `prefix`.
inline size_t countLines(const std::string& log, const std::string& prefix) {
  size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) n += line.starts_with(prefix);
  return n;
}

}  // namespace qv::test
