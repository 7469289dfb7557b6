#pragma once
// Threads that cannot start, in this test program (thread_failures.c, linked through
// qv_thread_failures): every pthread_create fails with EAGAIN while a FailingThreads lives.

extern "C" void qvTestFailThreadsFrom(long n);

namespace qv::test {

class FailingThreads {
 public:
  // From the `from`-th next thread on.
  explicit FailingThreads(long from = 1) { qvTestFailThreadsFrom(from); }
  ~FailingThreads() { qvTestFailThreadsFrom(0); }
  FailingThreads(const FailingThreads&) = delete;
  FailingThreads& operator=(const FailingThreads&) = delete;
};

}  // namespace qv::test
