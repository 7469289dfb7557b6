#pragma once
// Locks the system refuses, in this test program (lock_failures.c, linked through
// qv_lock_failures): every flock fails with ENOLCK while a FailingLocks lives. And a lock held
// up: `beforeNextLock(f)` runs `f` at the next flock, before the lock is asked for.

#include <functional>

extern "C" void qvTestFailLocks(int on);
extern "C" void qvTestBeforeNextLock(void (*hook)(void*), void* context);

namespace qv::test {

class FailingLocks {
 public:
  FailingLocks() { qvTestFailLocks(1); }
  ~FailingLocks() { qvTestFailLocks(0); }
  FailingLocks(const FailingLocks&) = delete;
  FailingLocks& operator=(const FailingLocks&) = delete;
};

// `act` must outlive the next flock of this program.
inline void beforeNextLock(std::function<void()>& act) {
  qvTestBeforeNextLock([](void* context) { (*static_cast<std::function<void()>*>(context))(); }, &act);
}

}  // namespace qv::test
