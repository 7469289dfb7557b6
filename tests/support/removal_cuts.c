// Removals of files and folders counted, with a hook run right after a chosen one, so a test
// can cut a removal at any step: in a child process whose hook ends it there. Linked into a
// test program (qv_removal_cuts); every call goes on to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

typedef void (*Hook)(void*);

static atomic_long untilHook;
static atomic_long removals;
static _Atomic(Hook) hookAfter;
static void* _Atomic hookContext;

void qvTestAfterRemovals(long count, Hook hook, void* context) {
  atomic_store(&removals, 0);
  atomic_store(&hookContext, context);
  atomic_store(&hookAfter, hook);
  atomic_store(&untilHook, count);
}

long qvTestRemovals(void) { return atomic_load(&removals); }

static int counted(int result) {
  if (result != 0) return result;
  atomic_fetch_add(&removals, 1);
  if (atomic_load(&untilHook) > 0 && atomic_fetch_sub(&untilHook, 1) == 1) {
    Hook hook = atomic_exchange(&hookAfter, NULL);
    const int saved = errno;
    if (hook) hook(atomic_load(&hookContext));
    errno = saved;
  }
  return result;
}

#define NEXT(name, type)     \
  static _Atomic(type) next; \
  if (!atomic_load(&next)) atomic_store(&next, (type)dlsym(RTLD_NEXT, name))

typedef int (*OnePath)(const char*);
typedef int (*AtPath)(int, const char*, int);

int unlink(const char* path) {
  NEXT("unlink", OnePath);
  return counted(atomic_load(&next)(path));
}

int rmdir(const char* path) {
  NEXT("rmdir", OnePath);
  return counted(atomic_load(&next)(path));
}

int remove(const char* path) {
  NEXT("remove", OnePath);
  return counted(atomic_load(&next)(path));
}

int unlinkat(int at, const char* path, int flags) {
  NEXT("unlinkat", AtPath);
  return counted(atomic_load(&next)(at, path, flags));
}
