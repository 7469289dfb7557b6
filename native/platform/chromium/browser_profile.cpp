#include "native/platform/chromium/browser_profile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "native/base/file.h"
#include "native/base/log.h"

namespace qv {

namespace {

constexpr std::string_view kProfilePrefix = "quorvel-chromium-";
constexpr std::string_view kOwnerSuffix = ".owner";
// Where earlier versions kept the owner file: inside the profile folder.
constexpr const char* kInnerOwner = "quorvel-owner";

// The temporary folder as the user named it: a link there is followed, as every program follows
// it. What lies inside is opened without following links.
Descriptor openTemporary(const std::filesystem::path& temporary) {
  return Descriptor(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Descriptor openInside(int at, const std::string& name) {
  return Descriptor(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder the browser made for its socket in `temporary`, as the path of the socket names
// it, and only such a folder: one directly in `temporary` as the browser spells it, named as
// the browser names it. Nothing for a socket elsewhere (inside the profile, which goes with it).
std::optional<std::filesystem::path> socketFolderOf(const std::filesystem::path& socket,
                                                    const std::filesystem::path& temporary) {
  if (socket.filename() != kBrowserSocketName) return std::nullopt;
  auto folder = socket.parent_path();
  if (!folder.filename().string().starts_with(kBrowserSocketFolderPrefix) ||
      folder.parent_path() != std::filesystem::path(asBrowserSpells(temporary)))
    return std::nullopt;
  return folder;
}

// The socket the link `link` names (read relative to the folder open at `at`), as written.
std::optional<std::filesystem::path> linkedSocket(int at, const std::filesystem::path& link) {
  char target[4096];
  const ssize_t n = ::readlinkat(at, link.c_str(), target, sizeof target);
  if (n <= 0 || size_t(n) == sizeof target) return std::nullopt;
  return std::filesystem::path(std::string(target, size_t(n)));
}

// Removes the folder the browser made for its socket at `socket`, when `socket` may name one (see
// socketFolderOf) and it is a folder of this user's, not a link.
void removeSocketFolder(const std::filesystem::path& socket, const std::filesystem::path& temporary) {
  auto folder = socketFolderOf(socket, temporary);
  struct stat made = {};
  if (!folder || ::lstat(folder->c_str(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid()) return;
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
}

// Whether `st` is a folder this user made alone: theirs, not a link, and no one else may write
// to it. Another user may make a folder of a profile's name in a shared temporary folder and
// put in it what they like.
bool madeByThisUser(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Takes the lock of the owner file open at `fd` without waiting: true when it is taken and
// `name`, in the folder open at `at`, still names the file. Another start may take a file in the
// moment between its making and its lock, and remove the name, which a new file may take.
Result<bool, std::error_code> lockAsNamed(int at, const std::string& name, int fd) {
  auto taken = lockNow(fd);
  if (!taken || !*taken) return taken;
  struct stat open = {}, named = {};
  return ::fstat(fd, &open) == 0 && ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::string ownerName(const std::string& profile) { return profile + std::string(kOwnerSuffix); }

// The owner file of the profile `name` in the temporary folder open at `at`, locked here, when
// its lock was free and the name still names it: its program and browser ended, or its maker
// has not yet locked it and will find its name gone. Only a plain file of this user's; never
// waits, not even on a pipe in its place.
std::optional<Descriptor> takeOwner(int at, const std::string& name) {
  const std::string owned = ownerName(name);
  Descriptor owner(::openat(at, owned.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st = {};
  if (!owner.valid() || ::fstat(owner.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  auto taken = lockAsNamed(at, owned, owner.get());
  if (!taken || !*taken) return std::nullopt;
  return owner;
}

// An owner file, made and locked here, for the profile folder `name` that has none: one an
// earlier version made, or one its browser's processes wrote again after its profile was
// removed. Not one whose earlier owner file inside is still held, nor one any owner file names
// now. Whether the folder is this user's own is judged as it is removed.
std::optional<Descriptor> adoptProfile(int at, const std::string& name) {
  const Descriptor profile = openInside(at, name);
  if (!profile.valid()) return std::nullopt;
  const Descriptor inner(::openat(profile.get(), kInnerOwner, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (inner.valid()) {
    auto taken = lockNow(inner.get());
    if (!taken || !*taken) return std::nullopt;
  }
  const std::string owned = ownerName(name);
  Descriptor owner(::openat(at, owned.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!owner.valid()) return std::nullopt;
  auto taken = lockAsNamed(at, owned, owner.get());
  // Where no locks are kept, nothing could ever take this file again.
  if (!taken) ::unlinkat(at, owned.c_str(), 0);
  if (!taken || !*taken) return std::nullopt;
  return owner;
}

// The socket an owner file records: its second line, once whole. The first is the owner's
// process id, for a person who looks; a line cut short by a kill has no end and is not read.
std::optional<std::filesystem::path> recordedSocket(int owner) {
  char record[4096];
  const ssize_t n = ::pread(owner, record, sizeof record, 0);
  const std::string_view recorded(record, size_t(std::max<ssize_t>(n, 0)));
  const auto id = recorded.find('\n');
  if (id == std::string_view::npos) return std::nullopt;
  const auto socket = recorded.substr(id + 1);
  const auto end = socket.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  return std::filesystem::path(socket.substr(0, end));
}

// Removes the stale profile `name` in `temporary` (open at `at`), whose owner file is locked
// here as `owner`: the socket folders it names first, then the folder, then the owner file. A
// folder of that name another user made stays, and so does what it names.
void removeStale(const std::filesystem::path& temporary, int at, const std::string& name, const Descriptor& owner) {
  const Descriptor profile = openInside(at, name);
  struct stat st = {};
  const bool ours = profile.valid() && ::fstat(profile.get(), &st) == 0 && madeByThisUser(st);
  if (auto recorded = recordedSocket(owner.get())) removeSocketFolder(*recorded, temporary);
  if (ours) {
    if (auto linked = linkedSocket(profile.get(), kBrowserSocketName)) removeSocketFolder(*linked, temporary);
    std::error_code ec;
    std::filesystem::remove_all(temporary / name, ec);
  }
  ::unlinkat(at, ownerName(name).c_str(), 0);
}

}  // namespace

std::string asBrowserSpells(const std::filesystem::path& folder) {
  std::string spelled = folder.string();
  while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
  return spelled;
}

std::filesystem::path profileOwnerFile(const std::filesystem::path& profile) { return ownerName(profile.string()); }

Result<BrowserProfile, std::string> BrowserProfile::make(const std::filesystem::path& temporary) {
  auto unusable = [&](const std::string& why) {
    return Failure{"The temporary folder " + temporary.string() + " cannot be used: " + why + "."};
  };
  const Descriptor at = openTemporary(temporary);
  if (!at.valid()) return unusable(std::strerror(errno));
  const std::string content = std::to_string(::getpid()) + "\n";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Appended: GCC 12 at -O3 misreads a literal joined to a temporary string as an overflow.
    std::string name(kProfilePrefix);
    std::string pattern = (temporary / name.append("XXXXXX").append(kOwnerSuffix)).string();
    Descriptor owner(::mkostemps(pattern.data(), int(kOwnerSuffix.size()), O_CLOEXEC));
    if (!owner.valid()) return unusable(std::strerror(errno));
    const std::string owned = std::filesystem::path(pattern).filename().string();
    auto taken = lockAsNamed(at.get(), owned, owner.get());
    if (!taken) {
      ::unlinkat(at.get(), owned.c_str(), 0);
      return unusable(taken.error().message());
    }
    // A start's sweep took the file before its lock, and removed its name: another is made.
    if (!*taken) continue;
    std::filesystem::path folder = pattern.substr(0, pattern.size() - kOwnerSuffix.size());
    const ssize_t written = ::write(owner.get(), content.data(), content.size());
    int error = written == ssize_t(content.size()) ? 0 : written < 0 ? errno : ENOSPC;
    if (!error && ::mkdir(folder.c_str(), 0700) != 0) error = errno;
    if (!error) return BrowserProfile(temporary, std::move(folder), std::move(owner));
    ::unlinkat(at.get(), owned.c_str(), 0);
    // A folder of that name another user made: try another name.
    if (error != EEXIST) return unusable(std::strerror(error));
  }
  return unusable("no free name was found for a profile folder");
}

BrowserProfile::~BrowserProfile() { remove(); }

void BrowserProfile::noteSocket() {
  if (socket_) return;
  socket_ = linkedSocket(AT_FDCWD, folder_ / kBrowserSocketName);
  // A socket inside the profile goes along with it and is not recorded.
  if (!socket_ || !owner_.valid() || !socketFolderOf(*socket_, temporary_)) return;
  const std::string line = socket_->string() + "\n";
  struct stat st = {};
  if (::fstat(owner_.get(), &st) != 0 || ::pwrite(owner_.get(), line.data(), line.size(), st.st_size) < 0)
    logIgnored("recording the browser's socket");
}

void BrowserProfile::remove() {
  // Without the owner's lock there is no proof the profile is unused: a moved-from profile, or
  // one whose hold was let go.
  if (!owner_.valid()) return;
  noteSocket();
  if (socket_) removeSocketFolder(*socket_, temporary_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  ::unlink(profileOwnerFile(folder_).c_str());
  owner_.reset();
}

void removeStaleProfiles(const std::filesystem::path& temporary) {
  const Descriptor at = openTemporary(temporary);
  if (!at.valid()) return;
  for (const auto& entry : folderEntries(temporary)) {
    std::string name = entry.filename().string();
    if (!name.starts_with(kProfilePrefix)) continue;
    std::optional<Descriptor> owner;
    if (name.ends_with(kOwnerSuffix)) {
      name.resize(name.size() - kOwnerSuffix.size());
      owner = takeOwner(at.get(), name);
    } else {
      owner = adoptProfile(at.get(), name);
    }
    if (owner) removeStale(temporary, at.get(), name, *owner);
  }
}

}  // namespace qv
