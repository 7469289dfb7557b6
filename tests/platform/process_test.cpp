#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native/base/file.h"
#include "native/platform/posix_process_launcher.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

TEST(PosixProcessLauncher, RunsWithExactArgvAndEnvironmentWithoutShell) {
  test::TempDir dir;
  auto out = dir / "out.txt";
  PosixProcessLauncher launcher;
  // The argument holds shell syntax; it must arrive as one literal argument.
  auto child = launcher.launch(
      {"/bin/sh",
       {"-c", "printf '%s|%s|%s' \"$1\" \"$QV_X\" \"${HOME:-unset}\" > \"$2\"", "sh", "a b; $(false)", out.string()},
       {{"QV_X", "value"}}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->waitForExit(10));
  EXPECT_EQ(readFile(out), "a b; $(false)|value|unset");
}

TEST(PosixProcessLauncher, TheChildGetsOnlyThePassedDescriptors) {
  test::TempDir dir;
  auto out = dir / "out.txt";
  auto passed = dir / "passed.txt";
  // Without close-on-exec, as some libraries open, and above 3, which the child is passed: at
  // 3 the passed descriptor would take its place.
  int opened = ::open("/dev/null", O_RDONLY);
  int stray = ::fcntl(opened, F_DUPFD, 10);
  ::close(opened);
  int file = ::open(passed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int answer = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(stray, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(answer, 0);
  // The answer goes out on the passed stdout: a redirection in the script would have the shell
  // keep its old stdout at the lowest free descriptor from 10, where the stray may have been.
  ProcessSpec spec{"/bin/sh",
                   {"-c", "if [ -e /proc/self/fd/$1 ]; then echo leaked; else echo closed; fi; echo passed >&3", "sh",
                    std::to_string(stray)},
                   {}};
  spec.passedDescriptors = {{answer, STDOUT_FILENO}, {file, 3}};
  PosixProcessLauncher launcher;
  auto child = launcher.launch(spec);
  ::close(stray);
  ::close(file);
  ::close(answer);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->waitForExit(10));
  EXPECT_EQ(readFile(out), "closed\n");
  EXPECT_EQ(readFile(passed), "passed\n");
}

// The program ignores SIGPIPE for its own output's sake; a child starts with the default
// there, while an ignore the program itself was started with (nohup's SIGHUP) passes on.
TEST(PosixProcessLauncher, TheChildGetsSigpipeAtItsDefaultAndInheritedIgnoresAsTheyCame) {
  test::TempDir dir;
  auto out = dir / "status.txt";
  int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  struct sigaction ignore {
  }, savedPipe{}, savedHangUp{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &savedPipe);
  ::sigaction(SIGHUP, &ignore, &savedHangUp);
  ProcessSpec spec{"/bin/cat", {"/proc/self/status"}, {}};
  spec.passedDescriptors = {{file, STDOUT_FILENO}};
  PosixProcessLauncher launcher;
  auto child = launcher.launch(spec);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::sigaction(SIGHUP, &savedHangUp, nullptr);
  ::close(file);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->waitForExit(10));
  auto status = readFile(out);
  ASSERT_TRUE(status);
  // The child's ignored signals, as the mask the kernel shows: bit n-1 stands for signal n.
  auto at = status->find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << *status;
  unsigned long long ignored = std::stoull(status->substr(at + 8, 16), nullptr, 16);
  EXPECT_FALSE(ignored & (1ULL << (SIGPIPE - 1))) << "SIGPIPE stayed ignored in the child";
  EXPECT_TRUE(ignored & (1ULL << (SIGHUP - 1))) << "the inherited ignore of SIGHUP was reset";
}

TEST(PosixProcessLauncher, MissingProgramAndTerminate) {
  PosixProcessLauncher launcher;
  auto missing = launcher.launch({"/no/such/python3", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  auto child = launcher.launch({"/bin/sleep", {"30"}, {}});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE((*child)->waitForExit(0.05));
  (*child)->terminate();
  EXPECT_TRUE((*child)->waitForExit(10));
}

// Killing the process that launched a child, with no chance to clean up, ends the child
// too, unless the child was asked to outlive it; a child in a process group of its own too.
TEST(PosixProcessLauncher, ChildEndsWithItsKilledLauncherUnlessToldToOutliveIt) {
  struct Case {
    bool endsWithLauncher, ownProcessGroup;
  };
  for (auto [endsWithLauncher, ownProcessGroup] : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(ownProcessGroup ? "own process group" : "launcher's process group");
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t launching = ::fork();
    ASSERT_GE(launching, 0);
    if (launching == 0) {
      PosixProcessLauncher launcher;
      ProcessSpec spec{"/bin/sleep", {"60"}, {}};
      spec.endsWithLauncher = endsWithLauncher;
      spec.ownProcessGroup = ownProcessGroup;
      auto child = launcher.launch(spec);
      int pid = child ? (*child)->pid() : -1;
      ssize_t written = ::write(channel[1], &pid, sizeof pid);
      (void)written;
      for (;;) ::pause();
    }
    ::close(channel[1]);
    int child = -1;
    pollfd ready{channel[0], POLLIN, 0};
    bool told = ::poll(&ready, 1, 10000) == 1 && ::read(channel[0], &child, sizeof child) == sizeof child;
    ::close(channel[0]);
    if (told) {
      EXPECT_EQ(::getpgid(child) == child, ownProcessGroup);
    }
    ::kill(launching, SIGKILL);
    ::waitpid(launching, nullptr, 0);
    ASSERT_TRUE(told);
    ASSERT_GT(child, 0);
    bool ended = test::waitUntilGone(child, endsWithLauncher ? 10 : 1, true);
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_EQ(ended, endsWithLauncher) << (endsWithLauncher ? "the child outlived the process that launched it"
                                                            : "the child ended with the process that launched it");
  }
}

}  // namespace
}  // namespace qv
