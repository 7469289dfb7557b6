// Launches of the program for one user, run as processes: which one is the instance when two
// start at the same instant, a lock that cannot be taken, and a door that answers otherwise than
// that it took the addresses.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/door_peer.h"
#include "tests/shell/program_run.h"
#include "tests/support/full_folder.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using test::countLines;
using test::exitedWith;
using test::kHanded;
using test::kReady;
using test::ProgramRun;
using test::settingsOf;

constexpr const char* kOpened = "Quorvel: link opened: ";

// Two launches with addresses at the same instant: one is the instance and the other hands
// its address to it, so both are opened once, whichever wins.
TEST(LaunchDoor, LaunchesAtTheSameInstantOpenEveryAddressOnce) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  for (int pair = 0; pair < 10; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    test::ShortTempDir dir;
    std::filesystem::create_directories(dir / "data");
    const uint16_t port = test::freeLoopbackPort();
    auto first = std::make_unique<ProgramRun>(dir, (dir / "data").string(), port, Environment{},
                                              std::vector<std::string>{"quorvel://open/invite"}, "first.txt");
    auto second = std::make_unique<ProgramRun>(dir, (dir / "data").string(), port, Environment{},
                                               std::vector<std::string>{"quorvel://open/integrations"}, "second.txt");
    ASSERT_GT(first->pid(), 0);
    ASSERT_GT(second->pid(), 0);
    // The one that hands over ends; the other runs on as the instance.
    std::unique_ptr<ProgramRun> handing, instance;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!handing && std::chrono::steady_clock::now() < deadline) {
      if (first->waitForExit(0.05))
        handing = std::move(first), instance = std::move(second);
      else if (second->waitForExit(0.05))
        handing = std::move(second), instance = std::move(first);
    }
    ASSERT_TRUE(handing) << "neither launch ended\n" << first->errors() << second->errors();
    EXPECT_TRUE(exitedWith(handing->waitForExit(0), 0)) << handing->errors();
    EXPECT_NE(handing->errors().find(kHanded), std::string::npos) << handing->errors();
    ASSERT_TRUE(instance->waitForErrors(kReady, 60)) << instance->errors();
    auto opened = [&] { return countLines(instance->errors(), kOpened); };
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (opened() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(opened(), 2u) << instance->errors();
    instance->expectCleanQuitOn(SIGTERM);
    EXPECT_EQ(countLines(instance->errors(), kOpened), 2u) << instance->errors();
  }
}

