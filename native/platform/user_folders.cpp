#include "native/platform/user_folders.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <vector>

#include "native/base/file.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// One entry of the password or group database through its reentrant lookup, `lookup(buffer,
// size, found)`, with a buffer grown while the entry does not fit; nothing when there is none
// or it cannot be read. The entry's strings live in `buffer`.
template <class Entry, class Lookup>
Entry* lookUp(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(16384);
  Entry* found = nullptr;
  int rc;
  while ((rc = lookup(&entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return rc == 0 ? found : nullptr;
}

// The account with number `uid`, as lookUp gives it.
passwd* accountOf(uid_t uid, passwd& entry, std::vector<char>& buffer) {
  return lookUp(entry, buffer,
                [uid](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); });
}

}  // namespace

std::optional<fs::path> passwordDatabaseHome() {
  passwd entry{};
  std::vector<char> buffer;
  auto* found = accountOf(::getuid(), entry, buffer);
  if (!found || !found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

Result<fs::path, std::string> homeFolder(const Environment& environment, const PasswordHome& passwordHome) {
  // A HOME that is set is the home, usable or not: files meant for it never land elsewhere.
  if (auto it = environment.find("HOME"); it != environment.end() && !it->second.empty()) {
    const std::string& home = it->second;
    if (home[0] != '/') return Failure{"HOME (" + home + ") is not an absolute path"};
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0)
      return Failure{"HOME (" + home + ")" +
                     (errno == ENOENT ? std::string(" does not exist")
                                      : std::string(" cannot be reached: ") + std::strerror(errno))};
    if (!S_ISDIR(st.st_mode)) return Failure{"HOME (" + home + ") is not a folder"};
    return fs::path(home);
  }
  const std::string why = "HOME is not set";
  auto home = passwordHome();
  if (!home) return Failure{why + ", and the password database has no entry for user " + std::to_string(::getuid())};
  std::error_code ec;
  auto status = fs::status(*home, ec);
  if (home->is_absolute() && fs::is_directory(status)) return *home;
  return Failure{why + ", and the home the password database gives, " + home->string() +
                 (!home->is_absolute() ? ", is not an absolute path"
                  : fs::exists(status) ? ", is not a folder"
                                       : ", does not exist")};
}

bool makeOwnerOnlyFolders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return true;  // empty: the working folder
  if (folder.parent_path() == folder || !makeOwnerOnlyFolders(folder.parent_path())) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(folder, ec);
}

GroupFacts groupFacts(gid_t gid, uid_t owner) {
  GroupFacts facts{std::to_string(gid), {}};
  group entry{};
  std::vector<char> buffer;
  std::vector<std::string> listed;
  if (auto* found = lookUp(entry, buffer,
                           [gid](group* e, char* b, size_t n, group** f) { return ::getgrgid_r(gid, e, b, n, f); })) {
    if (found->gr_name && *found->gr_name) facts.name = found->gr_name;
    for (char** member = found->gr_mem; member && *member; ++member) listed.emplace_back(*member);
  }
  auto add = [&facts](uid_t uid) {
    if (std::find(facts.members.begin(), facts.members.end(), uid) == facts.members.end()) facts.members.push_back(uid);
  };
  // Asked by number: a directory service answers that even where it lists no accounts.
  passwd own{};
  if (auto* account = accountOf(owner, own, buffer); account && account->pw_gid == gid) add(owner);
  // The accounts whose primary group it is belong to it without being listed.
  ::setpwent();
  while (passwd* account = ::getpwent())
    if (account->pw_gid == gid) add(account->pw_uid);
  ::endpwent();
  for (const auto& name : listed) {
    passwd named{};
    // A listed name no account answers to is someone all the same, and never the owner.
    auto* account = lookUp(named, buffer, [&name](passwd* e, char* b, size_t n, passwd** f) {
      return ::getpwnam_r(name.c_str(), e, b, n, f);
    });
    add(account ? account->pw_uid : kUnknownMember);
  }
  return facts;
}

std::optional<UnmappedOwner> unmappedOwner() {
  auto map = readFile("/proc/self/uid_map", 65536);
  if (!map) return std::nullopt;
  std::istringstream lines(*map);
  unsigned long long inside = 0, outside = 0, count = 0;
  if (!(lines >> inside >> outside >> count)) return std::nullopt;
  unsigned long long more = 0;
  if (inside == 0 && outside == 0 && count == 4294967295ULL && !(lines >> more)) return std::nullopt;
  // What the kernel shows unless told otherwise.
  auto overflow = [](const char* file) -> unsigned long {
    auto text = readFile(file, 64);
    return text ? std::strtoul(text->c_str(), nullptr, 10) : 65534;
  };
  return UnmappedOwner{uid_t(overflow("/proc/sys/fs/overflowuid")), gid_t(overflow("/proc/sys/fs/overflowgid"))};
}

namespace {

// Links followed on one path before it counts as a loop, as the system counts them.
constexpr int kMaxLinks = 40;

struct AclDeleter {
  void operator()(void* acl) const { ::acl_free(acl); }
};
using AclHolder = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

std::string userName(uid_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  auto* found = accountOf(uid, entry, buffer);
  return found && found->pw_name && *found->pw_name ? found->pw_name : std::to_string(uid);
}

// Who besides a folder's owner may write to it.
struct Writers {
  bool others = false;
  bool ownerGroup = false;
  std::vector<uid_t> users;   // named in the list, the owner aside
  std::vector<gid_t> groups;  // named in the list
};

// Who may write to `path` by its extended access list; nothing when it has none, or on a file
// system without access lists, where the mode tells. The reason when the list cannot be read.
Result<std::optional<Writers>, std::string> listedWriters(const fs::path& path, uid_t owner) {
  AclHolder acl(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl && (errno == ENOTSUP || errno == ENOSYS)) return std::optional<Writers>();
  auto unreadable = [&] { return Failure{path.string() + " cannot be read: " + std::strerror(errno)}; };
  if (!acl) return unreadable();
  if (::acl_equiv_mode(acl.get(), nullptr) == 0) return std::optional<Writers>();
  struct Entry {
    acl_tag_t tag;
    bool writes;
    id_t id;
  };
  std::vector<Entry> entries;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    Entry e{};
    acl_permset_t permissions;
    if (::acl_get_tag_type(entry, &e.tag) != 0 || ::acl_get_permset(entry, &permissions) != 0) return unreadable();
    e.writes = ::acl_get_perm(permissions, ACL_WRITE) == 1;
    if (e.tag == ACL_USER || e.tag == ACL_GROUP) {
      void* qualifier = ::acl_get_qualifier(entry);
      if (!qualifier) return unreadable();
      e.id = e.tag == ACL_USER ? id_t(*static_cast<uid_t*>(qualifier)) : id_t(*static_cast<gid_t*>(qualifier));
      ::acl_free(qualifier);
    }
    entries.push_back(e);
  }
  // The mask bounds every entry but the owner's and others'; the mode's group bits show it.
  const bool maskWrites =
      std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.tag == ACL_MASK && !e.writes; });
  Writers writers;
  for (const auto& e : entries) {
    if (e.tag == ACL_OTHER) writers.others = e.writes;
    if (!e.writes || !maskWrites) continue;
    if (e.tag == ACL_GROUP_OBJ) writers.ownerGroup = true;
    if (e.tag == ACL_USER && uid_t(e.id) != owner) writers.users.push_back(uid_t(e.id));
    if (e.tag == ACL_GROUP) writers.groups.push_back(gid_t(e.id));
  }
  return std::optional<Writers>(writers);
}

