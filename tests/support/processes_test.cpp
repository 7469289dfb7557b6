#include "tests/support/processes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/base/file.h"
#include "native/base/process_stat.h"

extern char** environ;

namespace qv::test {
namespace {

using ::testing::IsEmpty;

// The live processes of process group `group` (zombies have ended), with their states.
std::map<int, char> liveMembers(int group) {
  std::map<int, char> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readProcessStat(entry.path());
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X')
      members.emplace(std::stoi(name), stat->state);
  }
  return members;
}

// The live processes of `group` that `killed` does not name.
std::vector<int> survivorsOf(int group, const std::vector<int>& killed) {
  std::vector<int> survivors;
  for (const auto& [pid, state] : liveMembers(group))
    if (std::find(killed.begin(), killed.end(), pid) == killed.end()) survivors.push_back(pid);
  return survivors;
}

// Does `act`, then waits in real time until the live processes of `group` have either all
// stopped or gained one that was not there before: what a kill made next takes along.
bool settleAfter(int group, const std::function<bool()>& act) {
  const auto found = liveMembers(group);
  if (!act()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto now = liveMembers(group);
    if (std::ranges::all_of(now, [](const auto& member) { return member.second == 'T'; }) ||
        std::ranges::any_of(now, [&](const auto& member) { return !found.contains(member.first); }))
      return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A process group the test starts: `program` with `descriptors` (the child's number, the
// test's descriptor) and nothing else open. Every process of it waits on a pipe the test holds
// (descriptor 3) and ends when the test closes it; the end kills the group whole whatever the
// code under test left.
class TestGroup {
 public:
  TestGroup(const char* program, const std::vector<std::string>& arguments,
            std::vector<std::pair<int, int>> descriptors) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    hold_ = ends[1];
    descriptors.emplace_back(3, ends[0]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int highest = 2;
    for (auto [number, fd] : descriptors) {
      posix_spawn_file_actions_adddup2(&actions, fd, number);
      highest = std::max(highest, number);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawn(&root_, program, &actions, &attributes, argv.data(), environ) != 0) root_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
  }
  ~TestGroup() {
    if (hold_ >= 0) ::close(hold_);
    if (root_ <= 0) return;
    // Unreaped, the root keeps the group's id from being reused until the group is gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(-root_, SIGKILL) == 0 && !liveMembers(root_).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::waitpid(root_, nullptr, 0);
  }
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;

  int root() const { return root_; }

 private:
  pid_t root_ = -1;
  int hold_ = -1;
};

// A tree that keeps starting processes: `lanes` chains below the root, each process of one
// starting the next a moment after it began, until `generations` are there, so it stays
// bounded; and, started first, a sprout, which starts one more process the instant it is told
// to on descriptor 4. The moment is slept in a subshell, which runs sleep in its own place: for
// a command it goes on after, the shell vforks, and a vfork parent whose child was stopped
// before its exec never stops, so the kill would wait for it until its deadline and the tree
// would never be seen stopped whole.
class GrowingTree {
 public:
  GrowingTree(int lanes, int generations)
      : told_(pipeEnds()), group_("/bin/sh", {"sh", "-c", script(lanes, generations)}, {{4, told_.first}}) {
    if (told_.first >= 0) ::close(told_.first);
  }
  ~GrowingTree() {
    if (told_.second >= 0) ::close(told_.second);
  }
  GrowingTree(const GrowingTree&) = delete;
  GrowingTree& operator=(const GrowingTree&) = delete;

  int root() const { return group_.root(); }
  // Tells the sprout to start its process.
  bool sprout() const { return ::write(told_.second, "\n", 1) == 1; }

 private:
  static std::string script(int lanes, int generations) {
    std::string text =
        "sprout() { if read -r _ <&4; then read -r _ <&3 & fi; read -r _ <&3; }\n"
        "sprout &\n"
        "lane() { if [ \"$1\" -gt 0 ]; then (sleep 0.01); lane $(($1 - 1)) & fi; read -r _ <&3; }\n"
        "i=0; while [ $i -lt ";
    text += std::to_string(lanes);
    text += " ]; do lane ";
    text += std::to_string(generations - 1);
    text += " & i=$((i + 1)); done\nread -r _ <&3\n";
    return text;
  }
  static std::pair<int, int> pipeEnds() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, -1};
    return {ends[0], ends[1]};
  }

  std::pair<int, int> told_;
  TestGroup group_;
};

// The program held_fork.c, whose one fork the test holds inside the kernel, unstoppable, until
// it lets the fork finish: the program hands over a userfaultfd that reports forks, and the
// fork waits until the report is read. The fork held is that of the root or, with `below`, of
// the process that many levels below it.
class HeldFork {
 public:
  explicit HeldFork(int below)
      : sockets_(socketEnds()), group_(QV_HELD_FORK, {"held_fork", std::to_string(below)}, {{4, sockets_.second}}) {
    if (sockets_.second >= 0) ::close(sockets_.second);
    if (sockets_.first < 0 || root() <= 0) return;
    char text[256] = {};
    iovec data{text, sizeof text - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sockets_.first, &message, MSG_CMSG_CLOEXEC);
    const cmsghdr* rights = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (rights && rights->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&faults_, CMSG_DATA(rights), sizeof faults_);
      // A blocking userfaultfd reads as ready to poll whether or not a report waits, and its
      // read waits for one: the fork may not have begun yet.
      ::fcntl(faults_, F_SETFL, O_NONBLOCK);
      // The levels above forked before the process below could hand anything over.
      forking_ = root();
      for (int level = 0; level < below; ++level) {
        const auto children = childrenOf(forking_);
        forking_ = children.size() == 1 ? children.front() : -1;
      }
    } else if (n > 1)
      refusal_ = std::string(text, size_t(n));
  }
  ~HeldFork() {
    // Closed first: the fork no longer waits.
    if (faults_ >= 0) ::close(faults_);
    if (sockets_.first >= 0) ::close(sockets_.first);
  }
  HeldFork(const HeldFork&) = delete;
  HeldFork& operator=(const HeldFork&) = delete;

  int root() const { return group_.root(); }
  // The process whose fork is held.
  int forking() const { return forking_; }
  // Why the program could not hold its fork; empty when it does or ended without a word.
  const std::string& refusal() const { return refusal_; }
  // Waits until the fork is held: its report waits to be read.
  bool forkHeld() const {
    pollfd ready{faults_, POLLIN, 0};
    return faults_ >= 0 && ::poll(&ready, 1, 10000) == 1 && (ready.revents & POLLIN);
  }
  // Reads the report, which lets the fork finish; its child's userfaultfd comes along, unused.
  // False, at once, when no report waits.
  bool letForkFinish() {
    if (finished_) return true;
    uffd_msg report{};
    if (::read(faults_, &report, sizeof report) != sizeof report || report.event != UFFD_EVENT_FORK) return false;
    ::close(int(report.arg.fork.ufd));
    return finished_ = true;
  }

 private:
  static std::pair<int, int> socketEnds() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return {-1, -1};
    return {ends[0], ends[1]};
  }

