#include <gtest/gtest.h>

#include "native/base/file.h"
#include "native/platform/process.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

TEST(PosixProcessLauncher, RunsWithExactArgvAndEnvironmentWithoutShell) {
  test::TempDir dir;
  auto out = dir / "out.txt";
  PosixProcessLauncher launcher;
  std::string error;
  // The argument holds shell syntax; it must arrive as one literal argument.
  auto child = launcher.launch({"/bin/sh",
                                {"-c", "printf '%s|%s|%s' \"$1\" \"$QV_X\" \"${HOME:-unset}\" > \"$2\"", "sh",
                                 "a b; $(false)", out.string()},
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

}  // namespace
}  // namespace qv