bool systemOwned(const struct stat& st, const std::optional<UnmappedOwner>& unmapped) {
  return st.st_uid == 0 || (unmapped && st.st_uid == unmapped->uid);
}

// Who besides its owner may write to a folder; nothing when no one may. On the way to the
// folder, a sticky one the system owns lets each user replace only their own entries.
std::optional<std::string> othersWrite(const fs::path& path, const struct stat& st, const GroupLookup& groups,
                                       const std::optional<UnmappedOwner>& unmapped, bool onTheWay) {
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  if (onTheWay && systemOwned(st, unmapped) && (st.st_mode & S_ISVTX)) return std::nullopt;
  auto listed = listedWriters(path, st.st_uid);
  if (!listed) return listed.error();
  const Writers writers = listed->value_or(Writers{(st.st_mode & S_IWOTH) != 0, (st.st_mode & S_IWGRP) != 0, {}, {}});
  if (writers.others) return "other users may write to " + path.string();
  if (!writers.users.empty()) return "user " + userName(writers.users.front()) + " may write to " + path.string();
  // Writing through a group whose only member is the owner is the owner's writing, as on
  // systems that give each user a private group. Who belongs to a group the namespace does
  // not map cannot be told.
  auto groupWrites = [&](gid_t gid) -> std::optional<std::string> {
    GroupFacts group = groups(gid, st.st_uid);
    const bool unknown = unmapped && gid == unmapped->gid;
    if (!unknown && group.members.size() == 1 && group.members[0] == st.st_uid) return std::nullopt;
    return "members of group " + group.name + " may write to " + path.string();
  };
  if (writers.ownerGroup)
    if (auto problem = groupWrites(st.st_gid)) return problem;
  for (gid_t gid : writers.groups)
    if (auto problem = groupWrites(gid)) return problem;
  return std::nullopt;
}

