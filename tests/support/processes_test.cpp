#include "tests/support/processes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {
namespace {

using ::testing::IsEmpty;

// The live processes of process group `group` (zombies have ended).
std::vector<int> liveMembers(int group) {
  std::vector<int> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    int parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X')
      members.push_back(std::stoi(name));
  }
  return members;
}

// A tree that keeps starting processes: `lanes` chains below the root, each process of one
// starting the next a moment after it began, until `generations` are there, so it stays
// bounded. Every process waits on a pipe the test holds and ends when the test closes it; the
// tree is a process group of its own, which the end kills whole whatever the code under test
// left.
class GrowingTree {
 public:
  GrowingTree(int lanes, int generations) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    hold_ = ends[1];
    const std::string script =
        "lane() { if [ \"$1\" -gt 0 ]; then sleep 0.01; lane $(($1 - 1)) & fi; read -r _ <&3; }\n"
        "i=0; while [ $i -lt " +
        std::to_string(lanes) + " ]; do lane " + std::to_string(generations - 1) +
        " & i=$((i + 1)); done\n"
        "read -r _ <&3\n";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawn(&root_, "/bin/sh", &actions, &attributes, argv, environ) != 0) root_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
  }
  ~GrowingTree() {
    if (hold_ >= 0) ::close(hold_);
    if (root_ <= 0) return;
    // Unreaped, the root keeps the group's id from being reused until the group is gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(-root_, SIGKILL) == 0 && !liveMembers(root_).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::waitpid(root_, nullptr, 0);
  }
  GrowingTree(const GrowingTree&) = delete;
  GrowingTree& operator=(const GrowingTree&) = delete;

  int root() const { return root_; }

 private:
  pid_t root_ = -1;
  int hold_ = -1;
};

// Waits in real time until `root` has at least `count` processes below it.
bool waitForDescendants(int root, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (descendantsOf(root).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Processes started while the tree is being stopped are stopped and killed too. The lanes
// go on starting one each a hundredth of a second apart while a look reads /proc, so a look
// made once misses some, which then run on outside the tree.
TEST(KillTreeTest, TakesAlongWhatATreeStartsWhileItIsStopped) {
  constexpr int kLanes = 8, kGenerations = 20;
  GrowingTree tree(kLanes, kGenerations);
  ASSERT_GT(tree.root(), 0);
  ASSERT_TRUE(waitForDescendants(tree.root(), kLanes));
  const std::vector<int> killed = killTree(tree.root());
  ASSERT_FALSE(killed.empty());
  EXPECT_EQ(killed.front(), tree.root());
  std::vector<int> survivors;
  for (int pid : liveMembers(tree.root()))
    if (std::find(killed.begin(), killed.end(), pid) == killed.end()) survivors.push_back(pid);
  EXPECT_THAT(survivors, IsEmpty()) << killed.size() << " killed";
  for (int pid : killed) EXPECT_TRUE(waitUntilGone(pid, 10, true)) << "process " << pid << " outlived its kill";
}

}  // namespace
}  // namespace qv::test
