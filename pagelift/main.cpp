// pagelift FILE: prints the text of a PDF page by page, or the text recognised in an image.
// Exit statuses: 0 printed, 1 no path, 2 unreadable file, 3 recognition failed.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pagelift/page_text.h"
#include "pagelift/roads.h"

namespace qv::pagelift {

void writeOut(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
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
  if (argc < 2) return kNoPath;
  std::string path = argv[1];
  return isPdfPath(path) ? printPdfText(path) : printImageText(path);
}
