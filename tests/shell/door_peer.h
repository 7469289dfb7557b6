#pragma once
// The hand-off door as the tests meet it from outside: a visitor that connects or hands an
// address over as a later launch does, and the lock and listening socket of an instance of the
// test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "native/base/descriptor.h"
#include "tests/support/held_lock.h"

namespace qv::test {

// The address of the socket at `path`; nothing, and a failure of the test, when the path does
// not fit, which cut short would name another socket.
inline std::optional<sockaddr_un> localAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "the test's socket path " << path << " is too long for a local socket";
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// A connection to the socket at `path`, or -1. One that does not wait is refused at once while
// the door's queue is full; one that waits does so for at most 30 s.
inline int connectTo(const std::filesystem::path& path, bool wait = true) {
  const auto address = localAddress(path);
  if (!address) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One hand-off of `address` as a later launch makes it: the address, the end of sending, and
// the door's answer up to its end; nothing when it could not be handed or no answer ended
// within 30 s.
inline std::optional<std::string> handOff(const std::filesystem::path& door, const std::string& address) {
  int fd = connectTo(door);
  if (fd < 0) return std::nullopt;
  const std::string line = address + "\n";
  std::optional<std::string> answer;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()) && ::shutdown(fd, SHUT_WR) == 0) {
    std::string read;
    char chunk[256];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) read.append(chunk, size_t(n));
    if (n == 0) answer = read;
  }
  ::close(fd);
  return answer;
}

// A listening local socket of the test's, standing for another instance's door.
inline int listenAt(const std::filesystem::path& path, int backlog) {
  const auto address = localAddress(path);
  if (!address) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// The instance lock in `folder`, held as another instance holds it.
inline int holdInstanceLock(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return holdLock(folder / "open.lock").release();
}

}  // namespace qv::test
