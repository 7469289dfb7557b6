#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace qv::test {

namespace {
sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}
}  // namespace

namespace {

// Whether `port` (0: any the system picks) can be bound on 127.0.0.1 now; the port bound.
std::optional<uint16_t> bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  std::optional<uint16_t> bound;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    bound = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return bound;
}

// The lowest port the system hands out for outgoing connections.
int lowestEphemeralPort() {
  int low = 32768, high = 60999;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  return low;
}

}  // namespace

uint16_t freeLoopbackPort() {
  // Below the ports the system hands out for outgoing connections: one of those (a client's
  // poll of a server not yet listening, which may even connect to itself) could take the port
  // before the server it is meant for binds it.
  constexpr int kLowest = 10000;
  const int highest = lowestEphemeralPort() - 1;
  if (highest - kLowest >= 1000) {
    std::random_device random;
    std::uniform_int_distribution<int> pick(kLowest, highest);
    for (int attempt = 0; attempt < 100; ++attempt)
      if (auto port = bindable(uint16_t(pick(random)))) return *port;
  }
  if (auto port = bindable(0)) return *port;
  throw std::runtime_error("no free loopback port");
}

bool waitForListener(uint16_t port, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::filesystem::path developmentResources() {
  std::filesystem::path built = binaryDir() / "native" / "app" / "resources";
  if (std::filesystem::exists(built / "server.py")) return built;
  std::filesystem::path source = sourceDir() / "native" / "app" / "resources";
  if (std::filesystem::exists(source / "server.py")) return source;
  throw std::runtime_error("the development backend server.py is in neither " + built.string() + " nor " +
                           source.string());
}

}  // namespace qv::test
