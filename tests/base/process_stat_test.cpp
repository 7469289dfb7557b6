#include "native/base/process_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/processes.h"

extern char** environ;

namespace qv {
namespace {

// A name that reads as the fields themselves when a parse takes the first ')' for the end.
constexpr const char* kTrickyName = ") Z 1 1 1 (a b";

// This process, read while it runs: its relatives as the system gives them, and its ticks
// between those the system counts before and after, after it has run far more in user mode
// than in the kernel, so fields read from the wrong place fall outside.
TEST(ProcessStat, ReadsARunningProcessAsTheSystemCountsIt) {
  tms before{};
  const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  volatile unsigned long spin = 0;
  while (::times(&before), before.tms_utime < before.tms_stime + 20 && std::chrono::steady_clock::now() < spinUntil)
    for (int i = 0; i < 1000000; ++i) spin = spin + 1;
  ASSERT_GE(before.tms_utime, before.tms_stime + 20) << "this process ran too little in user mode";
  auto stat = readProcessStat(::getpid());
  tms after{};
  ::times(&after);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'R');
  EXPECT_EQ(stat->parent, ::getppid());
  EXPECT_EQ(stat->group, ::getpgrp());
  EXPECT_EQ(stat->session, ::getsid(0));
  EXPECT_GE(stat->userTicks, long(before.tms_utime));
  EXPECT_LE(stat->userTicks, long(after.tms_utime));
  EXPECT_GE(stat->systemTicks, long(before.tms_stime));
  EXPECT_LE(stat->systemTicks, long(after.tms_stime));
}

// A child that names itself with spaces and parentheses, in a group of its own, waiting; then
// ended but not reaped; then reaped, when there is nothing to read.
TEST(ProcessStat, ReadsPastANameWithParenthesesAndNothingOnceTheProcessIsGone) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Appended: GCC 12 at -O1 misreads a literal joined to a temporary string as an overflow.
  std::string script("printf '%s' '");
  script.append(kTrickyName).append("' >/proc/self/comm; echo >&4; read -r _ <&3");
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 3);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  ::close(ready[1]);
  ASSERT_EQ(spawned, 0);
  char line = 0;
  const bool named = ::read(ready[0], &line, 1) == 1;
  ::close(ready[0]);

  // It said it is named before it waits: read once it sleeps in its read.
  auto waiting = readProcessStat(child);
  for (int i = 0; i < 2000 && waiting && waiting->state == 'R'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    waiting = readProcessStat(child);
  }
  std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
  std::string name;
  std::getline(comm, name);
  ::close(ends[1]);  // the child reads the end and ends
  EXPECT_TRUE(named);
  EXPECT_EQ(name, kTrickyName);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, 'S');
  EXPECT_EQ(waiting->parent, ::getpid());
  EXPECT_EQ(waiting->group, child);
  EXPECT_EQ(waiting->session, ::getsid(0));

  EXPECT_TRUE(test::waitUntilGone(child, 10, true));
  auto ended = readProcessStat(child);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, 'Z');
  EXPECT_EQ(ended->parent, ::getpid());
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(readProcessStat(child));
  EXPECT_FALSE(readProcessStat(std::filesystem::path("/proc") / std::to_string(child)));
  EXPECT_FALSE(readProcessStat(0));
}

TEST(ProcessStat, RefusesALineCutShortOrMalformed) {
  const std::string whole = "7 (a) b) S 1 7 7 0 -1 4194560 10 0 0 0 12 34 0 0 20 0 1 0 99\n";
  auto stat = parseProcessStat(whole);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parent, 1);
  EXPECT_EQ(stat->userTicks, 12);
  EXPECT_EQ(stat->systemTicks, 34);
  for (std::string_view line : {
           "",
           "7 a S 1 7 7 0 -1 4194560 10 0 0 0 12 34",     // no name
           "7 (a) S 1 7 7 0 -1 4194560 10 0 0 0 12",      // cut before the ticks run in the kernel
           "7 (a) S 1 7 7 0 -1 4194560 10 0 0 0 12 3x4",  // not a number
           "7 (a) S x 7 7 0 -1 4194560 10 0 0 0 12 34",   // no parent
           "7 (a) S 1 7 7 0  -1 4194560 10 0 0 0 12 34",  // an empty field
           "7 (a) SS 1 7 7 0 -1 4194560 10 0 0 0 12 34",  // a state of two letters
       })
    EXPECT_FALSE(parseProcessStat(line)) << line;
}

}  // namespace
}  // namespace qv
