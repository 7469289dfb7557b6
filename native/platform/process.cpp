/*
 * Starts a program with posix_spawn and wraps its pid in an object that can signal and reap it. A
 * launch checks the path, builds the argument and environment arrays, then spawns; a failure at
 * any of these checks or in the spawn gives null and a text in `error`. An ended child keeps its
 * pid until it is reaped, and waitForExit records that in the flag terminate heeds.
 */
#include "native/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Once the child is reaped, its pid may belong to an unrelated process, so no signal is sent.
    if (!exited_) ::kill(pid_, SIGTERM);
  }
  bool waitForExit(double seconds) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means no such child is left to wait for, so it counts as ended; 0 means it still
      // runs.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        exited_ = true;
        break;
      }
      // Tested after the poll, so a wait of 0 seconds still looks once and can reap an ended
      // child.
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

std::unique_ptr<ChildProcess> PosixProcessLauncher::launch(const ProcessSpec& spec, std::string& error) {
  // posix_spawn reports a missing program only through the child's exit code on some
  // systems; check up front so the caller gets a clear description.
  struct stat st {};
  if (::stat(spec.executable.c_str(), &st) != 0) {
    error = "The program " + spec.executable + " could not be started: " + std::strerror(errno) + ".";
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || ::access(spec.executable.c_str(), X_OK) != 0) {
    error = "The program " + spec.executable + " could not be started: it is not an executable file.";
    return nullptr;
  }

  std::vector<std::string> argStore;
  argStore.push_back(spec.executable);
  argStore.insert(argStore.end(), spec.arguments.begin(), spec.arguments.end());
  // The pointers refer into argStore's strings, so they are taken once it is full: a later
  // push_back could move the strings.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (const auto& [k, v] : spec.environment) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.discardOutput) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, spec.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, so the text comes from rc and not from errno.
  if (rc != 0) {
    error = "The program " + spec.executable + " could not be started: " + std::strerror(rc) + ".";
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid);
}

}  // namespace qv
