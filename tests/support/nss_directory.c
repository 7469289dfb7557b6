// An account directory for the tests, answering as directory services are often set up to:
// lookups by name and by number, from the files that QV_DIRECTORY_PASSWD and
// QV_DIRECTORY_GROUP name, and no enumeration at all. Loaded by the C library as the service
// "qvdirectory" where nsswitch.conf names it.

#include <errno.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Copies `text` into the caller's buffer; NULL when it does not fit.
static char* keep(const char* text, char** buffer, size_t* left) {
  // The terminating NUL is counted, so "root" needs 5 bytes and still fits when exactly 5 are
  // left. Advancing the caller's pointer and remaining size lets successive calls pack strings end
  // to end.
  size_t size = strlen(text) + 1;
  if (size > *left) return NULL;
  char* kept = memcpy(*buffer, text, size);
  *buffer += size;
  *left -= size;
  return kept;
}

static FILE* openNamed(const char* variable) {
  const char* path = getenv(variable);
  // An unset variable, an empty one and a file that cannot be opened all give NULL, which the
  // lookups report as the service being unavailable rather than the entry not found.
  return path && *path ? fopen(path, "re") : NULL;
}

static enum nss_status findAccount(const char* name, uid_t uid, struct passwd* result, char* buffer, size_t size,
                                   int* errnop) {
  FILE* file = openNamed("QV_DIRECTORY_PASSWD");
  if (!file) return NSS_STATUS_UNAVAIL;
  enum nss_status status = NSS_STATUS_NOTFOUND;
  struct passwd* entry;
  while ((entry = fgetpwent(file))) {
    // A non-null name decides the match alone; the number counts only when name is NULL.
    if (name ? strcmp(entry->pw_name, name) != 0 : entry->pw_uid != uid) continue;
    *result = *entry;
    // The struct copy still points into storage that fgetpwent reuses, so every string is moved to
    // the caller's buffer and its pointer replaced.
    if (!(result->pw_name = keep(entry->pw_name, &buffer, &size)) ||
        !(result->pw_passwd = keep(entry->pw_passwd, &buffer, &size)) ||
        !(result->pw_gecos = keep(entry->pw_gecos, &buffer, &size)) ||
        !(result->pw_dir = keep(entry->pw_dir, &buffer, &size)) ||
        !(result->pw_shell = keep(entry->pw_shell, &buffer, &size))) {
      *errnop = ERANGE;
      // Together with ERANGE this tells the C library that the buffer was too small, so the caller
      // can retry with a larger one.
      status = NSS_STATUS_TRYAGAIN;
    } else {
      status = NSS_STATUS_SUCCESS;
    }
    break;
  }
  fclose(file);
  return status;
}

static enum nss_status findGroup(const char* name, gid_t gid, struct group* result, char* buffer, size_t size,
                                 int* errnop) {
  FILE* file = openNamed("QV_DIRECTORY_GROUP");
  if (!file) return NSS_STATUS_UNAVAIL;
  enum nss_status status = NSS_STATUS_NOTFOUND;
  struct group* entry;
  while ((entry = fgetgrent(file))) {
    if (name ? strcmp(entry->gr_name, name) != 0 : entry->gr_gid != gid) continue;
    size_t members = 0;
    while (entry->gr_mem[members]) ++members;
    // The member list first, aligned, then the strings.
    size_t skip = (sizeof(char*) - (uintptr_t)buffer % sizeof(char*)) % sizeof(char*);
    size_t listSize = (members + 1) * sizeof(char*);
    // Set before anything is copied, so each early break below reports a buffer that is too small;
    // only a complete copy replaces it with success.
    status = NSS_STATUS_TRYAGAIN;
    *errnop = ERANGE;
    // With 8-byte pointers, a buffer at address 13 and two members, skip is 3 and the list takes
    // 24 bytes with its closing NULL, so 27 bytes must fit before any string.
    if (skip + listSize > size) break;
    char** list = (char**)(buffer + skip);
    buffer += skip + listSize;
    size -= skip + listSize;
    *result = *entry;
    result->gr_mem = list;
    if (!(result->gr_name = keep(entry->gr_name, &buffer, &size)) ||
        !(result->gr_passwd = keep(entry->gr_passwd, &buffer, &size)))
      break;
    size_t i = 0;
    for (; i < members; ++i)
      if (!(list[i] = keep(entry->gr_mem[i], &buffer, &size))) break;
    // The break above leaves only the member loop; a short count here ends the search too.
    if (i < members) break;
    list[members] = NULL;
    status = NSS_STATUS_SUCCESS;
    break;
  }
  fclose(file);
  return status;
}

enum nss_status _nss_qvdirectory_getpwnam_r(const char* name, struct passwd* result, char* buffer, size_t size,
                                            int* errnop) {
  // The 0 is a filler that findAccount ignores, since name is set.
  return findAccount(name, 0, result, buffer, size, errnop);
}

enum nss_status _nss_qvdirectory_getpwuid_r(uid_t uid, struct passwd* result, char* buffer, size_t size,
                                            int* errnop) {
  return findAccount(NULL, uid, result, buffer, size, errnop);
}

enum nss_status _nss_qvdirectory_getgrnam_r(const char* name, struct group* result, char* buffer, size_t size,
                                            int* errnop) {
  return findGroup(name, 0, result, buffer, size, errnop);
}

enum nss_status _nss_qvdirectory_getgrgid_r(gid_t gid, struct group* result, char* buffer, size_t size,
                                            int* errnop) {
  return findGroup(NULL, gid, result, buffer, size, errnop);
}
