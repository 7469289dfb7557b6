// What an impatient quit of the program leaves behind: a second SIGINT while the quit runs, as
// a user presses Ctrl-C twice, only hurries it, and leaves nothing in the temporary folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/shell/traces.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using test::Quit;

// The second SIGINT soon after the first, while the quit has barely begun, and late in it,
// while it waits for the backend and the browser: the quit ends with status 0, and neither the
// temporary folder, the settings folder nor the process table holds anything of the program's
// afterwards.
TEST(ProgramTraces, TheTemporaryFolderIsLeftEmptyAfterAnImpatientQuit) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  test::ShortTempDir dir;
  const Quit quits[] = {{.name = "SIGINT twice, 5 ms apart", .signal = SIGINT, .again = milliseconds(5), .runs = 3},
                        {.name = "SIGINT twice, 500 ms apart, a temporary folder of 48 bytes",
                         .signal = SIGINT,
                         .again = milliseconds(500),
                         .runs = 2,
                         .temporaryLength = 48}};
  for (const auto& quit : quits) {
    test::expectQuitLeavesNothing(dir, quit);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qv
