#pragma once
// Open file descriptors: an owner that closes one, and the one way this program takes a lock.

#include <system_error>
#include <utility>

#include "native/base/result.h"

namespace qv {

// An open descriptor, closed with its owner; -1 holds none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// Takes the exclusive lock of the open file `fd` without waiting: true when taken, false when
// another open of the file holds it; the system's reason when it keeps no locks there. A lock
// belongs to an open file, not a process: no other open takes it, in this process or another,
// and it goes when the last descriptor of that open closes, however its holders ended.
[[nodiscard]] Result<bool, std::error_code> lockNow(int fd);

}  // namespace qv
