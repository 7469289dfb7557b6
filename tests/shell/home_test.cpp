// Where the program keeps the files outside its data folder when its home is unset, and the
// settings folders it refuses because another user controls them.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "native/base/file.h"
#include "native/platform/user_folders.h"
#include "tests/shell/door_peer.h"
#include "tests/shell/program_run.h"
#include "tests/support/accounts.h"
#include "tests/support/full_folder.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kReady;
using test::ProgramLaunch;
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

std::string groupName(gid_t gid) {
  const group* found = ::getgrgid(gid);
  return found ? found->gr_name : std::to_string(gid);
}

// Readable by everyone, as the account files it stands for are.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0644);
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
  test::ShortTempDir dir;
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
  test::ShortTempDir dir;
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
      {"a group with other members may write", true,
       [&](const fs::path& s) {
         ASSERT_EQ(::chown(s.c_str(), 0, nobody->gid), 0);
         ::chmod(s.c_str(), 0770);
       },
       [](const fs::path& s) { return s; },
       "members of group " + groupName(nobody ? nobody->gid : 0) + " may write to "},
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

// /etc/nsswitch.conf with the test's directory after the files for accounts and groups.
std::string withDirectory(const std::string& nsswitch) {
  std::istringstream lines(nsswitch);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("passwd:") || line.starts_with("group:"))
      line = line.substr(0, line.find(':') + 1) + " files qvdirectory";
    out += line + "\n";
  }
  return out;
}

// Who may write to the settings folders, as real users meet it. A user with a group of their
// own and umask 002, as many systems set users up, finds the folders any program makes under
// their home 0775, which only they may write to, whether the account comes from the account
// files or from a directory that answers lookups and lists no accounts: the program reaches
// ready, also when its group is numbered apart from the account. The same folders are
// refused, naming who may write, when the group has a second member, listed or by its primary
// group, or an access list lets another user, or everyone, write. The accounts and the directory are laid
// over the system's files in a mount namespace of the test's own.
TEST(QuorvelHome, WhoMayWriteTheFoldersOfRealUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another account, which needs root";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const uid_t uid = test::freeAccountId(4), other = uid + 1;
  const gid_t team = gid_t(uid + 2), apart = gid_t(uid + 3);
  const std::string others = "u:" + std::to_string(other);
  struct Case {
    std::string name;
    bool fromDirectory;        // qvuser and its group come from the directory, not the files
    std::string members;       // the listed members of qvuser's group
    bool teamFolder;           // ~/.local's group is qvteam, which qvother is in
    std::string acl;           // ~/.local's access list, if any
    std::string refusal;       // empty: it runs
    bool groupApart = false;   // qvuser's group is numbered apart from qvuser
    bool otherShares = false;  // qvuser's group is qvother's primary group too
  } cases[] = {
      {"a private group", false, "", false, "", ""},
      {"a group with a second listed member", false, "qvother", false, "", "members of group qvuser may write to "},
      {"a group listing a name no account answers to", false, "qvghost", false, "",
       "members of group qvuser may write to "},
      {"a group another account has as its primary group", false, "", false, "",
       "members of group qvuser may write to ", false, true},
      {"a private group from a directory that lists no accounts", true, "", false, "", ""},
      {"a private group from a directory, numbered apart from the user", true, "", false, "", "", true},
      {"a group from a directory with a second listed member", true, "qvother", false, "",
       "members of group qvuser may write to "},
      {"an access list lets another user read", false, "", false, "u::rwx," + others + ":r-x,g::rwx,m::rwx,o::r-x", ""},
      {"an access list lets another user write", false, "", false, "u::rwx," + others + ":rwx,g::rwx,m::rwx,o::r-x",
       "user qvother may write to "},
      {"a shared group may read and an access list lets another user write", false, "", true,
       "u::rwx," + others + ":rwx,g::r-x,m::rwx,o::r-x", "user qvother may write to "},
      {"an access list lets another user read and everyone write", false, "", false,
       "u::rwx," + others + ":r-x,g::r-x,m::r-x,o::rwx", "other users may write to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const gid_t gid = c.groupApart ? apart : gid_t(uid);
    test::ShortTempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path home = dir / "home";
    // As the user's own programs made them under umask 002.
    for (const fs::path& folder : {home, home / ".local", home / ".local" / "share", dir / "data"}) {
      fs::create_directories(folder);
      const gid_t group = c.teamFolder && folder == home / ".local" ? team : gid;
      ASSERT_EQ(::chown(folder.c_str(), uid, group), 0);
      ASSERT_EQ(::chmod(folder.c_str(), folder == home ? 0755 : 02775), 0);
    }
    if (!c.acl.empty()) {
      acl_t acl = ::acl_from_text(c.acl.c_str());
      ASSERT_NE(acl, nullptr) << c.acl;
      const int set = ::acl_set_file((home / ".local").c_str(), ACL_TYPE_ACCESS, acl);
      ::acl_free(acl);
      if (set != 0 && errno == ENOTSUP) GTEST_SKIP() << "the temporary folder keeps no access lists";
      ASSERT_EQ(set, 0) << std::strerror(errno);
    }
    const std::string user =
        "qvuser:x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::" + home.string() + ":/bin/sh\n";
    const std::string userGroup = "qvuser:x:" + std::to_string(gid) + ":" + c.members + "\n";
    writeText(dir / "passwd", *readFile("/etc/passwd") + (c.fromDirectory ? "" : user) +
                                  "qvother:x:" + std::to_string(other) + ":" +
                                  std::to_string(c.otherShares ? gid : other) + "::/nonexistent:/bin/sh\n");
    writeText(dir / "group", *readFile("/etc/group") + (c.fromDirectory ? "" : userGroup) +
                                 "qvteam:x:" + std::to_string(team) + ":qvuser,qvother\n");
    writeText(dir / "directory-passwd", user);
    writeText(dir / "directory-group", userGroup);
    writeText(dir / "nsswitch.conf", withDirectory(readFile("/etc/nsswitch.conf").value_or("")));
    test::MountedOver passwd(dir / "passwd", "/etc/passwd", true);
    if (!passwd.unavailable().empty()) GTEST_SKIP() << passwd.unavailable();
    test::MountedOver group(dir / "group", "/etc/group", true);
    ASSERT_EQ(group.unavailable(), "");
    std::optional<test::MountedOver> nsswitch;
    if (c.fromDirectory) {
      nsswitch.emplace(dir / "nsswitch.conf", "/etc/nsswitch.conf", true);
      ASSERT_EQ(nsswitch->unavailable(), "");
    }

    ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(),
                   {{"HOME", home.string()},
                    {"LD_LIBRARY_PATH", fs::path(QV_NSS_DIRECTORY).parent_path().string()},
                    {"QV_DIRECTORY_PASSWD", (dir / "directory-passwd").string()},
                    {"QV_DIRECTORY_GROUP", (dir / "directory-group").string()}},
                   {}, "stderr.txt", false, {.unset = {"XDG_DATA_HOME"}, .account = std::pair{uid, gid}, .umask = 002});
    ASSERT_GT(run.pid(), 0);
    const fs::path settings = home / ".local" / "share" / "quorvel";
    if (c.refusal.empty()) {
      if (!run.waitForErrors(kReady, 60)) {
        ADD_FAILURE() << "not ready\n" << run.errors();
        continue;
      }
      run.expectCleanQuitOn(SIGTERM);
      EXPECT_EQ(run.errors().find("cannot keep its settings"), std::string::npos) << run.errors();
    } else {
      EXPECT_EQ(exitCode(run), 1) << run.errors();
      EXPECT_EQ(run.errors(), "Quorvel cannot keep its settings in " + settings.string() + ": " + c.refusal +
                                  (home / ".local").string() + ".\n");
    }
  }
}

