#pragma once
// Locks the system refuses, in this test program (lock_failures.c, linked through
// qv_lock_failures): every flock fails with ENOLCK while a FailingLocks lives.

extern "C" void qvTestFailLocks(int on);

namespace qv::test {

class FailingLocks {
 public:
  FailingLocks() { qvTestFailLocks(1); }
  ~FailingLocks() { qvTestFailLocks(0); }
  FailingLocks(const FailingLocks&) = delete;
  FailingLocks& operator=(const FailingLocks&) = delete;
};

}  // namespace qv::test
