// The built program with stored files it cannot read: each is kept beside itself and named
// once in the log, and the program's own writes go to fresh files.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "native/base/file.h"
#include "native/shell/bar_window.h"
#include "tests/shell/program_run.h"
#include "tests/support/kept_files.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::kReady;

TEST(StoredFiles, UnreadableSettingsAreKeptNotWrittenOver) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::TempDir dir;
  const auto data = dir / "data";
  const auto settings = dir / "xdg" / "quorvel";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(settings);
  const std::string defaultsText = R"({"TovikColor": "mint", "qv.remote.enabled": tr)";
  const std::string barText = R"({"x": 300, "y": )";
  ASSERT_TRUE(atomicWrite(settings / "defaults.json", defaultsText).ok());
  ASSERT_TRUE(atomicWrite(data / BarGeometry::fileName, barText).ok());

  test::ProgramRun run(dir, data.string(), test::freeLoopbackPort());
  ASSERT_TRUE(run.waitForErrors(kReady, 60)) << run.errors();
  run.expectCleanQuitOn(SIGTERM);  // its quit step "savePosition" writes the bar's place
  const std::string log = run.errors();

  struct Stored {
    std::filesystem::path folder;
    std::string name;
    std::string text;
  } stored[] = {{settings, "defaults.json", defaultsText}, {data, BarGeometry::fileName, barText}};
  for (const auto& s : stored) {
    SCOPED_TRACE(s.name);
    auto kept = test::keptCopies(s.folder, s.name);
    ASSERT_EQ(kept.size(), 1u) << log;
    EXPECT_EQ(readFile(kept[0]), s.text);
    const std::string line = "Quorvel: the settings file " + (s.folder / s.name).string() +
                             " could not be read (truncated JSON); it is kept as " + kept[0].string() + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(test::countLines(log, "Quorvel: the settings file " + (s.folder / s.name).string()), 1u) << log;
  }
  // The new bar file holds the place saved at quit; a new defaults file, when written, is whole.
  EXPECT_TRUE(BarGeometry::parseAnchor(readFile(data / BarGeometry::fileName).value_or(""))) << log;
  if (auto defaults = readFile(settings / "defaults.json")) {
    EXPECT_EQ(defaults->find("\"tr"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv
