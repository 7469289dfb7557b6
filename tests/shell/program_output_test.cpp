// The built program with its standard error on a pipe, as `quorvel 2>&1 | head -1` or a pager
// gives it: a reader that went away or stopped reading costs log lines, never the program,
// its hand-offs or its quit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/shell/bar_window.h"
#include "tests/shell/door_peer.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::kHanded;
using test::kReady;
using test::ProgramRun;

const std::string kAddress = "quorvel://open/integrations";
const std::optional<std::string> kTaken = "ok\n";

struct Program {
  test::ShortTempDir dir;
  std::filesystem::path data = dir / "data", door = dir / "xdg" / "quorvel" / "open.sock";
  uint16_t port = test::freeLoopbackPort();
};

ProgramRun::Launch onPipe() {
  ProgramRun::Launch launch;
  launch.errorsOnPipe = true;
  return launch;
}

// The reader goes away after ready: the program takes hand-offs, each logging a line into
// the closed pipe, and Ctrl-C still ends it through its quit, which saves the bar's place,
// stops the backend and removes the door.
TEST(ProgramOutput, ClosedUnderTheProgramItRunsOnAndQuitsWithEveryStep) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  Program p;
  std::filesystem::create_directories(p.data);
  ProgramRun run(p.dir, p.data.string(), p.port, {}, {}, "stderr.txt", true, onPipe());
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
  auto children = test::childrenOf(run.pid());
  ASSERT_EQ(children.size(), 1u);
  const int backend = children[0];
  ASSERT_TRUE(std::filesystem::exists(p.door));
  ASSERT_FALSE(BarGeometry::readAnchor(p.data)) << "the bar's place is saved before quit";

  run.closeErrors();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::handOff(p.door, kAddress), kTaken) << "hand-off " << i;

  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  auto status = run.waitForExit(30);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_TRUE(BarGeometry::readAnchor(p.data)) << "the bar's place was not saved";
  EXPECT_TRUE(test::waitUntilGone(backend, 10, true)) << "the backend outlived the program";
  EXPECT_FALSE(std::filesystem::exists(p.door)) << "the door was left behind";
}

// Nobody reads after ready: hand-offs, each logging a line, fill the pipe of one page and
// are all answered; a later launch is answered within its bound, and SIGTERM ends the
// program through its quit.
TEST(ProgramOutput, NobodyReadingItHoldsUpNeitherHandOffsNorQuit) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  Program p;
  std::filesystem::create_directories(p.data);
  ProgramRun run(p.dir, p.data.string(), p.port, {}, {}, "stderr.txt", false, onPipe());
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();

  constexpr int kHandOffs = 400;
  for (int i = 0; i < kHandOffs; ++i) ASSERT_EQ(test::handOff(p.door, kAddress), kTaken) << "hand-off " << i;
  {
    ProgramRun later(p.dir, p.data.string(), p.port, {}, {kAddress}, "later.txt");
    auto status = later.waitForExit(30);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << later.errors();
    EXPECT_NE(later.errors().find(kHanded), std::string::npos) << later.errors();
  }

  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  auto status = run.waitForExit(15);
  ASSERT_TRUE(status) << "SIGTERM did not end the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  // The pipe was full: what it holds falls short of the lines the hand-offs logged.
  EXPECT_LT(test::countLines(run.errors(), "Quorvel: link opened: "), size_t(kHandOffs));
}

}  // namespace
}  // namespace qv