// What another user could do to an entry on the way: own it, or write into it.
std::optional<std::string> othersControl(const fs::path& path, const struct stat& st, uid_t uid,
                                         const GroupLookup& groups, const std::optional<UnmappedOwner>& unmapped) {
  if (st.st_uid != uid && !systemOwned(st, unmapped)) return "another user owns " + path.string();
  return othersWrite(path, st, groups, unmapped, true);
}

void pushFront(std::deque<fs::path>& pending, const fs::path& relative) {
  std::vector<fs::path> parts;
  for (const auto& part : relative)
    if (!part.empty() && part != ".") parts.push_back(part);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string failedOn(const fs::path& path, const char* what, int error) {
  return path.string() + " " + what + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::string> privateFolderProblem(const fs::path& folder, uid_t uid, const GroupLookup& groups,
                                                const std::optional<UnmappedOwner>& unmapped) {
  if (!folder.is_absolute()) return folder.string() + " is not an absolute path";
  struct stat st {};
  fs::path at = "/";
  if (::lstat("/", &st) != 0) return failedOn(at, "cannot be read", errno);
  if (auto problem = othersControl(at, st, uid, groups, unmapped)) return problem;
  // Walked as the system resolves it, a link's target in place of the link, so every folder
  // the path passes through is the one checked, not the one its text names.
  std::deque<fs::path> pending;
  pushFront(pending, folder.relative_path());
  int links = 0;
  while (!pending.empty()) {
    fs::path name = pending.front();
    pending.pop_front();
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / name;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return failedOn(next, "cannot be reached", errno);
      if (::mkdir(next.c_str(), 0700) != 0 && errno != EEXIST) return failedOn(next, "cannot be made", errno);
      if (::lstat(next.c_str(), &st) != 0) return failedOn(next, "cannot be reached", errno);
    }
    // Checked after making it: a folder someone else made first is theirs.
    if (auto problem = othersControl(next, st, uid, groups, unmapped)) return problem;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return next.string() + " leads through too many links";
      std::error_code ec;
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return next.string() + " cannot be read: " + ec.message();
      if (target.is_absolute()) at = "/";
      pushFront(pending, target.relative_path());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return next.string() + " is not a folder";
    at = next;
  }
  // The folder itself is the user's alone; root's own folders are no place for theirs.
  if (::lstat(at.c_str(), &st) != 0) return failedOn(at, "cannot be reached", errno);
  if (st.st_uid != uid) return "another user owns " + at.string();
  return othersWrite(at, st, groups, unmapped, false);
}

std::optional<std::string> unwritableFolderProblem(const fs::path& folder) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return failedOn(folder, "cannot be written", errno);
  return std::nullopt;
}

}  // namespace qv
