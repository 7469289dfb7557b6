/*
 * Checks which folders are chosen for the user's home and secrets, with what modes folders are
 * made, and when a folder counts as private. The home, password entry, group members and unmapped
 * owner are handed in by each case, while the folders are real ones with real modes, owners and
 * access lists. Rows that have to change owners run only as root, and rows whose access list the
 * file system refuses are gathered and reported as a skip at the end. The last test reads the
 * machine's own account and group databases instead.
 */
#include "native/platform/user_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "native/platform/file_secret_store.h"
#include "native/platform/headless/headless_platform.h"
#include "tests/support/accounts.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link in a folder's place would show its own mode and not its target's.
mode_t folderMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void writeText(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// A HOME that is set is the home, or no home at all; only without one does the password
// database name it, and then only a folder.
TEST(UserFolders, HomeFromHomeElseThePasswordDatabase) {
  test::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "pw");
  writeText(dir / "afile", "x");
  const std::string user = std::to_string(::getuid());
  // A marker of its own is needed because the empty string is a case too: HOME set to nothing
  // falls back to the password database just as an unset one does.
  const std::string unset = "\x01";
  struct Case {
    std::string home;  // `unset` for none
    std::optional<fs::path> passwordHome;
    std::string expected;  // the folder, or why there is none
  } cases[] = {
      {(dir / "home").string(), dir / "pw", (dir / "home").string()},
      {unset, dir / "pw", (dir / "pw").string()},
      {"", dir / "pw", (dir / "pw").string()},
      {"home", dir / "pw", "HOME (home) is not an absolute path"},
      {(dir / "missing").string(), dir / "pw", "HOME (" + (dir / "missing").string() + ") does not exist"},
      {(dir / "afile").string(), dir / "pw", "HOME (" + (dir / "afile").string() + ") is not a folder"},
      {unset, std::nullopt, "HOME is not set, and the password database has no entry for user " + user},
      {unset, dir / "missing",
       "HOME is not set, and the home the password database gives, " + (dir / "missing").string() + ", does not exist"},
      {unset, dir / "afile",
       "HOME is not set, and the home the password database gives, " + (dir / "afile").string() + ", is not a folder"},
      {unset, "pw", "HOME is not set, and the home the password database gives, pw, is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    Environment environment;
    if (c.home != unset) environment["HOME"] = c.home;
    // The rows with a bad HOME still offer a good password home, so an error there shows that the
    // lookup was not used as a second choice.
    auto home = homeFolder(environment, [&] { return c.passwordHome; });
    EXPECT_EQ(home ? home->string() : home.error(), c.expected);
  }
}

// The secrets follow XDG_DATA_HOME when it is absolute, needing no home then, and the home
// otherwise.
TEST(UserFolders, SecretsUnderTheDataHomeElseTheHome) {
  test::TempDir dir;
  // A password database without an entry: any call that succeeds with it did so from the
  // environment alone.
  auto none = [] { return std::optional<fs::path>(); };
  auto root = FileSecretStore::defaultRoot({{"XDG_DATA_HOME", "/x"}}, none);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, "/x/quorvel/secrets");
  // A relative data home is passed over without an error, and the path is built from HOME instead.
  root = FileSecretStore::defaultRoot({{"XDG_DATA_HOME", "rel"}, {"HOME", dir.path().string()}}, none);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, dir / ".local" / "share" / "quorvel" / "secrets");
  root = FileSecretStore::defaultRoot({}, none);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(),
            "HOME is not set, and the password database has no entry for user " + std::to_string(::getuid()));
}

