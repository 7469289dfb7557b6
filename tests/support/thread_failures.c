// pthread_create failing with EAGAIN, as under a tight process or memory limit, for the tests
// of what the program does when a thread cannot start. Two ways in:
// - loaded with LD_PRELOAD (qv_thread_failures_preload) into the built program, it fails
//   from call number QV_TEST_FAIL_THREADS_FROM on, or while the file QV_TEST_FAIL_THREADS_WHILE
//   names exists, and QV_TEST_THREAD_CALLS names a file that gets one line per call
//   ("<number> <caller's object>"). Children do not inherit it,
//   so a backend or a browser the program starts runs as usual;
// - linked into a test program (qv_thread_failures), qvTestFailThreadsFrom sets the call.
// Other calls go on to the next pthread_create: the sanitizer's, then the C library's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long calls;
static atomic_long failFrom;  // 0: never
static int callsFd = -1;      // -1: not recorded
static char* failWhile;       // a file's path, or none

__attribute__((constructor)) static void setUp(void) {
  const char* from = getenv("QV_TEST_FAIL_THREADS_FROM");
  if (from) atomic_store(&failFrom, strtol(from, NULL, 10));
  const char* path = getenv("QV_TEST_THREAD_CALLS");
  if (path) callsFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const char* trigger = getenv("QV_TEST_FAIL_THREADS_WHILE");
  if (trigger) failWhile = strdup(trigger);
  unsetenv("LD_PRELOAD");
  unsetenv("QV_TEST_FAIL_THREADS_FROM");
  unsetenv("QV_TEST_THREAD_CALLS");
  unsetenv("QV_TEST_FAIL_THREADS_WHILE");
}

// The n-th call from now on fails, and every one after it; 0 lets every call through.
void qvTestFailThreadsFrom(long n) { atomic_store(&failFrom, n > 0 ? atomic_load(&calls) + n : 0); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  long n = atomic_fetch_add(&calls, 1) + 1;
  if (callsFd >= 0) {
    Dl_info info;
    const char* object = dladdr(__builtin_return_address(0), &info) && info.dli_fname ? info.dli_fname : "?";
    char line[512];
    int length = snprintf(line, sizeof line, "%ld %s\n", n, object);
    if (length > 0 && write(callsFd, line, strlen(line)) < 0) callsFd = -1;
  }
  long from = atomic_load(&failFrom);
  if ((from > 0 && n >= from) || (failWhile && access(failWhile, F_OK) == 0)) return EAGAIN;
  static _Atomic(Create) next;
  if (!atomic_load(&next)) atomic_store(&next, (Create)dlsym(RTLD_NEXT, "pthread_create"));
  return atomic_load(&next)(thread, attr, start, arg);
}
