// Where the program keeps the files outside its data folder when its home is unset, and the
// settings folders it refuses because another user controls them.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;

struct Account {
  uid_t uid;
  gid_t gid;
  fs::path home;
};

std::optional<Account> account(const char* name) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return Account{entry.pw_uid, entry.pw_gid, entry.pw_dir ? entry.pw_dir : ""};
}

// The shared temporary folders: /tmp, and $TMPDIR when it names another.
std::vector<fs::path> sharedTemporaryFolders() {
  std::vector<fs::path> folders{"/tmp"};
  if (const char* t = std::getenv("TMPDIR"); t && *t && fs::path(t) != "/tmp") folders.emplace_back(t);
  return folders;
}

// The entries of `folder` that `uid` owns; other tests may add their own meanwhile.
std::set<fs::path> ownedBy(const fs::path& folder, uid_t uid) {
  std::set<fs::path> owned;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == uid) owned.insert(it->path());
  }
  return owned;
}

int exitCode(ProgramRun& run) {
  auto status = run.waitForExit(30);
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Without HOME and XDG_DATA_HOME, an account whose home in the password database does not
// exist has nowhere private for its secrets: the program says so in one sentence before it
// makes anything, and the shared temporary folder gains nothing of it.
TEST(QuorvelHome, WithoutAHomeItRefusesAndLeavesTheTemporaryFolderAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another account, which needs root";
  auto nobody = account("nobody");
  if (!nobody || nobody->uid == 0) GTEST_SKIP() << "no unprivileged account named nobody";
  if (nobody->home.empty() || fs::exists(nobody->home)) GTEST_SKIP() << "nobody's home " << nobody->home << " exists";
  test::TempDir dir;
  std::vector<std::set<fs::path>> before;
  for (const auto& folder : sharedTemporaryFolders()) before.push_back(ownedBy(folder, nobody->uid));

  ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {}, "stderr.txt", false,
                 {.unset = {"HOME", "XDG_DATA_HOME"}, .account = std::pair{nobody->uid, nobody->gid}});
  ASSERT_GT(run.pid(), 0);
  EXPECT_EQ(exitCode(run), 1) << run.errors();
  EXPECT_EQ(run.errors(),
            "Quorvel cannot keep its settings: HOME is not set, and the home the password database "
            "gives, " +
                nobody->home.string() + ", does not exist.\n");

  const auto folders = sharedTemporaryFolders();
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const auto& entry : ownedBy(folders[i], nobody->uid)) {
      if (before[i].contains(entry)) continue;
      ADD_FAILURE() << "written under the shared temporary folder: " << entry;
      std::error_code ec;
      fs::remove_all(entry, ec);
    }
  }
}

// A settings folder another account could change, or one of the folders above it, stops the
// program before it writes its defaults, its secrets or its hand-off socket there.
TEST(QuorvelHome, RefusesSettingsFoldersOthersControl) {
  const bool root = ::geteuid() == 0;
  auto nobody = account("nobody");
  test::TempDir dir;
  auto chownToNobody = [&](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), nobody->uid, nobody->gid), 0) << p; };
  struct Case {
    std::string name;
    bool needsRoot;
    std::function<void(const fs::path& settings)> prepare;
    std::function<fs::path(const fs::path& settings)> culprit;
    std::string reason;
  } cases[] = {
      {"owned by another account", true, [&](const fs::path& s) { chownToNobody(s); },
       [](const fs::path& s) { return s; }, "another user owns "},
      {"group may write", false, [](const fs::path& s) { ::chmod(s.c_str(), 0770); },
       [](const fs::path& s) { return s; }, "other users may write to "},
      {"secrets folder others may write", false,
       [](const fs::path& s) {
         fs::create_directory(s / "secrets");
         ::chmod((s / "secrets").c_str(), 0703);
       },
       [](const fs::path& s) { return s / "secrets"; }, "other users may write to "},
      {"folder above owned by another account", true, [&](const fs::path& s) { chownToNobody(s.parent_path()); },
       [](const fs::path& s) { return s.parent_path(); }, "another user owns "},
  };
  // A usable data folder, so that only the settings folder can stop it.
  fs::create_directories(dir / "data");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && (!root || !nobody)) continue;
    const fs::path xdg = dir / ("xdg" + std::to_string(++n));
    const fs::path settings = xdg / "quorvel";
    fs::create_directories(settings);
    ::chmod(xdg.c_str(), 0700);
    ::chmod(settings.c_str(), 0700);
    c.prepare(settings);
    ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(), {{"XDG_DATA_HOME", xdg.string()}});
    ASSERT_GT(run.pid(), 0);
    EXPECT_EQ(exitCode(run), 1) << run.errors();
    EXPECT_EQ(run.errors(), "Quorvel cannot keep its settings in " + settings.string() + ": " + c.reason +
                                c.culprit(settings).string() + ".\n");
    EXPECT_FALSE(fs::exists(settings / "defaults.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(settings / "open.sock")));
  }
}

}  // namespace
}  // namespace qv