  std::pair<int, int> sockets_;
  TestGroup group_;
  int faults_ = -1;
  int forking_ = -1;
  std::string refusal_;
  bool finished_ = false;
};

// Whether `pid` was sent SIGSTOP and has yet to take it.
bool toldToStop(int pid) {
  auto status = readFile("/proc/" + std::to_string(pid) + "/status", 1u << 16);
  const auto at = status ? status->find("\nShdPnd:") : std::string::npos;
  if (at == std::string::npos) return false;
  const unsigned long long pending = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (pending >> (SIGSTOP - 1)) & 1;
}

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
// made once misses some, which then run on outside the tree. And a process that runs on after
// it was found starts another between the last look and the kill: the sprout is told to then,
// and the kill waits until its tree has either stopped whole or started a process.
TEST(KillTreeTest, TakesAlongWhatATreeStartsWhileItIsStopped) {
  constexpr int kLanes = 8, kGenerations = 20;
  GrowingTree tree(kLanes, kGenerations);
  ASSERT_GT(tree.root(), 0);
  // The root starts the sprout before anything else.
  ASSERT_TRUE(waitForDescendants(tree.root(), kLanes));
  bool settled = false;
  KillTreeMoments moments;
  moments.beforeKill = [&] { settled = settleAfter(tree.root(), [&] { return tree.sprout(); }); };
  const std::vector<int> killed = killTree(tree.root(), moments);
  EXPECT_TRUE(settled) << "the tree neither stopped nor started a process once the sprout was told";
  ASSERT_FALSE(killed.empty());
  EXPECT_EQ(killed.front(), tree.root());
  EXPECT_THAT(survivorsOf(tree.root(), killed), IsEmpty()) << killed.size() << " killed";
  for (int pid : killed) EXPECT_TRUE(waitUntilGone(pid, 10, true)) << "process " << pid << " outlived its kill";
}

// A process told to stop while it forks still finishes the fork, and its child is taken along,
// whether it is the root or a process below that a later look finds. Its fork is held inside
// the kernel until it was told to stop and the kill waits for it to stop or, a kill that does
// not wait, until just before the kill.
class KillTreeHeldForkTest : public ::testing::TestWithParam<int> {};

TEST_P(KillTreeHeldForkTest, TakesAlongTheChildOfAForkThatFinishesAfterTheStop) {
  const int below = GetParam();
  HeldFork tree(below);
  ASSERT_GT(tree.root(), 0);
  if (!tree.refusal().empty()) GTEST_SKIP() << "a fork cannot be held here: " << tree.refusal();
  ASSERT_TRUE(tree.forkHeld());
  const int forking = tree.forking();
  ASSERT_GT(forking, 0);
  ASSERT_EQ(descendantsOf(tree.root()).size(), size_t(below));
  bool settled = false;
  KillTreeMoments moments;
  moments.whileStopping = [&] {
    // Before, the kill waits only for the processes above it.
    if (toldToStop(forking)) tree.letForkFinish();
  };
  moments.beforeKill = [&] { settled = settleAfter(tree.root(), [&] { return tree.letForkFinish(); }); };
  const std::vector<int> killed = killTree(tree.root(), moments);
  EXPECT_TRUE(settled) << "the fork did not finish";
  EXPECT_EQ(killed.size(), size_t(below + 2));
  EXPECT_THAT(survivorsOf(tree.root(), killed), IsEmpty()) << killed.size() << " killed";
  for (int pid : killed) EXPECT_TRUE(waitUntilGone(pid, 10, true)) << "process " << pid << " outlived its kill";
}

INSTANTIATE_TEST_SUITE_P(Forking, KillTreeHeldForkTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Root" : "Child"; });

}  // namespace
}  // namespace qv::test
