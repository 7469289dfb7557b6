/*
 * Runs the choice of the program's data folder against a made-up home in a temporary folder and
 * checks which folder it settles on, what it reports and what is left on disk. The fixture
 * supplies the home, an older data folder and a table of replaceable file operations, so a test
 * can stage a missing account home or a failing rename without touching the real ones. Calls
 * within one test share the disk, so each sees what the one before left, and several tests clear
 * the target between calls.
 */
#include "native/shell/data_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "native/base/file.h"
#include "native/base/log.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using QVDataLocation::Outcome;
using C = Outcome::Case;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // Uses lstat, so a link answers with its own mode and not that of what it points to.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The stream is a temporary, closed at the end of the statement, so the text is written before the
// next line runs.
void writeText(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

class DataLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(dir_ / "syshome");
    ops_ = QVDataLocation::FileOps::system();
    // Stands in for the password database's home, so a case without HOME stays inside the test's
    // folder.
    ops_.systemHome = [this] { return dir_ / "syshome"; };
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path target() const { return home() / "Library" / "Application Support" / "Quorvel"; }
  fs::path legacy() const { return dir_ / "apps" / ".data"; }
  Environment env() const { return {{"HOME", home().string()}}; }
  QVDataLocation::Resolved resolve(std::optional<fs::path> legacyPath) {
    return QVDataLocation::resolve(env(), legacyPath, ::getuid(), ops_);
  }
  void makeLegacy() {
    fs::create_directories(legacy() / "files");
    writeText(legacy() / "files" / "note.txt", "hello");
  }

  test::TempDir dir_;
  QVDataLocation::FileOps ops_;
};

TEST_F(DataLocation, EnvironmentFolderIsTakenAsGiven) {
  auto r = QVDataLocation::resolve({{"QV_DATA_DIR", (dir_ / "nowhere").string()}}, legacy(), ::getuid(), ops_);
  EXPECT_EQ(r.url, dir_ / "nowhere");
  EXPECT_EQ(r.outcome, Outcome::of(C::environment));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  Environment emptyValue = env();
  // An empty value counts as unset: the choice falls through to HOME and makes a fresh folder
  // there.
  emptyValue["QV_DATA_DIR"] = "";
  EXPECT_EQ(QVDataLocation::resolve(emptyValue, std::nullopt, ::getuid(), ops_).outcome, Outcome::of(C::fresh));
}

// A HOME that is set is the home: one that cannot be is said, never replaced by the password
// database's, which serves only when HOME is unset.
TEST_F(DataLocation, AnUnusableHomeIsNotReplaced) {
  writeText(dir_ / "afile", "x");
  for (std::string h : {std::string("relative/home"), (dir_ / "afile").string(), (dir_ / "missing").string()}) {
    auto r = QVDataLocation::resolve({{"HOME", h}}, std::nullopt, ::getuid(), ops_);
    EXPECT_EQ(r.url, fs::path()) << h;
    EXPECT_NE(r.unmade.find("HOME (" + h + ")"), std::string::npos) << r.unmade;
  }
  // Has to come before the call without HOME below, which is the one that may use this home.
  EXPECT_FALSE(fs::exists(dir_ / "syshome" / "Library"));
  auto unset = QVDataLocation::resolve({}, std::nullopt, ::getuid(), ops_);
  EXPECT_EQ(unset.url.parent_path().parent_path().parent_path(), dir_ / "syshome");
}

