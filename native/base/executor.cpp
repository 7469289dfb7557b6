/*
 * Keeps a per-thread pointer to the executor whose task is running and, in debug builds, uses it
 * to check that a WeakAnchor's callbacks and owner stay on one sequence. The first run() makes the
 * record; later calls of run(), own() and bind() compare against it under one mutex. The system
 * clock reads wall and steady time as seconds in a double.
 */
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

// Saving the previous pointer lets markers nest: when an inner one goes, the outer executor is
// current again.
CurrentExecutor::CurrentExecutor(const Executor* running) : previous_(tRunning) { tRunning = running; }
CurrentExecutor::~CurrentExecutor() { tRunning = previous_; }
const Executor* CurrentExecutor::get() { return tRunning; }

#ifndef NDEBUG
namespace {
// Lives as long as its thread: an anchor whose sequence ran on an ended thread may go anywhere.
std::weak_ptr<const void> threadAlive() {
  // Only weak copies leave this function, so they expire when the thread exits and destroys its
  // thread_local.
  thread_local const std::shared_ptr<const void> alive = std::make_shared<int>(0);
  return alive;
}
}  // namespace

bool detail::AnchorSequence::onSequence() const {
  const Executor* executor = CurrentExecutor::get();
  // If either side ran outside a task, the thread ids decide: recorded in a task, then called from
  // plain loop work on the same thread, still matches.
  return executor_ && executor ? executor_ == executor : thread_ == std::this_thread::get_id();
}

void detail::AnchorSequence::abortOff(const char* what, const char* detail) {
  std::fprintf(stderr, "WeakAnchor: %s%s off its owner's sequence\n", what, detail);
#ifdef QV_SANITIZER_STACKS
  __sanitizer_print_stack_trace();
#endif
  std::abort();
}

void detail::AnchorSequence::run() {
  std::lock_guard lock(mutex_);
  if (!recorded_) {
    recorded_ = true;
    executor_ = CurrentExecutor::get();
    thread_ = std::this_thread::get_id();
    threadAlive_ = threadAlive();
    return;
  }
  if (!onSequence()) abortOff("a bound callback ran");
}

void detail::AnchorSequence::own(const char* what) {
  std::lock_guard lock(mutex_);
  if (!recorded_ || threadAlive_.expired()) return;
  if (!onSequence()) abortOff(what);
  if (boundElsewhere_) abortOff(what, " after a bind");
}

void detail::AnchorSequence::bind() {
  std::lock_guard lock(mutex_);
  // Only noted here; the abort comes when own() finds the flag while the recorded thread still
  // lives.
  if (recorded_ && !onSequence() && !threadAlive_.expired()) boundElsewhere_ = true;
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
