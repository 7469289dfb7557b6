#include "native/platform/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

std::optional<fs::path> passwordDatabaseHome() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || !found || !entry.pw_dir) return std::nullopt;
  return fs::path(entry.pw_dir);
}

Result<fs::path, std::string> homeFolder(const Environment& environment, const PasswordHome& passwordHome) {
  std::string why;
  std::error_code ec;
  auto it = environment.find("HOME");
  if (it == environment.end() || it->second.empty())
    why = "HOME is not set";
  else if (it->second[0] != '/')
    why = "HOME (" + it->second + ") is not an absolute path";
  else if (!fs::is_directory(it->second, ec))
    why = "HOME (" + it->second + ") is not a folder";
  else
    return fs::path(it->second);
  auto home = passwordHome();
  if (!home) return Failure{why + ", and the password database has no entry for user " + std::to_string(::getuid())};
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

namespace {

// Links followed on one path before it counts as a loop, as the system counts them.
constexpr int kMaxLinks = 40;

// What another user could do to an entry on the way: own it, or write into it; a root-owned
// sticky folder lets each only replace their own entries.
std::optional<std::string> othersControl(const fs::path& path, const struct stat& st, uid_t uid) {
  if (st.st_uid != uid && st.st_uid != 0) return "another user owns " + path.string();
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))
    return "other users may write to " + path.string();
  return std::nullopt;
}

void pushFront(std::deque<fs::path>& pending, const fs::path& relative) {
  std::vector<fs::path> parts;
  for (const auto& part : relative)
    if (!part.empty() && part != ".") parts.push_back(part);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

}  // namespace

std::optional<std::string> privateFolderProblem(const fs::path& folder, uid_t uid) {
  if (!folder.is_absolute()) return folder.string() + " is not an absolute path";
  struct stat st {};
  fs::path at = "/";
  if (::lstat("/", &st) != 0) return std::nullopt;
  if (auto problem = othersControl(at, st, uid)) return problem;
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
      if (errno != ENOENT || (::mkdir(next.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(next.c_str(), &st) != 0)
        return std::nullopt;
    }
    // Checked after making it: a folder someone else made first is theirs.
    if (auto problem = othersControl(next, st, uid)) return problem;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return next.string() + " leads through too many links";
      std::error_code ec;
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      if (target.is_absolute()) at = "/";
      pushFront(pending, target.relative_path());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    at = next;
  }
  // The folder itself is the user's alone; root's own folders are no place for theirs.
  if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != uid) return "another user owns " + at.string();
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users may write to " + at.string();
  return std::nullopt;
}

}  // namespace qv
