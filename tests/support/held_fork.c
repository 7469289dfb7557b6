// A process whose one fork is held inside the kernel until its test lets it finish: it
// registers memory with a userfaultfd that reports forks, hands that descriptor to the test
// over the socket on descriptor 4 and forks. The fork waits, unstoppable, until the test reads
// its report; then parent and child wait for the end of descriptor 3. With a number N as its
// argument the fork held is that of a process N levels below it, each level above only waiting
// for the end of descriptor 3. Without a userfaultfd it sends the reason as text instead and
// ends with status 2.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static int refuse(const char* what) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s", what, strerror(errno));
  send(4, text, strlen(text), 0);
  return 2;
}

int main(int argc, char** argv) {
  char byte = 0;
  // Forked before the userfaultfd is made, so that only the lowest process's fork is held.
  for (int levels = argc > 1 ? atoi(argv[1]) : 0; levels > 0; --levels) {
    const pid_t child = fork();
    if (child < 0) {
      perror("fork");
      return 1;
    }
    if (child > 0) {
      close(4);
      while (read(3, &byte, 1) > 0) {
      }
      return 0;
    }
  }

  int uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
#ifdef UFFD_USER_MODE_ONLY
  // Without privilege, a userfaultfd may still handle faults of user code, which is all this needs.
  if (uffd < 0) uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY);
#endif
  if (uffd < 0) return refuse("no userfaultfd");
  struct uffdio_api api = {.api = UFFD_API, .features = UFFD_FEATURE_EVENT_FORK};
  if (ioctl(uffd, UFFDIO_API, &api) != 0) return refuse("a userfaultfd that reports forks, which takes CAP_SYS_PTRACE");
  const long page = sysconf(_SC_PAGESIZE);
  void* memory = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return refuse("memory to register");
  struct uffdio_register range = {.range = {.start = (unsigned long)memory, .len = (unsigned long)page},
                                  .mode = UFFDIO_REGISTER_MODE_MISSING};
  if (ioctl(uffd, UFFDIO_REGISTER, &range) != 0) return refuse("registering memory with a userfaultfd");

  struct iovec data = {.iov_base = &byte, .iov_len = 1};
  union {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message = {
      .msg_iov = &data, .msg_iovlen = 1, .msg_control = control.space, .msg_controllen = sizeof control.space};
  struct cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(rights), &uffd, sizeof(int));
  if (sendmsg(4, &message, 0) != 1) return refuse("handing the userfaultfd over");
  close(uffd);
  close(4);

  if (fork() < 0) perror("fork");
  while (read(3, &byte, 1) > 0) {
  }
  return 0;
}
