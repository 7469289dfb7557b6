/*
 * Replaces whole files atomically, reads them with a size limit and lists folders. A write goes
 * through a temporary file in the target's own folder: write, fsync, close, rename, then fsync of
 * the folder. Errors before the rename completes remove the temporary file and return the errno
 * value. Reading is left to readStoredFile.
 */
#include "native/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "native/base/stored_file.h"
#include "native/base/uuid.h"

namespace qv {

Result<void, std::error_code> atomicWrite(const std::filesystem::path& path, std::string_view data,
                                          std::optional<mode_t> mode) {
  auto failure = [](int err) { return Failure{std::error_code(err, std::generic_category())}; };
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Appended piece by piece: GCC 12 at -O3 misreports a chain of + here as overlapping copies.
  std::string name = ".";
  // For "a.txt" this gives ".a.txt.", a random token and ".tmp"; the token keeps concurrent
  // writers apart.
  name.append(path.filename().string()).append(".").append(Uuid::random().token()).append(".tmp");
  std::filesystem::path tmp = dir / name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return failure(errno);
  // The caller's errno arrives by value, because close and unlink may overwrite it.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(err);
  };
  // The mode given to open is reduced by the umask; fchmod sets the exact bits.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take only part of the data, so the loop continues from the first unwritten byte.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // This path must not use fail(), which would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure(err);
  }
  // Flushing the folder makes the rename itself durable; its outcome is ignored because the new
  // content is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::optional<std::string> readFile(const std::filesystem::path& path, size_t maxBytes) {
  auto text = readStoredFile(path, maxBytes);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

std::vector<std::filesystem::path> folderEntries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  // The error_code overloads keep iteration from throwing on filesystem errors; a failed increment
  // ends the loop with the entries gathered so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  return entries;
}

}  // namespace qv
