// What a quit of the program leaves behind: nothing in the temporary folder, however it is told
// to quit, with a temporary folder short enough to hold the browser's own and long enough that
// its socket's folder lies beside the profile, also when the kills are slow.

#include "tests/shell/traces.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace qv {
namespace {

using test::Quit;

// Each quit of a signal: the quit ends with status 0, and neither the temporary folder, the
// settings folder nor the process table holds anything of the program's afterwards.
TEST(ProgramTraces, TheTemporaryFolderIsLeftEmptyAfterAQuit) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  test::ShortTempDir dir;
  const Quit quits[] = {{.name = "SIGINT", .signal = SIGINT},
                        {.name = "SIGTERM, a temporary folder of 35 bytes", .signal = SIGTERM, .temporaryLength = 35},
                        {.name = "SIGHUP, a temporary folder of 62 bytes", .signal = SIGHUP, .temporaryLength = 62},
                        {.name = "SIGINT with slowed kills, a temporary folder of 48 bytes",
                         .signal = SIGINT,
                         .temporaryLength = 48,
                         .slowed = true}};
  for (const auto& quit : quits) {
    test::expectQuitLeavesNothing(dir, quit);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qv
