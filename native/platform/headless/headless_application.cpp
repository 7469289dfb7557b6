#include "native/platform/headless/headless_application.h"

#include <limits.h>
#include <unistd.h>

extern char** environ;

namespace qv {

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

HeadlessApplication::Facts HeadlessApplication::currentProcessFacts() {
  Facts f;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  f.bundlePath = ec ? std::filesystem::current_path() : exe.parent_path();
  f.resourceFolder = f.bundlePath / "resources";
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
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

void HeadlessApplication::terminate() {
  if (terminateHook_) terminateHook_();
}

}  // namespace qv
