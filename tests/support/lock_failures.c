// flock failing with ENOLCK, as on a file system that keeps no locks, for the tests of what a
// launch does when its instance lock cannot be taken though the lock file opens; and flock
// held up once, so a test can act in the moment before a lock is taken. Linked into a test
// program (qv_lock_failures); other calls go on to the C library's flock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

typedef int (*Flock)(int, int);
typedef void (*Hook)(void*);

static atomic_bool failing;
static _Atomic(Hook) beforeNext;
static void* _Atomic beforeNextContext;

void qvTestFailLocks(int on) { atomic_store(&failing, on != 0); }

void qvTestBeforeNextLock(Hook hook, void* context) {
  atomic_store(&beforeNextContext, context);
  atomic_store(&beforeNext, hook);
}

int flock(int fd, int operation) {
  // Taken off first, so the hook's own locks go through.
  Hook hook = atomic_exchange(&beforeNext, NULL);
  if (hook) hook(atomic_load(&beforeNextContext));
  if (atomic_load(&failing)) {
    errno = ENOLCK;
    return -1;
  }
  static _Atomic(Flock) next;
  if (!atomic_load(&next)) atomic_store(&next, (Flock)dlsym(RTLD_NEXT, "flock"));
  return atomic_load(&next)(fd, operation);
}
