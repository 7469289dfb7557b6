#pragma once
// This process's own sockets, read from /proc, for the tests that check how the program
// opens them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace qv::test {

inline std::set<int> openSockets() {
  std::set<int> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && target.native().starts_with("socket:")) sockets.insert(std::stoi(entry.path().filename()));
  }
  return sockets;
}

// One of this process's sockets connected to 127.0.0.1:`port`, or -1.
inline int socketConnectedTo(uint16_t port) {
  for (int fd : openSockets()) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        peer.sin_port == htons(port) && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
      return fd;
  }
  return -1;
}

inline bool closesOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace qv::test