// A home the password database names but that does not exist is no home: nothing is made
// there, nor at the root of the file system.
TEST_F(DataLocation, NoHomeMakesNothing) {
  ops_.systemHome = [this] { return dir_ / "gone"; };
  auto r = QVDataLocation::resolve({}, std::nullopt, ::getuid(), ops_);
  EXPECT_EQ(r.url, fs::path());
  EXPECT_NE(r.unmade.find("HOME is not set"), std::string::npos) << r.unmade;
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(DataLocation, FreshFolderIsOwnerOnly) {
  auto r = resolve(legacy());  // no legacy folder exists
  EXPECT_EQ(r.outcome, Outcome::of(C::fresh));
  EXPECT_EQ(r.url, target());
  EXPECT_EQ(modeOf(target()), 0700u);
}

TEST_F(DataLocation, ExistingTargetIsNeverReplaced) {
  makeLegacy();
  // With content, as a file, and as a link: all left alone, legacy included.
  fs::create_directories(target());
  writeText(target() / "keep", "1");
  EXPECT_EQ(resolve(legacy()).outcome, Outcome::of(C::existing));
  fs::remove_all(target());
  writeText(target(), "file");
  EXPECT_EQ(resolve(legacy()).outcome, Outcome::of(C::existing));
  fs::remove(target());
  fs::create_directory_symlink(dir_.path(), target());
  EXPECT_EQ(resolve(legacy()).outcome, Outcome::of(C::existing));
  EXPECT_TRUE(fs::exists(legacy() / "files" / "note.txt"));
}

TEST_F(DataLocation, EmptyTargetGivesWayOnlyToUsableLegacy) {
  fs::create_directories(target());
  EXPECT_EQ(resolve(std::nullopt).outcome, Outcome::of(C::existing));
  EXPECT_TRUE(fs::is_directory(target()));

  makeLegacy();
  // An account id one off from the real one makes the older folder look foreign, without needing
  // root to change its owner.
  auto other = QVDataLocation::resolve(env(), legacy(), ::getuid() + 1, ops_);
  EXPECT_EQ(other.outcome, Outcome::of(C::existing));

  EXPECT_EQ(resolve(legacy()).outcome, Outcome::of(C::moved));
  EXPECT_EQ(readFile(target() / "files" / "note.txt"), "hello");
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(DataLocation, SkippedLegacyFolders) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(legacy().parent_path());
  fs::create_directory_symlink(dir_ / "real", legacy());
  EXPECT_EQ(resolve(legacy()).outcome, Outcome::skipped("not a plain folder"));
  EXPECT_EQ(modeOf(target()), 0700u);
  // The type check comes before the owner check.
  fs::remove_all(target());
  // The older folder is still the link here, so both reasons to skip it hold and the one reported
  // shows which check ran first.
  EXPECT_EQ(QVDataLocation::resolve(env(), legacy(), ::getuid() + 1, ops_).outcome,
            Outcome::skipped("not a plain folder"));

  // Takes away only the link; left in place, makeLegacy would create its files through it, in the
  // folder it points to.
  fs::remove(legacy());
  makeLegacy();
  // An empty target left by the call above would give "existing" in place of the reason for
  // skipping.
  fs::remove_all(target());
  EXPECT_EQ(QVDataLocation::resolve(env(), legacy(), ::getuid() + 1, ops_).outcome,
            Outcome::skipped("belongs to another account"));
  EXPECT_TRUE(fs::exists(legacy() / "files" / "note.txt"));
}

TEST_F(DataLocation, MoveRestoresOwnerAccessButKeepsOtherBits) {
  makeLegacy();
  fs::create_directories(legacy() / "locked");
  writeText(legacy() / "ro.txt", "r");
  ::chmod((legacy() / "ro.txt").c_str(), 0444);
  fs::create_symlink("ro.txt", legacy() / "link");
  ::chmod((legacy() / "locked").c_str(), 0555);
  EXPECT_EQ(resolve(legacy()).outcome, Outcome::of(C::moved));
  // Only the owner's read and write are added: 0444 becomes 0644, and the folder's 0555 becomes
  // 0755 below.
  EXPECT_EQ(modeOf(target() / "ro.txt"), 0644u);
  EXPECT_EQ(modeOf(target() / "locked"), 0755u);
  EXPECT_TRUE(fs::is_symlink(target() / "link"));
}

TEST_F(DataLocation, OtherVolumeCopiesThroughStaging) {
  makeLegacy();
  fs::create_symlink("files/note.txt", legacy() / "link");
  int renames = 0;
  // Saved before the replacement, which would otherwise call itself.
  auto sys = ops_.rename;
  // Only the first rename fails as if across volumes, which forces a copy; later ones are real, so
  // the staged copy can be put in place.
  ops_.rename = [&](const fs::path& a, const fs::path& b) { return ++renames == 1 ? EXDEV : sys(a, b); };
  auto r = resolve(legacy());
  EXPECT_EQ(r.outcome, Outcome::of(C::copied));
  EXPECT_EQ(readFile(target() / "files" / "note.txt"), "hello");
  EXPECT_TRUE(fs::is_symlink(target() / "link"));
  EXPECT_TRUE(fs::exists(legacy() / "files" / "note.txt"));
  for (auto& e : fs::directory_iterator(target().parent_path()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "staging left behind: " << e.path();
}

TEST_F(DataLocation, FailedCopyOrFinalRenameLeavesNoStaging) {
  makeLegacy();
  ops_.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
  auto copy = ops_.copyTree;
  ops_.copyTree = [&](const fs::path& a, const fs::path& b) {
    // Copies for real before reporting failure, so there is staged content to clear away.
    copy(a, b);
    return false;  // failed part-way
  };
  EXPECT_EQ(resolve(legacy()).outcome, Outcome::skipped("could not be read"));
  EXPECT_EQ(modeOf(target()), 0700u);
  EXPECT_TRUE(fs::is_empty(target()));

  fs::remove_all(target());
  // Now the copy succeeds but each rename still fails, so the run breaks off at the last step
  // instead.
  ops_.copyTree = copy;
  EXPECT_EQ(resolve(legacy()).outcome, Outcome::of(C::existing));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target().parent_path())) ++entries;
  // A staging folder left beside the target would make this two.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(fs::exists(legacy() / "files" / "note.txt"));
}

TEST_F(DataLocation, ForAppLogsMovesOnly) {
  fs::create_directories(dir_ / "apps" / "Quorvel.app");
  makeLegacy();
  std::vector<std::string> lines;
  auto prev = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // Given only the app's path, it finds the older folder as ".data" beside the app. The replaced
  // operations aren't passed, so HOME in the environment is what keeps this run in the test's
  // folder.
  fs::path url = QVDataLocation::forApp(dir_ / "apps" / "Quorvel.app", env()).url;
  // The target now has content, so this call moves nothing and must add no line to the log.
  fs::path again = QVDataLocation::forApp(dir_ / "apps" / "Quorvel.app", env()).url;
  // Restored before the first ASSERT, whose early return would otherwise leave a sink that refers
  // to the dead local `lines`.
  setLogSink(std::move(prev));
  EXPECT_EQ(url, target());
  EXPECT_EQ(again, target());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Quorvel data: " + target().string() + " (moved)");
}

}  // namespace
}  // namespace qv
