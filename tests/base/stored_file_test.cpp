#include "native/base/stored_file.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>

#include "native/base/file.h"
#include "native/base/json.h"
#include "tests/support/kept_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// A store of copies answering from a script, one letter per name: `looks` for `exists`
// (t: an earlier copy has it, x: the look fails) and `takes` for `take` (r: taken meanwhile,
// x: the take fails); past its script each answers free, and kept.
TEST(KeepUnderFreshName, TakesOnlyAFreeNameWithinTheBoundAndReportsWhatEndedIt) {
  const std::string all(kKeepAttempts, 't'), allRaced(kKeepAttempts, 'r');
  struct Case {
    const char* what;
    std::string looks;
    std::string takes;
    std::optional<std::string> error;  // nothing: kept
    size_t tried;                      // names asked about
  } cases[] = {
      {"a free name", "", "", std::nullopt, 1},
      {"earlier copies are passed over", "ttt", "", std::nullopt, 4},
      {"names taken meanwhile are passed over", "", "rr", std::nullopt, 3},
      {"the last name tried", all.substr(1), "", std::nullopt, all.size()},
      {"every name has a copy", all, "", "taken", all.size()},
      {"every take races", "", allRaced, "taken", all.size()},
      {"taken either way", all.substr(all.size() / 2), allRaced, "taken", all.size()},
      {"a failing look", "tx", "", "look failed", 2},
      {"a failing take", "t", "rx", "disk full", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> copies;
    size_t looked = 0, took = 0;
    auto exists = [&](const std::string& name) -> Result<bool, std::string> {
      EXPECT_TRUE(name.starts_with("trust.unreadable-")) << name;
      char answer = looked < c.looks.size() ? c.looks[looked] : 'f';
      ++looked;
      if (answer == 'x') return Failure{std::string("look failed")};
      if (answer == 't') copies.emplace(name, "earlier");
      return copies.contains(name);
    };
    auto take = [&](const std::string& name) -> Result<void, std::string> {
      if (copies.contains(name)) ADD_FAILURE() << "took the earlier copy's name " << name;
      char answer = took < c.takes.size() ? c.takes[took] : 'k';
      ++took;
      if (answer == 'x') return Failure{std::string("disk full")};
      if (answer == 'r') {
        copies.emplace(name, "earlier");
        return Failure{std::string("taken")};
      }
      copies.emplace(name, "kept");
      return {};
    };
    test::LogCapture log;
    auto kept = keepUnderFreshName("trust", "the item trust", "not JSON", std::string("taken"), exists, take);
    EXPECT_EQ(looked, c.tried);
    size_t copiesKept = 0;
    for (const auto& [name, text] : copies) copiesKept += text == "kept";
    if (c.error) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), *c.error);
      EXPECT_EQ(copiesKept, 0u);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(copiesKept, 1u);
    EXPECT_EQ(copies.at(*kept), "kept");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Quorvel: the item trust could not be read (not JSON); it is "
                                                    "kept as " +
                                                    *kept});
  }
}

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