// The program as sandboxed desktop programs run it: in a user namespace, where every file
// whose owner is not mapped there, root's among them, shows as the overflow owner. Those on
// the way to the settings folder are the system's: the program reaches ready, takes a
// hand-off and quits cleanly. A folder another mapped user owns, or one others may write to,
// is still refused.
TEST(QuorvelHome, RunsInAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another account, which needs root";
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/unshare", "/usr/bin/bwrap"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  const uid_t uid = test::freeAccountId(2);
  const std::string id = std::to_string(uid);
  using Wrapper = std::function<std::vector<std::string>(const fs::path& home)>;
  const Wrapper unshareAsItself = [](const fs::path&) {
    return std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-current-user", "--"};
  };
  struct Case {
    std::string name;
    Wrapper wrapper;
    std::optional<std::string> idMap;
    std::function<void(const fs::path& local)> prepare;
    std::string refusal;  // empty: it runs
  } cases[] = {
      {"unshare, the user mapped to itself", unshareAsItself, {}, {}, ""},
      {"unshare, the user mapped to root",
       [](const fs::path&) {
         return std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-root-user", "--"};
       },
       {},
       {},
       ""},
      {"bubblewrap",
       [](const fs::path& home) {
         return std::vector<std::string>{"/usr/bin/bwrap", "--ro-bind", "/",      "/",           "--dev",       "/dev",
                                         "--proc",         "/proc",     "--bind", home.string(), home.string(), "--"};
       },
       {},
       {},
       ""},
      {"another user the namespace maps owns a folder above",
       [](const fs::path&) { return std::vector<std::string>{}; }, id + " " + id + " 2\n",
       [&](const fs::path& local) { ASSERT_EQ(::chown(local.c_str(), uid + 1, uid + 1), 0); }, "another user owns "},
      {"others may write to a folder above",
       unshareAsItself,
       {},
       [](const fs::path& local) { ASSERT_EQ(::chmod(local.c_str(), 0777), 0); },
       "other users may write to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ShortTempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path home = dir / "home", local = home / ".local";
    for (const fs::path& folder : {home, home / "data", home / "tmp", local}) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    if (c.prepare) c.prepare(local);
    ProgramRun run(dir, (home / "data").string(), test::freeLoopbackPort(),
                   {{"HOME", home.string()}, {"TMPDIR", (home / "tmp").string()}}, {}, "stderr.txt", false,
                   {.unset = {"XDG_DATA_HOME"},
                    .account = std::pair{uid, gid_t(uid)},
                    .wrapper = c.wrapper(home),
                    .idMap = c.idMap});
    ASSERT_GT(run.pid(), 0);
    const fs::path settings = local / "share" / "quorvel";
    if (!c.refusal.empty()) {
      EXPECT_EQ(exitCode(run), 1) << run.errors();
      EXPECT_EQ(run.errors(),
                "Quorvel cannot keep its settings in " + settings.string() + ": " + c.refusal + local.string() + ".\n");
      continue;
    }
    if (!run.waitForErrors(kReady, 60)) {
      ADD_FAILURE() << "not ready\n" << run.errors();
      continue;
    }
    EXPECT_EQ(test::handOff(settings / "open.sock", "quorvel://open/invite"), std::optional<std::string>("ok\n"));
    EXPECT_TRUE(run.waitForErrors("Quorvel: link opened: ", 30)) << run.errors();
    const int program = run.programPid();
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    auto status = run.waitForExit(30);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << run.errors();
  }
}

// A home that cannot hold the settings is said truly, in one sentence: a HOME the user may
// not write to, with the data folder elsewhere or under it, a HOME that does not exist, which
// is never replaced by the password database's home, and a data home below a file.
TEST(QuorvelHome, AHomeItCannotUseIsSaidTruly) {
  test::ShortTempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto nobody = account("nobody");
  const bool asNobody = ::geteuid() == 0 && nobody && nobody->uid != 0;
  const fs::path closed = dir / "closed-home";  // root's, 0755: another account may not write there
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0755);
  fs::create_directories(dir / "data");
  if (asNobody) {
    ASSERT_EQ(::chown((dir / "data").c_str(), nobody->uid, nobody->gid), 0);
  }
  const fs::path missing = dir / "missing-home";
  writeText(dir / "plain-file", "not a folder");
  const std::string closedLine = "Quorvel cannot keep its settings in " +
                                 (closed / ".local" / "share" / "quorvel").string() + ": " +
                                 (closed / ".local").string() + " cannot be made: Permission denied.\n";
  struct Case {
    std::string name;
    fs::path home;
    std::string dataHome;  // empty: none
    bool dataUnderHome;
    bool needsNobody;
    std::string line;
  } cases[] = {
      {"a home it may not write, the data folder elsewhere", closed, "", false, true, closedLine},
      {"a home it may not write, the data folder under it", closed, "", true, true, closedLine},
      {"a home that does not exist", missing, "", false, false,
       "Quorvel cannot keep its settings: HOME (" + missing.string() + ") does not exist.\n"},
      {"a data home below a file", dir / "home", (dir / "plain-file" / "xdg").string(), false, false,
       "Quorvel cannot keep its settings in " + (dir / "plain-file" / "xdg" / "quorvel").string() + ": " +
           (dir / "plain-file").string() + " is not a folder.\n"},
  };
  const auto passwordHome = passwordDatabaseHome();
  const bool hadSettings = passwordHome && fs::exists(*passwordHome / ".local" / "share" / "quorvel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNobody && !asNobody) continue;
    ProgramLaunch launch;
    if (c.dataHome.empty()) launch.unset.push_back("XDG_DATA_HOME");
    if (c.dataUnderHome) launch.unset.push_back("QV_DATA_DIR");
    if (c.needsNobody) launch.account = std::pair{nobody->uid, nobody->gid};
    Environment environment{{"HOME", c.home.string()}};
    if (!c.dataHome.empty()) environment["XDG_DATA_HOME"] = c.dataHome;
    ProgramRun run(dir, (dir / "data").string(), test::freeLoopbackPort(), environment, {}, "stderr.txt", false,
                   launch);
    ASSERT_GT(run.pid(), 0);
    EXPECT_EQ(exitCode(run), 1) << run.errors();
    EXPECT_EQ(run.errors(), c.line);
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(closed / ".local"));
  if (passwordHome && !hadSettings) {
    EXPECT_FALSE(fs::exists(*passwordHome / ".local" / "share" / "quorvel"));
  }
}

}  // namespace
}  // namespace qv
