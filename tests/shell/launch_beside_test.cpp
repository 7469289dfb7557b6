// A launch beside the instance, run as processes: it takes the instance's place once it opens
// addresses itself and the instance ended, or let go because its backend gave up; a copy whose
// own backend can never answer never does. Each address is opened by an instance that runs, or
// the launch ends with status 1 naming it; never "handed" for nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/shell/launch_runs.h"
#include "tests/shell/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::countLines;
using test::doorOf;
using test::exitedWith;
using test::kGaveUp;
using test::kInPlace;
using test::kIntegrations;
using test::kNotDelivered;
using test::kOpened;
using test::kReady;
using test::PortTaken;
using test::ProgramRun;
using test::waitFor;

// A plain launch beside the instance runs on its own, without the lock; once the instance ended
// it takes the lock and the door, so a later launch hands it the address instead of running as
// a second instance beside it.
TEST(LaunchBeside, APlainLaunchBesideTheInstanceTakesItsPlaceWhenItEnds) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  for (const char* data : {"data", "beside-data"}) std::filesystem::create_directories(dir / data);
  ProgramRun instance(dir, (dir / "data").string(), test::freeLoopbackPort());
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  ProgramRun beside(dir, (dir / "beside-data").string(), test::freeLoopbackPort(), {}, {}, "beside.txt");
  ASSERT_TRUE(beside.waitForErrors(kReady, 60)) << beside.errors();
  EXPECT_NE(beside.errors().find("open.sock): another instance takes them\n"), std::string::npos) << beside.errors();

  instance.expectCleanQuitOn(SIGTERM);
  ASSERT_TRUE(beside.waitForErrors(kInPlace, 30)) << beside.errors();
  ProgramRun later(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, {"quorvel://open/integrations"},
                   "later.txt");
  EXPECT_TRUE(exitedWith(later.waitForExit(40), 0)) << later.errors();
  EXPECT_TRUE(beside.waitForErrors(kOpened, 10)) << beside.errors();
  beside.expectCleanQuitOn(SIGTERM);
}

// A user's second launch shares the instance's backend port, so its own backend never answers
// and it shows the alert. Once the instance quits, it does not take its place: it could open no
// address. A later launch finds the lock free and runs as the next instance with the address.
TEST(LaunchBeside, ALaunchBesideWhoseBackendGaveUpNeverTakesTheDoor) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  ProgramRun beside(dir, (dir / "data").string(), port, {}, {}, "beside.txt");
  ASSERT_TRUE(beside.waitForErrors(kGaveUp, 90)) << beside.errors();

  instance.expectCleanQuitOn(SIGTERM);
  // A launch beside that took the door would have it within a tenth of a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProgramRun later(dir, (dir / "data").string(), test::freeLoopbackPort(), {}, kIntegrations, "later.txt");
  ASSERT_TRUE(later.waitForErrors(kReady, 60)) << later.errors();
  EXPECT_TRUE(later.waitForErrors(kOpened, 10)) << later.errors();
  EXPECT_EQ(beside.errors().find(kInPlace), std::string::npos) << beside.errors();
  later.expectCleanQuitOn(SIGTERM);
  beside.expectCleanQuitOn(SIGTERM);
}

