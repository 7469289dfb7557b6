#pragma once
// Reading other processes' state from /proc, for tests that check what became of a child.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace qv::test {

// The state letter of a process ('R', 'S', 'Z' for one that ended but was not reaped …),
// or 0 when there is no such process.
char processState(int pid);

// Waits in real time until the process is gone or, when `orDefunct`, has at least ended.
bool waitUntilGone(int pid, double seconds, bool orDefunct = false);

// The processes whose parent is `pid`.
std::vector<int> childrenOf(int pid);

// The processes below `pid`: its children, theirs and so on.
std::vector<int> descendantsOf(int pid);

// Kills `root` and every process below it, each stopped first as it is found so that none
// starts another unseen or leaves the tree by its parent's death; returns them, `root` first.
// What a wrapper runs is ended with it (a tracer killed alone lets its tracees run on).
std::vector<int> killTree(int root);

// The moments inside killTree a test may act in.
struct KillTreeMoments {
  std::function<void()> whileStopping;  // a look waits for a process told to stop to stop
  std::function<void()> beforeKill;     // after the last look, just before the kill
};
std::vector<int> killTree(int root, const KillTreeMoments& moments);

// The processes with `profile` on their command line: a browser and its helpers (zombies
// have no command line). With a `type`, only the helpers started with `--type=<type>`.
std::vector<int> browserProcesses(const std::filesystem::path& profile, std::string_view type = {});

}  // namespace qv::test
