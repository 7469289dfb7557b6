#pragma once
// What the tests of later launches against a starting, ending or failing instance share: the
// lines they look for, the instance's door, a bounded wait, and another program on the
// backend's port.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/program_run.h"

namespace qv::test {

// What the tests look for: an address opened, the backend's alert, how a launch's line naming its
// undelivered address ends, and a launch beside taking the instance's place.
inline constexpr const char* kOpened = "Quorvel: link opened: open\n";
inline constexpr const char* kGaveUp = "Alert: Quorvel — The local workspace could not start.";
inline constexpr const char* kNotDelivered = "; this address was not delivered: quorvel://open/integrations.\n";
inline const std::vector<std::string> kIntegrations{"quorvel://open/integrations"};
inline constexpr const char* kInPlace = "open.sock) in place of the instance that took them.\n";

// The door of the runs in `dir`.
inline std::filesystem::path doorOf(const TempDir& dir) { return settingsOf(dir) / "open.sock"; }

// Whether `done` holds within `seconds`.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Another program on the backend's port, so the program's own backend cannot take it: it ends
// every connection at once, so the readiness wait soon gives up, or takes none, so the wait
// goes on for its bound of a minute an attempt.
class PortTaken {
 public:
  PortTaken(uint16_t port, bool answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 64), 0);
    if (answers)
      ender_ = std::thread([this] {
        for (int visitor; (visitor = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(visitor);
      });
  }
  ~PortTaken() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (ender_.joinable()) ender_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread ender_;
};

}  // namespace qv::test