// An instance whose backend never answers, because another program holds its port, hands
// nothing over and shows its alert once: a launch while it starts waits and is then told why,
// and so is one after it gave up. Once the port is free and a new start runs ready beside it,
// that start takes its place, and a later launch's address is opened.
TEST(LaunchBeside, AnInstanceWhoseBackendGaveUpTellsLaterLaunchesWhyUntilAStartBesideCanOpenThem) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  std::optional<PortTaken> taken(std::in_place, port, true);
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(waitFor([&] { return fs::exists(doorOf(dir)); }, 30)) << instance.errors();
  ProgramRun starting(dir, (dir / "data").string(), port, {}, kIntegrations, "starting.txt");
  ASSERT_TRUE(instance.waitForErrors(kGaveUp, 90)) << instance.errors();
  ProgramRun after(dir, (dir / "data").string(), port, {}, kIntegrations, "after.txt");
  const std::string refused = "Quorvel is already running, but it did not take the addresses: ";
  EXPECT_TRUE(exitedWith(after.waitForExit(30), 1)) << after.errors();
  EXPECT_EQ(after.errors(), refused + "its local workspace could not start" + kNotDelivered);
  // Told so at the give-up, or, on a machine too busy to give up within the hold, then.
  EXPECT_TRUE(exitedWith(starting.waitForExit(40), 1)) << starting.errors();
  EXPECT_TRUE(starting.errors().starts_with(refused) && starting.errors().ends_with(kNotDelivered))
      << starting.errors();
  EXPECT_EQ(countLines(instance.errors(), "Quorvel: link opened"), 0u) << instance.errors();
  EXPECT_EQ(countLines(instance.errors(), "Alert: "), 1u) << instance.errors();

  taken.reset();
  ProgramRun beside(dir, (dir / "data").string(), port, {}, {}, "beside.txt");
  ASSERT_TRUE(beside.waitForErrors(kReady, 60)) << beside.errors();
  ASSERT_TRUE(beside.waitForErrors(kInPlace, 30)) << beside.errors();
  EXPECT_TRUE(instance.waitForErrors("Quorvel lets a launch that runs beside it take addresses from later launches (" +
                                         doorOf(dir).string() + "): its own local workspace could not start.\n",
                                     10))
      << instance.errors();
  ProgramRun later(dir, (dir / "data").string(), port, {}, kIntegrations, "later.txt");
  EXPECT_TRUE(exitedWith(later.waitForExit(40), 0)) << later.errors();
  EXPECT_TRUE(beside.waitForErrors(kOpened, 10)) << beside.errors();
  EXPECT_EQ(countLines(instance.errors(), "Alert: "), 1u) << instance.errors();
  beside.expectCleanQuitOn(SIGTERM);
  instance.expectCleanQuitOn(SIGTERM);
}

// A user's second launch, beside the instance and sharing its backend port, can never open
// addresses: its backend cannot bind, and it gives up within seconds. The instance quits before
// that, and the copy does not take its place: a launch with an address a second later runs as
// the next instance and opens it, and so does one made after the copy's alert.
TEST(LaunchBeside, ACopyThatCanNeverOpenAddressesNeverKeepsTheDoor) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  test::ShortTempDir dir;
  fs::create_directories(dir / "data");
  const uint16_t port = test::freeLoopbackPort();
  ProgramRun instance(dir, (dir / "data").string(), port);
  ASSERT_TRUE(instance.waitForErrors(kReady, 60)) << instance.errors();
  ProgramRun copy(dir, (dir / "data").string(), port, {}, {}, "copy.txt");
  ASSERT_TRUE(copy.waitForErrors("Quorvel: launch: startBackend done\n", 60)) << copy.errors();
  // Its backend, started by then, found the port taken and ended.
  ASSERT_TRUE(waitFor(
      [&] {
        for (int child : test::childrenOf(copy.pid()))
          if (test::processState(child) != 'Z') return false;
        return true;
      },
      30))
      << copy.errors();
  instance.expectCleanQuitOn(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProgramRun first(dir, (dir / "data").string(), port, {}, kIntegrations, "first.txt");
  ASSERT_TRUE(first.waitForErrors(kReady, 60)) << first.errors();
  EXPECT_TRUE(first.waitForErrors(kOpened, 10)) << first.errors();
  ASSERT_TRUE(copy.waitForErrors(kGaveUp, 90)) << copy.errors();
  ProgramRun second(dir, (dir / "data").string(), port, {}, kIntegrations, "second.txt");
  EXPECT_TRUE(exitedWith(second.waitForExit(40), 0)) << second.errors();
  EXPECT_TRUE(waitFor([&] { return countLines(first.errors(), "Quorvel: link opened") == 2; }, 10)) << first.errors();
  EXPECT_EQ(copy.errors().find(kInPlace), std::string::npos) << copy.errors();
  first.expectCleanQuitOn(SIGTERM);
  copy.expectCleanQuitOn(SIGTERM);
}

}  // namespace
}  // namespace qv