// An instance of another build, or another program, holding the lock and the door: what it
// answers reaches the terminal without control characters, and no answer is no hand-off.
TEST(LaunchDoor, AnAnswerOtherThanTakenIsShownWithoutControls) {
  struct Case {
    std::string answer;  // empty: read the addresses and close
    std::string line;
  } cases[] = {
      {"",
       "Quorvel is already running, but it did not answer whether it took the addresses; this address was "
       "not delivered: quorvel://open/integrations.\n"},
      {"\x1b]0;owned\x07\x1b[31mno room\r\n",
       "Quorvel is already running, but it did not take the addresses: ]0;owned[31mno room; this address was not "
       "delivered: quorvel://open/integrations.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::ShortTempDir dir;
    const auto settings = settingsOf(dir);
    std::filesystem::create_directories(settings);
    int lock = test::holdInstanceLock(settings);
    int listener = test::listenAt(settings / "open.sock", 1);
    std::string received;
    std::thread door([&] {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 30'000) != 1) return;
      int visitor = ::accept(listener, nullptr, nullptr);
      char chunk[256];
      for (ssize_t n; (n = ::read(visitor, chunk, sizeof chunk)) > 0;) received.append(chunk, size_t(n));
      if (!c.answer.empty()) {
        EXPECT_GT(::send(visitor, c.answer.data(), c.answer.size(), MSG_NOSIGNAL), 0);
      }
      ::close(visitor);
    });
    ProgramRun later(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {"quorvel://open/integrations"});
    EXPECT_TRUE(exitedWith(later.waitForExit(30), 1)) << later.errors();
    EXPECT_NE(later.errors().find(c.line), std::string::npos) << later.errors();
    door.join();
    ::close(listener);
    ::close(lock);
    EXPECT_EQ(received, "quorvel://open/integrations\n");
  }
}

// A lock that cannot be taken is no sign of an instance. A later launch with an address ends
// at once naming it, unless a door answers; a plain launch runs without a door where the
// folder takes writes and is refused where it does not.
TEST(LaunchDoor, ALockThatCannotBeTakenNeitherRunsACopyNorLosesTheAddress) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  struct Case {
    std::string name;
    bool readOnly;  // the settings folder on a read-only mount; else a folder in the lock's place
    std::string why;
  } cases[] = {
      {"a folder in the lock's place", false, "Is a directory"},
      {"a read-only settings folder", true, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ShortTempDir dir;
    std::filesystem::create_directories(dir / "data");
    const auto settings = settingsOf(dir);
    std::filesystem::create_directories(settings / "secrets");
    ::chmod(settings.parent_path().c_str(), 0700);
    ::chmod(settings.c_str(), 0700);
    ::chmod((settings / "secrets").c_str(), 0700);
    std::optional<test::MountedOver> readOnly;
    if (c.readOnly) {
      readOnly.emplace(settings, settings, true);
      if (!readOnly->unavailable().empty()) {
        std::cout << "skipped: " << readOnly->unavailable() << "\n";
        continue;
      }
    } else {
      std::filesystem::create_directories(settings / "open.lock");
    }
    const std::string lock = "its instance lock (" + (settings / "open.lock").string() + ") cannot be taken: " + c.why;
    ProgramRun later(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {"quorvel://open/invite"},
                     "later.txt");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(exitedWith(later.waitForExit(30), 1)) << later.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(later.errors(), "Quorvel cannot tell whether it is already running: " + lock +
                                  "; this address was not delivered: quorvel://open/invite.\n");

    ProgramRun plain(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {}, "plain.txt");
    if (c.readOnly) {
      EXPECT_TRUE(exitedWith(plain.waitForExit(30), 1)) << plain.errors();
      EXPECT_EQ(plain.errors(), "Quorvel cannot keep its settings in " + settings.string() + ": " + settings.string() +
                                    " cannot be written: Read-only file system.\n");
    } else {
      ASSERT_TRUE(plain.waitForErrors(kReady, 60)) << plain.errors();
      // That one line alone: it does not wait to take an instance's place either.
      const std::string door =
          "Quorvel cannot take addresses from later launches (" + (settings / "open.sock").string() + "): ";
      EXPECT_EQ(countLines(plain.errors(), door), 1u) << plain.errors();
      EXPECT_NE(plain.errors().find(door + lock + "\n"), std::string::npos) << plain.errors();
      plain.expectCleanQuitOn(SIGTERM);
    }
  }
}

// An instance that started before its settings folder became read-only still takes a later
// launch's address through its door, which answers though no lock can be opened there.
TEST(LaunchDoor, ADoorThatAnswersTakesTheAddressWhenTheLockCannotBeOpened) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  std::filesystem::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  // The mount namespace is made before the instance starts, so that it sees the mount too.
  test::MountedOver probe(dir / "data", dir / "data", false);
  if (!probe.unavailable().empty()) GTEST_SKIP() << probe.unavailable();
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  {
    test::MountedOver readOnly(settingsOf(dir), settingsOf(dir), true);
    ASSERT_EQ(readOnly.unavailable(), "");
    ProgramRun later(dir, (dir / "data").string(), port, {}, {"quorvel://open/invite"}, "later.txt");
    EXPECT_TRUE(exitedWith(later.waitForExit(30), 0)) << later.errors();
    EXPECT_EQ(later.errors(), kHanded);
    EXPECT_TRUE(instance.waitForErrors(kOpened, 10)) << instance.errors();
  }
  instance.expectCleanQuitOn(SIGTERM);
}

}  // namespace
}  // namespace qv
