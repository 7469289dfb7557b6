#include "native/base/stored_file.h"

#include <gtest/gtest.h>

#include <regex>

#include "native/base/file.h"
#include "native/base/json.h"
#include "tests/support/kept_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

TEST(KeepUnreadableFile, RenamesBesideItNeverOverAnEarlierCopyAndLogsOneLineEach) {
  test::TempDir dir;
  auto file = dir / "defaults.json";
  test::LogCapture log;
  std::vector<std::filesystem::path> kept;
  for (const char* text : {"{\"token\": \"s3cret-1\"", "{\"token\": \"s3cret-2\""}) {
    ASSERT_TRUE(atomicWrite(file, text).ok());
    auto moved = keepUnreadableFile(file, "truncated JSON");
    ASSERT_TRUE(moved) << moved.error().message();
    kept.push_back(*moved);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // Both within one second: the random part keeps them apart.
  EXPECT_EQ(test::keptCopies(dir.path(), "defaults.json"),
            (std::vector{std::min(kept[0], kept[1]), std::max(kept[0], kept[1])}));
  EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                               std::regex(R"(defaults\.json\.unreadable-\d{8}T\d{6}Z-[0-9a-f]{8})")))
      << kept[0];
  EXPECT_EQ(readFile(kept[0]), "{\"token\": \"s3cret-1\"");
  EXPECT_EQ(readFile(kept[1]), "{\"token\": \"s3cret-2\"");
  const std::string start = "Quorvel: the settings file " + file.string() + " could not be read (truncated JSON); ";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{start + "it is kept as " + kept[0].string(),
                                                   start + "it is kept as " + kept[1].string()}));

  // Nothing to keep: the failure is told, and nothing is made.
  auto none = keepUnreadableFile(dir / "missing.json", "not JSON");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_TRUE(test::keptCopies(dir.path(), "missing.json").empty());
}

TEST(ReadStoredFile, AMissingFileIsNotUnreadable) {
  test::TempDir dir;
  auto missing = readStoredFile(dir / "missing", 16);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(atomicWrite(dir / "f", "12345").ok());
  EXPECT_EQ(readStoredFile(dir / "f", 5).value(), "12345");
  EXPECT_EQ(readStoredFile(dir / "f", 4).error(), "larger than 4 bytes");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(readStoredFile(dir / "folder", 16));
}

TEST(ParseStoredJson, ReasonsNeverQuoteTheText) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "empty"},
      {" \n", "empty"},
      {R"({"token": "s3cret", "n": 1)", "truncated JSON"},
      {R"({"token": "s3cr)", "truncated JSON"},
      {R"({"token": s3cret})", "not JSON"},
      {R"({"token": 1} s3cret)", "not JSON"},
      {std::string("{\"s3cret\0\": 1}", 14), "not JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = parseStoredJson(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.reason) << c.text;
  }
  auto deep = parseStoredJson(std::string(200, '[') + "\"s3cret\"" + std::string(200, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().find("s3cret"), std::string::npos) << deep.error();
  EXPECT_EQ(parseStoredJson(R"({"a": [1]})").value(), Json::parse(R"({"a": [1]})"));
}

}  // namespace
}  // namespace qv
