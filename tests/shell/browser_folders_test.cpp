// The temporary folders the program's browser takes: of every length a user may have, and
// named through a link.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/base/file.h"
#include "native/platform/chromium/browser_profile.h"
#include "tests/shell/browser_runs.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kInChromium;
using test::kPagesRan;
using test::kReady;
using test::ProgramRun;

// Where a temporary folder's path holds a link.
enum class Link { none, last, above };

// A temporary folder named by a path of `length` bytes. With a link, one folder on that path is
// a link to a folder of the same name in a folder elsewhere, whose path is longer than Chromium
// takes: the last one, as a home's `tmp -> /scratch/…` is, or one above it, as a /tmp that is a
// link is.
class NamedFolder {
 public:
  NamedFolder(size_t length, Link link) : named_(length) {
    if (link == Link::none) return;
    far_.emplace(80);
    const fs::path base = named_.path().string().substr(0, test::ShortTempDir::length());
    link_ = link == Link::last ? named_.path() : base / *named_.path().lexically_relative(base).begin();
    target_ = far_->path() / link_.filename();
    fs::rename(link_, target_);
    fs::create_symlink(target_, link_);
  }
  const fs::path& path() const { return named_.path(); }
  // The link on the path and the folder it names; empty without one.
  const fs::path& link() const { return link_; }
  const fs::path& target() const { return target_; }

 private:
  const test::FolderOfLength named_;
  std::optional<test::FolderOfLength> far_;
  fs::path link_, target_;
};

// What a run killed with its pages in Chromium left in the temporary folder `spelled`: its
// profile, the owner file beside it, whose lock no one holds, and the folder its browser made
// for its socket there, which the owner file records.
std::vector<fs::path> plantStaleProfile(const fs::path& spelled) {
  const fs::path profile = spelled / "quorvel-chromium-Stale1", socketFolder = spelled / "org.chromium.Chromium.Stale1";
  for (const auto& folder : {profile, socketFolder}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }
  EXPECT_TRUE(atomicWrite(profileOwnerFile(profile), "1\n" + (socketFolder / "SingletonSocket").string() + "\n").ok());
  return {profile, profileOwnerFile(profile), socketFolder};
}

// Temporary folders of the lengths a user may have, as short as /tmp's or as long as a
// per-user one under a long home, up to the longest Chromium alone starts with: the socket
// it keeps in a folder of its own there (".../org.chromium.Chromium.XXXXXX/SingletonSocket",
// 45 bytes below it) takes a path of at most 107 bytes; a folder up to 34 bytes long holds
// the browser's own temporary folder inside the profile. A temporary folder may be named
// through a link to a folder whose path is too long for Chromium, and with trailing slashes,
// which take no part in the length. In each the pages run in Chromium, started once, a
// profile a killed run left there goes at the start, and nothing is left there after the quit.
// One byte longer, Chromium cannot start: the program says why in its one line and the pages
// load without it, starting no browser at all. The runs go a few at a time: a sanitizer-built
// program and its browser each take much of a core while they start, and on two busy cores a
// browser among eight starting at once may give no answer for longer than the program waits,
// which it then rightly ends.
TEST(QuorvelBrowser, PagesRunInChromiumInEveryTemporaryFolderItTakes) {
  if (!test::browserAvailable()) GTEST_SKIP() << "python3 or Chromium is not installed";
  struct Row {
    const char* setup;
    size_t length;  // 0: the shortest a folder of its own can be
    Link link;
    const char* end;  // what follows the name
    bool takes;
  } rows[] = {
      {"a folder", 0, Link::none, "", true},
      {"a folder", 35, Link::none, "", true},
      {"a folder", 50, Link::none, "", true},
      {"a folder", 62, Link::none, "", true},
      {"a folder", 63, Link::none, "", false},
      {"a folder, named with two trailing slashes", 62, Link::none, "//", true},
      {"a link to a folder", 0, Link::last, "", true},
      {"a link to a folder, named with a trailing slash", 62, Link::last, "/", true},
      {"a folder below a link", 50, Link::above, "", true},
  };
  struct Started {
    const Row* row = nullptr;
    std::string trace;
    std::unique_ptr<test::ShortTempDir> dir;
    std::unique_ptr<NamedFolder> folder;
    std::vector<fs::path> stale;
    std::unique_ptr<ProgramRun> run;
  };
  constexpr size_t kAtOnce = 2;
  for (size_t first = 0; first < std::size(rows); first += kAtOnce) {
    std::vector<Started> runs;
    for (const auto& row : std::span(rows).subspan(first, std::min(kAtOnce, std::size(rows) - first))) {
      Started& started = runs.emplace_back();
      const size_t length = row.length ? row.length : test::FolderOfLength::shortest();
      started.row = &row;
      started.dir = std::make_unique<test::ShortTempDir>();
      fs::create_directories(*started.dir / "data");
      started.folder = std::make_unique<NamedFolder>(length, row.link);
      const fs::path& spelled = started.folder->path();
      const std::string named = spelled.string() + row.end;
      started.trace = std::string(row.setup) + " of " + std::to_string(length) + " bytes, " + named;
      ASSERT_EQ(spelled.string().size(), length) << spelled;
      if (row.takes) started.stale = plantStaleProfile(spelled);
      started.run =
          std::make_unique<ProgramRun>(*started.dir, (*started.dir / "data").string(), test::freeLoopbackPort(),
                                       Environment{{"QV_WEB_VIEW", "chromium"}, {"TMPDIR", named}});
      ASSERT_GT(started.run->pid(), 0);
    }
    for (const auto& [row, trace, dir, folder, stale, run] : runs) {
      SCOPED_TRACE(trace);
      if (!run->waitForErrors(kReady, 90)) {
        ADD_FAILURE() << "not ready\n" << run->errors();
        continue;
      }
      if (row->takes) {
        EXPECT_NE(run->errors().find(kInChromium), std::string::npos) << run->errors();
        EXPECT_TRUE(run->waitForErrors(kPagesRan, 90)) << run->errors();
        EXPECT_EQ(run->errors().find("Quorvel: the browser (process"), std::string::npos) << run->errors();
        for (const auto& left : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
      } else {
        const std::string& spelled = folder->path().string();
        const std::string said = "Quorvel cannot run its pages in Chromium: The temporary folder " + spelled +
                                 " cannot be used: its path is " + std::to_string(spelled.size()) +
                                 " bytes long, and Chromium needs one of at most 62 bytes, as the path of its "
                                 "socket there must fit in 107 bytes. The pages load without running.\n";
        EXPECT_NE(run->errors().find(said), std::string::npos) << run->errors();
        EXPECT_EQ(run->errors().find(kInChromium), std::string::npos) << run->errors();
        EXPECT_EQ(test::childrenOf(run->pid()).size(), 1u) << "only the backend runs beside it";
      }
    }
    for (auto& [row, trace, dir, folder, stale, run] : runs) {
      SCOPED_TRACE(trace);
      run->expectCleanQuitOn(SIGTERM);
      EXPECT_EQ(test::namesIn(folder->path()), std::vector<std::string>{});
      if (!folder->link().empty()) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(folder->link(), ec), folder->target()) << folder->link() << " is a link no more";
      }
    }
  }
}

}  // namespace
}  // namespace qv
