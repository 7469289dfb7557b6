#pragma once
// Account numbers for tests that make accounts of their own, or need one that no account has.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

namespace qv::test {

// A number no account or group has, for a test's accounts counting up from it.
inline uid_t freeAccountId(unsigned count) {
  uid_t uid = 4242;
  auto taken = [&] {
    for (uid_t id = uid; id < uid + count; ++id)
      if (::getpwuid(id) || ::getgrgid(gid_t(id))) return true;
    return false;
  };
  while (taken()) ++uid;
  return uid;
}

}  // namespace qv::test
