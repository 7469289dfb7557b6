/*
 * Answers questions about the running process from facts gathered once by currentProcessFacts,
 * which calls programFolder for the executable's folder and processEnvironment for the variables.
 * The process id and host name are the exception, being asked of the system at each call. A folder
 * that cannot be found is no failure here: both paths stay empty and the reason travels in the
 * facts.
 */
#include "native/platform/headless/headless_application.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv {

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // An entry without "=" is skipped. The split is at the first "=", so "A=b=c" gives "A" and
    // "b=c", and emplace keeps the first of two entries with the same name.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Result<std::filesystem::path, std::string> HeadlessApplication::programFolder(const std::filesystem::path& selfLink,
                                                                              const char* startedBy) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(selfLink, ec);
  if (!ec) return exe.parent_path();
  // Without /proc (a chroot, a sandbox that mounts none) the kernel's own record of the start
  // path is the next best witness; a relative one is read against the working folder.
  const std::string unread = selfLink.string() + " cannot be read (" + ec.message() + ")";
  if (!startedBy || !*startedBy) return Failure{unread + ", and the system did not give the path it was started by"};
  char resolved[PATH_MAX];
  if (!::realpath(startedBy, resolved))
    return Failure{unread + ", and the path it was started by, " + startedBy + ", cannot be followed (" +
                   std::strerror(errno) + ")"};
  return std::filesystem::path(resolved).parent_path();
}

HeadlessApplication::Facts HeadlessApplication::currentProcessFacts() {
  Facts f;
  // getauxval gives 0 when the kernel passed no such entry, which arrives as the null startedBy
  // that programFolder checks for.
  auto folder = programFolder("/proc/self/exe", reinterpret_cast<const char*>(::getauxval(AT_EXECFN)));
  if (folder) {
    f.bundlePath = *folder;
    f.resourceFolder = f.bundlePath / "resources";
  } else {
    f.unfound = folder.error();
  }
  f.environment = processEnvironment();
  return f;
}

std::optional<std::string> HeadlessApplication::infoValue(std::string_view key) const {
  auto it = facts_.info.find(key);
  if (it == facts_.info.end()) return std::nullopt;
  return it->second;
}

int HeadlessApplication::processId() const { return static_cast<int>(::getpid()); }

std::string HeadlessApplication::hostName() const {
  // One byte is held back from gethostname, so the zeroed last byte ends the string even if the
  // name was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

void HeadlessApplication::terminate() {
  if (terminateHook_) terminateHook_();
}

}  // namespace qv
