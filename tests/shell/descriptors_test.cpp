// No descriptor a running program holds is handed on to a program it starts; and the sampler
// that tells so is seen to find one that would be, and nothing else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/base/file.h"
#include "tests/shell/browser_runs.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kReady;
using test::ProgramRun;

// The descriptors of `pid` beyond the standard three that a program it starts would inherit,
// each as its number and what it names.
std::vector<std::string> inheritable(int pid) {
  std::vector<std::string> found;
  const fs::path process = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (fs::directory_iterator it(process / "fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::stoi(name) <= 2) continue;
    auto info = readFile(process / "fdinfo" / name, 4096);
    if (!info) continue;  // closed while read
    auto at = info->find("flags:");
    if (at == std::string::npos) continue;
    const unsigned long flags = std::strtoul(info->c_str() + at + 6, nullptr, 8);
    if (flags & 02000000) continue;  // O_CLOEXEC
    std::error_code unread;
    const fs::path target = fs::read_symlink(process / "fd" / name, unread);
    // Closed while read: without a name it would match any other descriptor of that number.
    if (unread) continue;
    found.push_back(name + " -> " + target.string());
  }
  return found;
}

// The descriptors a process holds that a program it starts would inherit: those found
// without close-on-exec, naming the same object, in every sample across at least kHeld. One
// sample would also catch what is marked a moment after it is made (Asio's signal pipe) and
// what the sanitizers make and close at once (the undefined-behaviour check of a dynamic type
// makes a pipe without close-on-exec to probe memory); a pipe's name holds its inode, so a
// new pipe at the same number starts afresh.
class HeldDescriptors {
 public:
  using Clock = std::chrono::steady_clock;
  // Far beyond the microseconds such a pipe lives, also when a loaded machine pauses its thread.
  static constexpr auto kHeld = std::chrono::milliseconds(500);

  explicit HeldDescriptors(int pid) : pid_(pid) {}

  void sample() {
    const auto before = Clock::now();
    const auto found = inheritable(pid_);
    const auto after = Clock::now();
    if (!first_) first_ = after;
    std::map<std::string, Clock::time_point> seen;
    for (const auto& entry : found) {
      // Found in every sample since the one that ended at `since`.
      auto earlier = since_.find(entry);
      const auto since = earlier == since_.end() ? after : earlier->second;
      if (before - since >= kHeld) held_.insert(entry);
      seen.emplace(entry, since);
    }
    since_ = std::move(seen);
  }

  // What was held, after a last sample taken at least kHeld after the first, so that what is
  // held throughout shows however quickly the run went.
  std::vector<std::string> held() {
    if (!first_) sample();
    std::this_thread::sleep_until(*first_ + kHeld);
    sample();
    return {held_.begin(), held_.end()};
  }

 private:
  int pid_;
  std::optional<Clock::time_point> first_;
  std::map<std::string, Clock::time_point> since_;
  std::set<std::string> held_;
};

// A child that holds, until it is killed or the test ends, a file open without close-on-exec at
// descriptor 3, another marked close-on-exec at 4, and a pipe without close-on-exec made and
// closed again and again at 5 and 6, each living 50 ms: far less than kHeld, yet across many
// samples.
class DescriptorHolder {
 public:
  DescriptorHolder(const fs::path& held, const fs::path& marked) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork, each one's failure its own status.
      // It never ends by itself, so a killed test takes it along: the death signal follows the
      // forking thread, here the test's main one; a test already gone left it another parent.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(9);
      constexpr int kReport = 100;
      if (ready[1] == kReport || ::dup3(ready[1], kReport, O_CLOEXEC) != kReport) ::_exit(10);
      if (::close_range(3, kReport - 1, 0) != 0 || ::close_range(kReport + 1, ~0U, 0) != 0) ::_exit(11);
      if (::open(held.c_str(), O_RDONLY) != 3 || ::open(marked.c_str(), O_RDONLY | O_CLOEXEC) != 4) ::_exit(12);
      if (::write(kReport, "+", 1) != 1) ::_exit(13);
      ::close(kReport);
      const timespec lives{0, 50'000'000}, apart{0, 1'000'000};
      for (int made[2];;) {
        if (::pipe(made) != 0) ::_exit(14);
        ::nanosleep(&lives, nullptr);
        ::close(made[0]);
        ::close(made[1]);
        ::nanosleep(&apart, nullptr);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid_ < 0 || ::read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the holder did not start: " << status();
    ::close(ready[0]);
  }
  ~DescriptorHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      status();
    }
  }
  DescriptorHolder(const DescriptorHolder&) = delete;
  DescriptorHolder& operator=(const DescriptorHolder&) = delete;

  int pid() const { return pid_; }

 private:
  // How the child ended, reaped here.
  std::string status() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return "not started";
    pid_ = -1;
    return WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                             : "wait status " + std::to_string(status);
  }
  pid_t pid_ = -1;
};

// The sampler, sampling as often as the program's test does and longer than kHeld, reports the
// one descriptor the child holds without close-on-exec, by number and name: not the one
// marked close-on-exec, nor the pipes that each live a moment at the same numbers, found alike
// in many samples in a row.
TEST(HeldDescriptors, FindsWhatAChildHoldsInheritablyAndNothingElse) {
  test::TempDir dir;
  ASSERT_TRUE(atomicWrite(dir / "held", ""));
  ASSERT_TRUE(atomicWrite(dir / "marked", ""));
  DescriptorHolder holder(dir / "held", dir / "marked");
  ASSERT_GT(holder.pid(), 0);
  HeldDescriptors descriptors(holder.pid());
  bool pipeSeen = false;
  const auto end = std::chrono::steady_clock::now() + 2 * HeldDescriptors::kHeld;
  while (std::chrono::steady_clock::now() < end) {
    descriptors.sample();
    for (const auto& entry : inheritable(holder.pid())) pipeSeen |= entry.find("pipe:") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(descriptors.held(), std::vector<std::string>{"3 -> " + (dir / "held").string()});
  // Else the pipes proved nothing.
  EXPECT_TRUE(pipeSeen) << "no sample found a pipe of the child's";
}

// While it runs, with the pages in Chromium where it is installed, taking hand-offs and
// talking to its backend, every descriptor it holds beyond 0-2 is close-on-exec.
TEST(ProgramTraces, EveryDescriptorItHoldsIsCloseOnExec) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "tmp");
  const uint16_t port = test::freeLoopbackPort();
  Environment environment{{"TMPDIR", (dir / "tmp").string()}};
  if (test::browserAvailable()) environment["QV_WEB_VIEW"] = "chromium";
  ProgramRun instance(dir, (dir / "data").string(), port, environment);
  ASSERT_TRUE(instance.waitForErrors(kReady, 90)) << instance.errors();
  HeldDescriptors descriptors(instance.pid());
  for (int i = 0; i < 5; ++i) {
    ProgramRun later(dir, (dir / "data").string(), port, {}, {"quorvel://open/integrations"},
                     "later" + std::to_string(i) + ".txt");
    for (int sample = 0; sample < 10 && !later.waitForExit(0.05); ++sample) descriptors.sample();
    ASSERT_TRUE(later.waitForExit(30)) << later.errors();
    descriptors.sample();
  }
  EXPECT_EQ(descriptors.held(), std::vector<std::string>{});
  instance.expectCleanQuitOn(SIGTERM);
}

}  // namespace
}  // namespace qv