// Every folder the platform makes for its files is the user's alone, the ones above the
// settings folder included.
TEST(UserFolders, MadeFoldersAreOwnerOnly) {
  test::TempDir dir;
  HeadlessPlatform::Options options;
  // Both paths share parents that do not exist yet, so the platform has to make "data" and
  // "data/quorvel" itself, and each must come out as 0700 whatever the umask.
  options.secretsRoot = dir / "data" / "quorvel" / "secrets";
  options.defaultsFile = dir / "data" / "quorvel" / "defaults.json";
  HeadlessPlatform platform(options);
  ASSERT_EQ(platform.secrets->add("s", "a", asBytes("x")), SecretStatus::success);
  for (const fs::path& folder : {dir / "data", dir / "data" / "quorvel", dir / "data" / "quorvel" / "secrets"})
    EXPECT_EQ(folderMode(folder), 0700u) << folder;

  // The check makes the missing folders on the path before it answers, so a path that does not
  // exist yet is no problem in itself.
  EXPECT_EQ(privateFolderProblem(dir / "made" / "by" / "the" / "check"), std::nullopt);
  for (const fs::path& folder : {dir / "made", dir / "made" / "by" / "the" / "check"})
    EXPECT_EQ(folderMode(folder), 0700u) << folder;
}

// A folder is private when no one but the user (and root, above it) can change what it holds
// or swap a folder on its path; a root-owned sticky folder such as /tmp lets others replace
// only their own entries, and a folder its group may write is the owner's alone when the
// group's only member is the owner. Inside a user namespace the system's folders show as an
// unmapped owner and count as root's; an access list that lets another user or group write
// counts as the mode's bits would.
TEST(UserFolders, PrivateFolderChecks) {
  const bool root = ::geteuid() == 0;
  // May be null where there is no such account. The rows that read through it are marked
  // needsRoot, and the loop passes over those when it is null.
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t me = ::geteuid(), other = me + 4242;
  test::TempDir dir;
  // The mode is set by chmod because the umask would cut one given at creation. Folders that exist
  // are left alone apart from the mode, so a case can make the whole path first and then set the
  // mode of a folder above.
  auto folder = [&](const std::string& path, mode_t mode) {
    fs::create_directories(dir / path);
    EXPECT_EQ(::chmod((dir / path).c_str(), mode), 0);
    return dir / path;
  };
  // lchown changes the owner of a link itself; chown would follow it and give away the target.
  auto giveAway = [&](const fs::path& p) { EXPECT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p; };
  auto link = [&](const fs::path& target, const std::string& name) {
    fs::create_directory_symlink(target, dir / name);
    return dir / name;
  };
  // Inside a user namespace that maps neither root nor nobody, the system's files show as
  // nobody's: the folders given away stand for them.
  const std::optional<UnmappedOwner> sandbox =
      nobody ? std::optional(UnmappedOwner{nobody->pw_uid, nobody->pw_gid}) : std::nullopt;
  // `text` as the folder's access list; false on a file system without them.
  auto listed = [&](const fs::path& p, const std::string& text) {
    acl_t acl = ::acl_from_text(text.c_str());
    EXPECT_NE(acl, nullptr) << text;
    // Only ENOTSUP is accepted as a reason for not setting the list; any other error fails the
    // test.
    const bool set = ::acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    EXPECT_TRUE(set || errno == ENOTSUP) << p << ": " << std::strerror(errno);
    ::acl_free(acl);
    return set;
  };
  const std::string otherUser = "u:" + std::to_string(other) + ":rwx";
  // Cleared by an access-list case when its list could not be set. The loop reads it after
  // prepare() and puts it back to true, or the rows after it would be passed over too.
  bool acls = true;
  // Every folder's group, as the lookup answers for it: a second member unless a case says.
  const GroupFacts shared{"staff", {me, other}};
  struct Expect {
    fs::path folder;
    std::optional<std::string> problem;
    // The numbers are spelled out again because a local struct's initialisers cannot use the
    // function's variables. They have to match `me` and `other`.
    GroupFacts group = {"staff", {::geteuid(), ::geteuid() + 4242}};
    uid_t uid = ::geteuid();
    std::optional<UnmappedOwner> unmapped{};
  };
  struct Case {
    std::string name;
    bool needsRoot;
    // A function, so that a row's folders are made only when the row runs: without root, giving a
    // folder away would fail.
    std::function<Expect()> prepare;
  } cases[] = {
      {"the user's folder", false,
       [&] {
         return Expect{folder("mine", 0700), std::nullopt};
       }},
      {"a group with a second listed member may write", false,
       [&] {
         return Expect{folder("group", 0770), "members of group staff may write to " + (dir / "group").string(),
                       shared};
       }},
      {"a private group may write", false,
       [&] {
         return Expect{folder("private", 02770), std::nullopt, {"me", {me}}};
       }},
      {"a private group may write above, as umask 002 makes folders", false,
       [&] {
         // The innermost folder comes first, which makes the whole path; the two calls after it
         // only open the parents to the group.
         folder("local/share/settings", 0700);
         folder("local/share", 0775);
         folder("local", 0775);
         return Expect{dir / "local" / "share" / "settings", std::nullopt, {"me", {me}}};
       }},
      {"another user's primary group may write", false,
       [&] {
         return Expect{folder("theirs-group", 0770),
                       "members of group them may write to " + (dir / "theirs-group").string(),
                       {"them", {other}}};
       }},
      {"an empty group may write", false,
       [&] {
         // No known members does not make a group private: the owner has to be in it, and alone.
         return Expect{folder("empty-group", 0770),
                       "members of group 1234 may write to " + (dir / "empty-group").string(),
                       {"1234", {}}};
       }},
      {"a member no account answers to", false,
       [&] {
         // The owner is a member, but so is a name without an account. It counts as somebody else.
         return Expect{folder("ghost-group", 0770),
                       "members of group me may write to " + (dir / "ghost-group").string(),
                       {"me", {me, kUnknownMember}}};
       }},
      {"others may write, whatever the group", false,
       [&] {
         // Write access for others is a problem even where the group is the owner's alone.
         return Expect{folder("others", 0777), "other users may write to " + (dir / "others").string(), {"me", {me}}};
       }},
      {"others may write above", false,
       [&] {
         folder("open/settings", 0700);
         folder("open", 0777);
         return Expect{dir / "open" / "settings", "other users may write to " + (dir / "open").string()};
       }},
      {"link to the user's folder", false,
       [&] {
         // "settings" does not exist behind the link, so the check has to follow the link and go
         // on in the target.
         return Expect{link(folder("real", 0700), "to-real") / "settings", std::nullopt};
       }},
      {"link to a folder others may write", false,
       [&] {
         // The message names the folder the link leads to, since that is where others can write.
         return Expect{link(folder("shared-target", 0777), "to-shared") / "settings",
                       "other users may write to " + (dir / "shared-target").string()};
       }},
      {"link loop", false,
       [&] {
         // The link points at itself, so following it ends only by a limit on the number of links.
         fs::create_directory_symlink(dir / "loop", dir / "loop");
         return Expect{dir / "loop" / "settings", (dir / "loop").string() + " leads through too many links"};
       }},
      {"a file in the way", false,
       [&] {
         writeText(dir / "file", "x");
         return Expect{dir / "file" / "settings", (dir / "file").string() + " is not a folder"};
       }},
      {"owned by another user", true,
       [&] {
         giveAway(folder("theirs", 0700));
         return Expect{dir / "theirs", "another user owns " + (dir / "theirs").string()};
       }},
      {"owned by another user, with a group private to them", true,
       [&] {
         // The owner is judged first: a group private to that owner does not help the user.
         giveAway(folder("theirs-private", 0770));
         return Expect{dir / "theirs-private",
                       "another user owns " + (dir / "theirs-private").string(),
                       {"nogroup", {nobody->pw_uid}}};
       }},
      {"owned by root, for another user", true,
       [&] {
         // Here the check is asked on behalf of nobody. Root's folders are accepted above the
         // settings folder, but the settings folder itself must belong to the user.
         return Expect{folder("roots", 0700), "another user owns " + (dir / "roots").string(), shared, nobody->pw_uid};
       }},
      {"another user owns a folder above", true,
       [&] {
         folder("above/settings", 0700);
         giveAway(dir / "above");
         return Expect{dir / "above" / "settings", "another user owns " + (dir / "above").string()};
       }},
      {"a sticky folder root owns above", true,
       [&] {
         // Run as root, so the folder belongs to root; both that owner and the sticky bit are
         // needed for mode 1777 to pass.
         folder("sticky/settings", 0700);
         folder("sticky", 01777);
         return Expect{dir / "sticky" / "settings", std::nullopt};
       }},
      {"a sticky folder root owns is no settings folder", false,
       [&] {
         // The sticky exception holds for folders on the way only, not for the last one.
         return Expect{folder("sticky-itself", 01777), "other users may write to " + (dir / "sticky-itself").string()};
       }},
      {"a sticky folder another user owns above", true,
       [&] {
         // Same mode as root's sticky folder, but the owner of a sticky folder can still replace
         // entries in it.
         folder("their-sticky/settings", 0700);
         giveAway(folder("their-sticky", 01777));
         return Expect{dir / "their-sticky" / "settings", "another user owns " + (dir / "their-sticky").string()};
       }},
      {"a link another user owns", true,
       [&] {
         // The target is the user's own, yet the link's owner could point it elsewhere, so links
         // are judged by owner as well.
         giveAway(link(folder("real2", 0700), "their-link"));
         return Expect{dir / "their-link" / "settings", "another user owns " + (dir / "their-link").string()};
       }},
      {"a file another user owns in the way", true,
       [&] {
         // The owner is reported before the kind: the user's own file in the same place gives "is
         // not a folder".
         writeText(dir / "their-file", "x");
         giveAway(dir / "their-file");
         return Expect{dir / "their-file" / "settings", "another user owns " + (dir / "their-file").string()};
       }},
      {"inside a namespace, a folder the system owns above", true,
       [&] {
         // The owner is the one that "above" was refused for; passing `sandbox` is what makes it
         // count as root's.
         folder("system/settings", 0700);
         giveAway(folder("system", 0755));
         return Expect{dir / "system" / "settings", std::nullopt, shared, me, sandbox};
       }},
      {"inside a namespace, a sticky folder the system owns above", true,
       [&] {
         folder("system-sticky/settings", 0700);
         giveAway(folder("system-sticky", 01777));
         return Expect{dir / "system-sticky" / "settings", std::nullopt, shared, me, sandbox};
       }},
      {"inside a namespace, a folder the system owns that others may write above", true,
       [&] {
         // Counting as root's settles the owner only. Without the sticky bit, mode 0777 is still
         // refused.
         folder("system-open/settings", 0700);
         giveAway(folder("system-open", 0777));
         return Expect{dir / "system-open" / "settings", "other users may write to " + (dir / "system-open").string(),
                       shared, me, sandbox};
       }},
      {"inside a namespace, a group it does not map may write above", true,
       [&] {
         // The group is private to nobody, but that is not the user, so its write access on 0775
         // counts against the folder.
         folder("system-group/settings", 0700);
         giveAway(folder("system-group", 0775));
         return Expect{dir / "system-group" / "settings",
                       "members of group nogroup may write to " + (dir / "system-group").string(),
                       {"nogroup", {nobody->pw_uid}},
                       me,
                       sandbox};
       }},
      {"inside a namespace, the settings folder the system owns", true,
       [&] {
         // The allowance for the unmapped owner ends at the settings folder, as it does for root.
         giveAway(folder("system-itself", 0700));
         return Expect{dir / "system-itself", "another user owns " + (dir / "system-itself").string(), shared, me,
                       sandbox};
       }},
      {"inside a namespace, another mapped user owns a folder above", true,
       [&] {
         folder("mapped/settings", 0700);
         // `other` is neither the user nor the unmapped owner, so this folder gets no allowance.
         EXPECT_EQ(::chown((dir / "mapped").c_str(), other, other), 0);
         return Expect{dir / "mapped" / "settings", "another user owns " + (dir / "mapped").string(), shared, me,
                       sandbox};
       }},
      {"an access list lets another user write", false,
       [&] {
         // The owning group is private, which leaves the named user's entry as the only thing to
         // object to.
         auto f = folder("acl-user", 02770);
         acls = listed(f, "u::rwx," + otherUser + ",g::rwx,m::rwx,o::---");
         return Expect{f, "user " + std::to_string(other) + " may write to " + f.string(), {"me", {me}}};
       }},
      {"an access list lets a shared group read and another user write", false,
       [&] {
         // With an access list, the mode's group bits show the mask, here rwx, although the
         // group's own entry is r-x. The entries have to be read, or the shared group would be
         // blamed in place of the user.
         auto f = folder("acl-shared", 0750);
         acls = listed(f, "u::rwx," + otherUser + ",g::r-x,m::rwx,o::---");
         return Expect{f, "user " + std::to_string(other) + " may write to " + f.string(), shared};
       }},
      {"an access list lets a named group write", false,
       [&] {
         // The message says "staff" because the lookup in this test gives the case's group for
         // every number, 1234 included.
         auto f = folder("acl-group", 0700);
         acls = listed(f, "u::rwx,g::r-x,g:1234:rwx,m::rwx,o::---");
         return Expect{f, "members of group staff may write to " + f.string(), shared};
       }},
      {"an access list lets another user read", false,
       [&] {
         auto f = folder("acl-read", 02770);
         acls = listed(f, "u::rwx,u:" + std::to_string(other) + ":r-x,g::rwx,m::rwx,o::---");
         return Expect{f, std::nullopt, {"me", {me}}};
       }},
      {"an access list's mask keeps a named user and a shared group from writing", false,
       [&] {
         // The mask limits named users and groups: rwx under a mask of r-x leaves r-x, so neither
         // can write.
         auto f = folder("acl-mask", 0750);
         acls = listed(f, "u::rwx," + otherUser + ",g::rwx,m::r-x,o::---");
         return Expect{f, std::nullopt, shared};
       }},
      {"an access list lets another user read and everyone write", false,
       [&] {
         // The mask does not limit the entry for others, so o::rwx grants writing although the
         // mask is r-x.
         auto f = folder("acl-others", 0700);
         acls = listed(f, "u::rwx,u:" + std::to_string(other) + ":r-x,g::---,m::r-x,o::rwx");
         return Expect{f, "other users may write to " + f.string(), {"me", {me}}};
       }},
      {"an access list names the owner", false,
       [&] {
         // An entry that names the owner gives nobody else access. The mask makes the mode look
         // group-writable, but the group's own entry grants nothing.
         auto f = folder("acl-owner", 0700);
         acls = listed(f, "u::rwx,u:" + std::to_string(me) + ":rwx,g::---,m::rwx,o::---");
         return Expect{f, std::nullopt, shared};
       }},
  };
  std::vector<std::string> unlisted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && (!root || !nobody)) continue;
    Expect e = c.prepare();
    if (!acls) {  // this file system keeps no access lists
      unlisted.push_back(c.name);
      acls = true;
      continue;
    }
    // The lookup ignores which group and owner it is asked about and answers with the case's
    // facts, so the result does not hang on the machine's groups.
    EXPECT_EQ(privateFolderProblem(
                  e.folder, e.uid, [&](gid_t, uid_t) { return e.group; }, e.unmapped),
              e.problem);
  }
  // Left until after the loop because GTEST_SKIP returns from the test; inside it, the remaining
  // rows would not run.
  if (!unlisted.empty())
    GTEST_SKIP() << unlisted.size() << " access-list rows did not run, \"" << unlisted.front()
                 << "\" first: the file system of " << dir.path() << " keeps no access lists ("
                 << std::strerror(ENOTSUP) << "); the other rows ran.";
}

// The group database as the check reads it: the owner, asked by number, and every account
// whose primary group it is count as members, listed or not.
TEST(UserFolders, GroupMembersCountPrimaryAccounts) {
  const passwd* account = ::getpwuid(::getuid());
  if (!account) GTEST_SKIP() << "no account for user " << ::getuid();
  // Copied out at once: the entry lives in storage that a later account lookup may reuse, and
  // groupFacts may make such lookups.
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  auto member = [](const GroupFacts& facts, uid_t who) {
    return std::find(facts.members.begin(), facts.members.end(), who) != facts.members.end();
  };
  GroupFacts facts = groupFacts(gid, uid);
  EXPECT_TRUE(member(facts, uid));
  EXPECT_FALSE(facts.name.empty());
  // For an owner no account answers to, only the list of accounts finds this one.
  const uid_t unknown = test::freeAccountId(1);
  facts = groupFacts(gid, unknown);
  EXPECT_TRUE(member(facts, uid)) << ::testing::PrintToString(facts.members);
  // An owner without an account is not added as a member just for having been asked about.
  EXPECT_FALSE(member(facts, unknown));
}

}  // namespace
}  // namespace qv
