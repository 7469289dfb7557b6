#pragma once
// A file's lock held by an open of this process, as a running program holds its own, and
// whether another open holds it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "native/base/descriptor.h"

namespace qv::test {

// Opens `file`, made when missing, and takes its lock; the test fails when it cannot.
inline Descriptor holdLock(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  auto taken = fd.valid() ? lockNow(fd.get()) : Result<bool, std::error_code>(false);
  EXPECT_TRUE(taken && *taken) << file << ": " << std::strerror(errno);
  return fd;
}

// Whether another open holds the lock of `file`: false for a file that is missing or no plain file.
inline bool lockHeld(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  auto taken = lockNow(fd.get());
  return taken && !*taken;
}

}  // namespace qv::test
