#include "tests/support/processes.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "native/base/file.h"
#include "native/base/process_stat.h"

namespace qv::test {

namespace {

// Every process, keyed by its parent's id.
std::multimap<int, int> processesByParent() {
  std::multimap<int, int> byParent;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = readProcessStat(entry.path())) byParent.emplace(stat->parent, std::stoi(name));
  }
  return byParent;
}

// Waits, until `deadline`, until each of `pids` is seen stopped (by a signal or, traced, for its
// tracer) or has ended; takes those off.
void waitUntilStopped(std::vector<int>& pids, std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& whileStopping) {
  for (bool first = true;; first = false) {
    std::erase_if(pids, [](int pid) {
      auto stat = readProcessStat(pid);
      return !stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' || stat->state == 'X';
    });
    if (pids.empty() || std::chrono::steady_clock::now() > deadline) return;
    if (first && whileStopping) whileStopping();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

char processState(int pid) {
  auto stat = readProcessStat(pid);
  return stat ? stat->state : 0;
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

std::vector<int> killTree(int root) { return killTree(root, {}); }

std::vector<int> killTree(int root, const KillTreeMoments& moments) {
  if (root <= 1) return {};
  std::vector<int> stopped{root};
  std::set<int> seen{root};
  ::kill(root, SIGSTOP);
  // A process may start another between a look and its stop: look again until a look finds
  // nothing new. One told to stop while it forks still finishes the fork, so each look waits
  // until what was stopped is seen stopped: a process stops on its way out of the kernel,
  // when its child is already where the look finds it. A parent waiting for the child it
  // vforked stops only once that child goes, so the waiting is bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<int> stopping{root};
  for (bool found = true; found;) {
    waitUntilStopped(stopping, deadline, moments.whileStopping);
    found = false;
    for (int pid : descendantsOf(root))
      if (seen.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        stopped.push_back(pid);
        stopping.push_back(pid);
        found = true;
      }
  }
  if (moments.beforeKill) moments.beforeKill();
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

}  // namespace qv::test
