// flock failing with ENOLCK, as on a file system that keeps no locks, for the tests of what a
// launch does when its instance lock cannot be taken though the lock file opens. Linked into
// a test program (qv_lock_failures); other calls go on to the C library's flock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>

typedef int (*Flock)(int, int);

static atomic_bool failing;

void qvTestFailLocks(int on) { atomic_store(&failing, on != 0); }

int flock(int fd, int operation) {
  if (atomic_load(&failing)) {
    errno = ENOLCK;
    return -1;
  }
  static _Atomic(Flock) next;
  if (!atomic_load(&next)) atomic_store(&next, (Flock)dlsym(RTLD_NEXT, "flock"));
  return atomic_load(&next)(fd, operation);
}
