#include "tests/support/processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "native/base/file.h"

extern char** environ;

namespace qv::test {

namespace {

// The fields of /proc/<pid>/stat after the command name, which may hold spaces.
std::string statFields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 > line.size() ? std::string() : line.substr(close + 2);
}

// Every process, keyed by its parent's id.
std::multimap<int, int> processesByParent() {
  std::multimap<int, int> byParent;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(statFields(std::stoi(name)));
    char state = 0;
    int parent = 0;
    if (fields >> state >> parent) byParent.emplace(parent, std::stoi(name));
  }
  return byParent;
}

}  // namespace

char processState(int pid) {
  std::string fields = statFields(pid);
  return fields.empty() ? 0 : fields[0];
}

bool waitUntilGone(int pid, double seconds, bool orDefunct) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    char state = processState(pid);
    if (state == 0 || (orDefunct && state == 'Z')) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<int> childrenOf(int pid) {
  const auto byParent = processesByParent();
  auto [first, last] = byParent.equal_range(pid);
  std::vector<int> out;
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::vector<int> descendantsOf(int pid) {
  const auto byParent = processesByParent();
  std::vector<int> out;
  std::vector<int> parents{pid};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    for (auto [it, end] = byParent.equal_range(parent); it != end; ++it) {
      out.push_back(it->second);
      parents.push_back(it->second);
    }
  }
  return out;
}

std::vector<int> killTree(int root) {
  if (root <= 1) return {};
  std::vector<int> stopped{root};
  std::set<int> seen{root};
  ::kill(root, SIGSTOP);
  // A process may start another between a look and its stop: look again until a look finds
  // nothing new.
  for (bool found = true; found;) {
    found = false;
    for (int pid : descendantsOf(root))
      if (seen.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        stopped.push_back(pid);
        found = true;
      }
  }
  for (int pid : stopped) ::kill(pid, SIGKILL);
  return stopped;
}

std::vector<int> browserProcesses(const std::filesystem::path& profile, std::string_view type) {
  const std::string wanted = type.empty() ? std::string() : "--type=" + std::string(type);
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Read without a stream iterator: a process that ends while it is read fails the read
    // with ESRCH, which a stream iterator throws.
    auto cmdline = readFile(entry.path() / "cmdline", 1u << 20);
    if (!cmdline || cmdline->find(profile.string()) == std::string::npos) continue;
    if (!wanted.empty() && cmdline->find(wanted) == std::string::npos) continue;
    pids.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return pids;
}

int endedProcessId() {
  pid_t ended = 0;
  char* noArguments[] = {const_cast<char*>("true"), nullptr};
  if (::posix_spawn(&ended, "/usr/bin/true", nullptr, nullptr, noArguments, environ) != 0) return 0;
  return ::waitpid(ended, nullptr, 0) == ended ? ended : 0;
}

}  // namespace qv::test
