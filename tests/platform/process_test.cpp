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
  std::string error;
  // The argument holds shell syntax; it must arrive as one literal argument.
  auto child = launcher.launch(
      {"/bin/sh",
       {"-c", "printf '%s|%s|%s' \"$1\" \"$QV_X\" \"${HOME:-unset}\" > \"$2\"", "sh", "a b; $(false)", out.string()},
       {{"QV_X", "value"}}},
      error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(child->waitForExit(10));
  EXPECT_EQ(readFile(out), "a b; $(false)|value|unset");
}

TEST(PosixProcessLauncher, MissingProgramAndTerminate) {
  PosixProcessLauncher launcher;
  std::string error;
  EXPECT_FALSE(launcher.launch({"/no/such/python3", {}, {}}, error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

  auto child = launcher.launch({"/bin/sleep", {"30"}, {}}, error);
  ASSERT_TRUE(child) << error;
  EXPECT_FALSE(child->waitForExit(0.05));
  child->terminate();
  EXPECT_TRUE(child->waitForExit(10));
}

// Killing the process that launched a child, with no chance to clean up, ends the child too.
TEST(PosixProcessLauncher, ChildEndsWhenItsLauncherIsKilled) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  pid_t launching = ::fork();
  ASSERT_GE(launching, 0);
  if (launching == 0) {
    PosixProcessLauncher launcher;
    std::string error;
    auto child = launcher.launch({"/bin/sleep", {"60"}, {}}, error);
    int pid = child ? child->pid() : -1;
    ssize_t written = ::write(channel[1], &pid, sizeof pid);
    (void)written;
    for (;;) ::pause();
  }
  ::close(channel[1]);
  int child = -1;
  pollfd ready{channel[0], POLLIN, 0};
  bool told = ::poll(&ready, 1, 10000) == 1 && ::read(channel[0], &child, sizeof child) == sizeof child;
  ::close(channel[0]);
  ::kill(launching, SIGKILL);
  ::waitpid(launching, nullptr, 0);
  ASSERT_TRUE(told);
  ASSERT_GT(child, 0);
  bool ended = test::waitUntilGone(child, 10, true);
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the process that launched it";
}

}  // namespace
}  // namespace qv
