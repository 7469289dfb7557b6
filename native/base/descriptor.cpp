/*
 * Closes an owned descriptor and tries once for an exclusive flock, repeating the call only when a
 * signal interrupts it.
 */
#include "native/base/descriptor.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

void Descriptor::reset() {
  // fd_ becomes -1 before close runs, so a second reset does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<bool, std::error_code> lockNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Failure{std::error_code(errno, std::system_category())};
  }
  return true;
}

}  // namespace qv
