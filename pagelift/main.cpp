// pagelift FILE: prints the text of a PDF page by page, or the text recognised in an image.
// Exit statuses: 0 printed, 1 no path, 2 unreadable file, 3 recognition failed, 4 output
// not written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "pagelift/page_text.h"
#include "pagelift/roads.h"

namespace qv::pagelift {

bool writeOut(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qv::pagelift

namespace {

// The tool reports only through its exit status, but the PDF, image and recognition
// libraries print their own warnings; they all go to /dev/null.
void silenceStandardError() {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return;
  if (devNull != STDERR_FILENO) {
    ::dup2(devNull, STDERR_FILENO);
    ::close(devNull);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::pagelift;
  silenceStandardError();
  // A reader that went away turns into a failed write and status 4, instead of a signal
  // that ends the process without a status of its own.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return kNoPath;
  std::string path = argv[1];
  // A FIFO would block the open and a device would be read without end: only regular
  // files (after symbolic links) are read.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return kUnreadable;
  return isPdfPath(path) ? printPdfText(path) : printImageText(path);
}
