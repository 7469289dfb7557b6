#include "native/base/executor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_STACKS 1
#endif
#ifdef QV_SANITIZER_STACKS
#include <sanitizer/common_interface_defs.h>
#endif

namespace qv {

namespace {
thread_local const Executor* tRunning = nullptr;
}  // namespace

CurrentExecutor::CurrentExecutor(const Executor* running) : previous_(tRunning) { tRunning = running; }
CurrentExecutor::~CurrentExecutor() { tRunning = previous_; }
const Executor* CurrentExecutor::get() { return tRunning; }

#ifndef NDEBUG
void detail::AnchorSequence::check() {
  const Executor* executor = CurrentExecutor::get();
  auto thread = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  if (!recorded_) {
    recorded_ = true;
    executor_ = executor;
    thread_ = thread;
    return;
  }
  bool same = executor_ && executor ? executor_ == executor : thread_ == thread;
  if (same) return;
  std::fputs("WeakAnchor: a bound callback ran off its owner's sequence\n", stderr);
#ifdef QV_SANITIZER_STACKS
  __sanitizer_print_stack_trace();
#endif
  std::abort();
}
#endif

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::uptime() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace qv
