#include "tests/support/full_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qv::test {

namespace {

// Moves the calling thread into a mount namespace of its own, once; its mounts then reach
// no other process. Why that is not allowed, or empty.
std::string ownMountNamespace() {
  thread_local std::string unavailable = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("a mount namespace: ") + std::strerror(errno);
    // Mounts made here must not spread back to the namespace it was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private mounts: ") + std::strerror(errno);
    return std::string();
  }();
  return unavailable;
}

}  // namespace

FullFolder::FullFolder(std::filesystem::path path) : path_(std::move(path)) {
  if (auto denied = ownMountNamespace(); !denied.empty()) {
    unavailable_ = "cannot make " + denied;
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=1777") != 0) {
    unavailable_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // Whole pages until none is left, so that no partly used page takes a later write.
  int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  char page[4096] = {};
  while (fd >= 0 && ::write(fd, page, sizeof page) == ssize_t(sizeof page)) {
  }
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (fd < 0 || err != ENOSPC) unavailable_ = std::string("cannot fill the file system: ") + std::strerror(err);
}

FullFolder::~FullFolder() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

MountedOver::MountedOver(const std::filesystem::path& source, std::filesystem::path target, bool readOnly)
    : target_(std::move(target)) {
  if (auto denied = ownMountNamespace(); !denied.empty()) {
    unavailable_ = "cannot make " + denied;
    return;
  }
  if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    unavailable_ = std::string("cannot lay a mount over ") + target_.string() + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // A bind mount takes its flags only when mounted again.
  if (readOnly && ::mount(nullptr, target_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    unavailable_ = std::string("cannot make a mount read-only: ") + std::strerror(errno);
}

MountedOver::~MountedOver() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace qv::test
