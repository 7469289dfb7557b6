// The hand-off between launches in one process, with its bounds cut short: a door that never
// takes the visit, one that never answers, a visitor that never writes, visits held until the
// instance opens addresses, a lock that cannot be taken, a launch beside the instance taking
// its place once it opens addresses, an instance that never will letting it, and a door
// closed for the quit.

#include "native/shell/open_door.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/shell/door_peer.h"
#include "tests/support/descriptors.h"
#include "tests/support/held_lock.h"
#include "tests/support/lock_failures.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::connectTo;
using test::holdInstanceLock;
using test::listenAt;

constexpr DoorTiming kShort{.connect = 300ms, .answer = 300ms, .visit = 200ms, .hold = 200ms, .acceptPause = 50ms};
const std::vector<std::string> kInvite{"quorvel://open/invite"};

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Runs `io` on this thread until `done` holds or five seconds passed.
void runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  for (const auto start = SteadyClock::now(); !done() && secondsSince(start) < 5;) {
    io.restart();
    io.run_for(5ms);
  }
}

// The status of a later launch with kInvite made while `io` serves the door, once it ended and
// `delivered` holds an address, or after five seconds.
std::optional<int> launchWhileServing(boost::asio::io_context& io, const fs::path& folder,
                                      const std::vector<std::string>& delivered) {
  std::atomic<bool> ended = false;
  std::optional<int> status;
  std::thread later([&] {
    status = decideLaunch(folder, kInvite, kShort).exitStatus;
    ended = true;
  });
  runUntil(io, [&] { return ended.load() && !delivered.empty(); });
  later.join();
  return status;
}

// An instance's door, served on a loop thread of its own until the object goes; what runs
// before the loop starts may leave visitors waiting.
class ServedDoor {
 public:
  explicit ServedDoor(const fs::path& folder, const std::function<void()>& beforeServing = {},
                      const DoorTiming& timing = kShort)
      : door_(io_, folder / "open.sock", timing) {
    EXPECT_EQ(door_.open(), std::nullopt);
    door_.openTo([this](const std::vector<std::string>& urls) {
      std::lock_guard guard(mutex_);
      delivered_.insert(delivered_.end(), urls.begin(), urls.end());
      changed_.notify_all();
    });
    if (beforeServing) beforeServing();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~ServedDoor() {
    work_.reset();
    io_.stop();
    loop_.join();
  }
  // Every address delivered once `count` were, or what was within a few seconds.
  std::vector<std::string> delivered(size_t count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return delivered_.size() >= count; });
    return delivered_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> delivered_;
  OpenDoor door_;
  std::thread loop_;
};

// An instance whose door never takes the visit, or takes it and never answers, leaves the
// later launch to end at its own bound with the address named.
TEST(OpenDoor, ALaterLaunchEndsAtItsBoundsWhenTheInstanceDoesNotServeIt) {
  struct Case {
    std::string name;
    bool accepts;
    std::string line;
  } cases[] = {
      {"never takes the visit", false,
       "Quorvel is already running, but it did not take the addresses within 1 second; this address was not "
       "delivered: quorvel://open/invite."},
      {"never answers", true,
       "Quorvel is already running, but it did not answer within 1 second whether it took the addresses; this "
       "address was not delivered: quorvel://open/invite."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ShortTempDir dir;
    int lock = holdInstanceLock(dir.path());
    int door = listenAt(dir / "open.sock", 0);
    // A stopped instance: its queue is full, so a connect never waits and is refused for now.
    int queued = c.accepts ? -1 : connectTo(dir / "open.sock");
    // Or a busy one: it takes the visit and never answers.
    int held = -1;
    std::thread taker;
    if (c.accepts) taker = std::thread([door, &held] { held = ::accept(door, nullptr, nullptr); });
    test::LogCapture log;
    const auto start = SteadyClock::now();
    LaunchDecision launch = decideLaunch(dir.path(), kInvite, kShort);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(launch.exitStatus, 1);
    EXPECT_FALSE(launch.lock);
    EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
    if (taker.joinable()) taker.join();
    for (int fd : {queued, held, door, lock})
      if (fd >= 0) ::close(fd);
  }
}

// The instance's side: a visitor that writes nothing is sent away at the visit bound, and one
// that writes its addresses has them taken and delivered.
TEST(OpenDoor, AnIdleVisitorIsSentAwayAndAHandOffDelivered) {
  test::ShortTempDir dir;
  ServedDoor door(dir.path());

  int idle = connectTo(dir / "open.sock");
  ASSERT_GE(idle, 0);
  const auto start = SteadyClock::now();
  char byte;
  EXPECT_EQ(::read(idle, &byte, 1), 0);  // closed without an answer
  EXPECT_LT(secondsSince(start), 5.0);
  ::close(idle);

  int lock = holdInstanceLock(dir.path());
  EXPECT_EQ(decideLaunch(dir.path(), kInvite, kShort).exitStatus, 0);
  EXPECT_EQ(door.delivered(), kInvite);
  ::close(lock);
}

// The door's end of a visit is close-on-exec: no program the instance starts while a visit is
// open holds it.
TEST(OpenDoor, AVisitsSocketIsCloseOnExec) {
  test::ShortTempDir dir;
  DoorTiming patient = kShort;
  patient.visit = 30s;
  ServedDoor door(dir.path(), {}, patient);
  const auto before = test::openSockets();
  int visitor = connectTo(dir / "open.sock");
  ASSERT_GE(visitor, 0);
  std::vector<int> accepted;
  for (const auto start = SteadyClock::now(); accepted.empty() && secondsSince(start) < 10;) {
    std::this_thread::sleep_for(2ms);
    for (int fd : test::openSockets())
      if (fd != visitor && !before.contains(fd)) accepted.push_back(fd);
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(test::closesOnExec(accepted[0]));
  ::close(visitor);
}

// Visitors that arrived together, before the door first looked, are all taken: one readiness
// stands for all of them.
TEST(OpenDoor, VisitorsWaitingTogetherAreAllTaken) {
  test::ShortTempDir dir;
  std::vector<int> visitors;
  ServedDoor door(dir.path(), [&] {
    for (int i = 0; i < 3; ++i) {
      int fd = connectTo(dir / "open.sock");
      ASSERT_GE(fd, 0);
      // Appended: GCC 12 at -O2 misreads a literal joined to a temporary string as an overflow.
      std::string line = "quorvel://open/visit";
      line.append(std::to_string(i)).append("\n");
      ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
      ::shutdown(fd, SHUT_WR);
      visitors.push_back(fd);
    }
  });
  for (int fd : visitors) {
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char answer[8] = {};
    EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 3);
    EXPECT_STREQ(answer, "ok\n");
    ::close(fd);
  }
  EXPECT_EQ(door.delivered(3).size(), 3u);
}

// A visit that comes before the instance opens addresses waits for it. The later launch is told
// its addresses were taken only once they open; an instance that will never open them, one that
// quits, or one not ready within the hold bound tells it why, and it ends naming them. One that
// gave up waiting first never has them opened.
TEST(OpenDoor, AVisitBeforeTheReadyStepIsAnsweredOnlyOnceItsAddressesOpen) {
  enum class Then { opens, refuses, closes, holdPasses };
  struct Case {
    const char* what;
    Then then;
    bool launchLeaves;  // the launch's answer bound passes first
    std::optional<int> status;
    const char* line;
    bool again;  // a later visit is answered the same
  } cases[] = {
      {"ready", Then::opens, false, 0, "Quorvel is already running; it was handed the addresses.", false},
      {"ready once the launch left", Then::opens, true, 1,
       "Quorvel is already running, but it did not answer within 1 second whether it took the addresses; this "
       "address was not delivered: quorvel://open/invite.",
       false},
      {"never ready", Then::refuses, false, 1,
       "Quorvel is already running, but it did not take the addresses: its backend gave up; this address was not "
       "delivered: quorvel://open/invite.",
       true},
      {"quitting", Then::closes, false, 1,
       "Quorvel is already running, but it did not take the addresses: it is quitting; this address was not "
       "delivered: quorvel://open/invite.",
       false},
      {"slow", Then::holdPasses, false, 1,
       "Quorvel is already running, but it did not take the addresses: it was not ready to open them within 1 "
       "second; this address was not delivered: quorvel://open/invite.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ShortTempDir dir;
    int lock = holdInstanceLock(dir.path());
    // Patient but for the bound the row lets pass.
    DoorTiming timing = kShort;
    timing.answer = c.launchLeaves ? 300ms : 10s;
    // Longer than the visit bound, which must not end a held visit.
    timing.hold = c.then == Then::holdPasses ? 600ms : 10s;
    boost::asio::io_context io;
    OpenDoor door(io, dir / "open.sock", timing);
    ASSERT_EQ(door.open(), std::nullopt);
    std::vector<std::string> delivered;

    test::LogCapture log;
    std::atomic<bool> ended = false;
    std::optional<int> status;
    const auto before = test::openSockets();
    std::thread later([&] {
      status = decideLaunch(dir.path(), kInvite, timing).exitStatus;
      ended = true;
    });
    // Taken (the visitor's socket and the door's) and held: read to its end, yet unanswered.
    runUntil(io, [&] { return test::openSockets().size() > before.size() + 1; });
    io.restart();
    io.run_for(timing.visit + 100ms);
    if (c.launchLeaves)
      runUntil(io, [&] { return ended.load(); });
    else
      EXPECT_FALSE(ended) << "answered before the instance opens addresses";
    if (c.then == Then::opens)
      door.openTo(
          [&](const std::vector<std::string>& urls) { delivered.insert(delivered.end(), urls.begin(), urls.end()); });
    else if (c.then == Then::refuses)
      door.refuse("its backend gave up");
    else if (c.then == Then::closes)
      door.close();
    runUntil(io, [&] { return ended.load(); });
    later.join();
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
    EXPECT_EQ(delivered, c.status == 0 ? kInvite : std::vector<std::string>{});
    if (c.again) {
      // Nor is a later visit taken: it is told the same, or held as long again.
      test::LogCapture again;
      std::thread next([&] { status = decideLaunch(dir.path(), kInvite, timing).exitStatus; });
      runUntil(io, [&] { return again.contains(c.line); });
      next.join();
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(again.contains(c.line)) << testing::PrintToString(again.lines());
      EXPECT_EQ(delivered, std::vector<std::string>{});
    }
    ::close(lock);
  }
}

// A door full of visits waiting for the ready step tells each why once it closes, or once their
// hold passed. Closed, it waits for no visitor after: the loop has nothing left to run. Else
// each visit told makes room for the next, though the instance never opened addresses.
TEST(OpenDoor, ADoorFullOfWaitingVisitsTellsEachWhyAndMakesRoom) {
  struct Case {
    const char* what;
    bool closes;  // else the holds pass
    const char* told;
  } cases[] = {
      {"closed", true, "it is quitting\n"},
      {"holds passed", false, "it was not ready to open them within 1 second\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ShortTempDir dir;
    DoorTiming patient = kShort;
    patient.visit = 30s;
    patient.hold = c.closes ? 30s : 500ms;
    boost::asio::io_context io;
    OpenDoor door(io, dir / "open.sock", patient);
    ASSERT_EQ(door.open(), std::nullopt);
    const auto before = test::openSockets();
    std::vector<int> visitors;
    const std::string line = kInvite.front() + "\n";
    // Two more than it takes at once, which wait in its queue.
    for (const auto start = SteadyClock::now(); visitors.size() < 34 && secondsSince(start) < 5;) {
      int fd = connectTo(dir / "open.sock", false);
      if (fd < 0) {
        io.restart();
        io.run_for(5ms);
        continue;
      }
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      visitors.push_back(fd);
    }
    ASSERT_EQ(visitors.size(), 34u);
    // The visitors' sockets and the 32 the door took, the most it takes at once.
    runUntil(io, [&] { return test::openSockets().size() >= before.size() + visitors.size() + 32; });
    io.restart();
    io.run_for(50ms);
    ASSERT_EQ(test::openSockets().size(), before.size() + visitors.size() + 32);
    std::vector<std::string> answers(visitors.size());
    auto answered = [&](const std::string& text) {
      size_t n = 0;
      for (size_t i = 0; i < visitors.size(); ++i) {
        char chunk[64];
        for (ssize_t got; (got = ::recv(visitors[i], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
          answers[i].append(chunk, size_t(got));
        n += answers[i] == text;
      }
      return n;
    };
    if (c.closes) {
      door.close();
      EXPECT_EQ(answered(c.told), 32u);
      io.restart();
      io.run_for(700ms);
      EXPECT_TRUE(io.stopped()) << "the closed door still waits for visitors";
    } else {
      runUntil(io, [&] { return answered(c.told) == visitors.size(); });
      EXPECT_EQ(answered(c.told), visitors.size()) << "the visits told left no room for those queued";
    }
    for (int fd : visitors) ::close(fd);
  }
}

// Nothing opens the door once its close or refusal began, not even a retry due in the same
// turn of the loop, which a cancel cannot take back: the lock stays free for the next instance.
TEST(OpenDoor, ARetryDueWithTheCloseOpensNoDoor) {
  for (const char* ending : {"close", "refuse"}) {
    SCOPED_TRACE(ending);
    test::ShortTempDir dir;
    int held = holdInstanceLock(dir.path());
    boost::asio::io_context io;
    OpenDoor door(io, dir / "open.sock", kShort);
    door.openTo([](const std::vector<std::string>&) {});
    bool told = false;
    door.openOnceFree(
        dir.path(), [&](std::optional<std::string>) { told = true; }, 2ms);
    boost::asio::steady_timer ends(io);
    ends.expires_after(1ms);
    ends.async_wait([&](const boost::system::error_code&) {
      if (std::string(ending) == "close")
        door.close();
      else
        door.refuse("its backend gave up");
    });
    ::close(held);
    // Both are due before the loop first looks.
    std::this_thread::sleep_for(20ms);
    io.run_for(100ms);
    EXPECT_FALSE(told);
    EXPECT_FALSE(test::lockHeld(dir / "open.lock"));
    EXPECT_FALSE(fs::exists(dir / "open.sock"));
  }
}

// A lock that cannot be taken says nothing of an instance, whether its file cannot be opened
// or the system keeps no lock on it: a launch with addresses hands them only to a door that
// answers, else ends at once with the reason; one without runs doorless.
TEST(OpenDoor, ALockThatCannotBeTakenIsNoInstance) {
  struct Case {
    const char* what;
    bool folderInItsPlace;  // else the system refuses the lock
    const char* why;
  } cases[] = {
      {"a folder in its place", true, "Is a directory"},
      {"no lock kept", false, "No locks available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ShortTempDir dir;
    if (c.folderInItsPlace) fs::create_directories(dir / "open.lock");
    std::optional<test::FailingLocks> refused;
    if (!c.folderInItsPlace) refused.emplace();
    const std::string why = "its instance lock (" + (dir / "open.lock").string() + ") cannot be taken: " + c.why;

    test::LogCapture log;
    const auto start = SteadyClock::now();
    LaunchDecision launch = decideLaunch(dir.path(), kInvite, kShort);
    EXPECT_LT(secondsSince(start), 0.25) << "nothing to wait for";
    EXPECT_EQ(launch.exitStatus, 1);
    EXPECT_TRUE(log.contains("Quorvel cannot tell whether it is already running: " + why +
                             "; this address was not delivered: quorvel://open/invite."))
        << testing::PrintToString(log.lines());

    LaunchDecision plain = decideLaunch(dir.path(), {}, kShort);
    EXPECT_EQ(plain.exitStatus, std::nullopt);
    EXPECT_FALSE(plain.lock);
    EXPECT_EQ(plain.noLock, why);

    // A door that answers takes them all the same.
    ServedDoor door(dir.path());
    EXPECT_EQ(decideLaunch(dir.path(), kInvite, kShort).exitStatus, 0);
    EXPECT_EQ(door.delivered(), kInvite);
  }
}

// A launch that runs beside the instance opens no door while the instance holds the lock, nor
// before it opens addresses itself; once both hold, it waits holding the waiting lock, keeps the
// instance lock once the instance let go and takes the next hand-off, so that launch does not
// become a second instance.
TEST(OpenDoor, ALaunchBesideTheInstanceTakesItsPlaceOnceItOpensAddressesAndTheInstanceEnded) {
  test::ShortTempDir dir;
  int held = holdInstanceLock(dir.path());
  boost::asio::io_context io;
  OpenDoor door(io, dir / "open.sock", kShort);
  std::optional<std::optional<std::string>> opened;
  door.openOnceFree(
      dir.path(), [&](std::optional<std::string> problem) { opened = std::move(problem); }, 5ms);
  ::close(held);
  io.run_for(100ms);
  EXPECT_FALSE(opened) << "took the instance's place before it opens addresses";
  EXPECT_FALSE(test::lockHeld(dir / "open.lock"));
  EXPECT_FALSE(test::lockHeld(dir / "waiting.lock"));

  held = holdInstanceLock(dir.path());
  std::vector<std::string> delivered;
  door.openTo(
      [&](const std::vector<std::string>& urls) { delivered.insert(delivered.end(), urls.begin(), urls.end()); });
  io.restart();
  io.run_for(100ms);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(fs::exists(dir / "open.sock"));
  EXPECT_TRUE(test::lockHeld(dir / "waiting.lock"));
  ::close(held);
  runUntil(io, [&] { return opened.has_value(); });
  ASSERT_TRUE(opened) << "the door did not open once the lock was free";
  EXPECT_EQ(*opened, std::nullopt);
  EXPECT_TRUE(test::lockHeld(dir / "open.lock"));
  EXPECT_FALSE(test::lockHeld(dir / "waiting.lock"));

  test::LogCapture log;
  EXPECT_EQ(launchWhileServing(io, dir.path(), delivered), 0);
  EXPECT_EQ(delivered, kInvite);
  EXPECT_TRUE(log.contains("Quorvel is already running; it was handed the addresses."));
}

// An instance that can never open addresses refuses them while no launch that can waits beside
// it, keeping the lock, so a link starts no other instance bound to fail alike. Once one waits,
// it lets go of the lock and the socket, and that launch takes the next hand-off.
TEST(OpenDoor, AnInstanceThatGaveUpLetsALaunchThatOpensAddressesTakeItsPlace) {
  test::ShortTempDir dir;
  boost::asio::io_context io;
  OpenDoor instance(io, dir / "open.sock", kShort);
  auto lock = InstanceLock::tryTake(dir.path());
  ASSERT_TRUE(lock && *lock);
  ASSERT_EQ(instance.open(std::move(*lock)), std::nullopt);
  bool letGo = false;
  instance.refuse("its local workspace could not start", [&] { letGo = true; });
  const std::string refused =
      "Quorvel is already running, but it did not take the addresses: its local workspace could not start; this "
      "address was not delivered: quorvel://open/invite.";
  {
    test::LogCapture log;
    std::optional<int> status;
    std::thread later([&] { status = decideLaunch(dir.path(), kInvite, kShort).exitStatus; });
    runUntil(io, [&] { return log.contains(refused); });
    later.join();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(log.contains(refused)) << testing::PrintToString(log.lines());
  }
  io.restart();
  io.run_for(200ms);
  EXPECT_FALSE(letGo);
  EXPECT_TRUE(test::lockHeld(dir / "open.lock"));

  OpenDoor beside(io, dir / "open.sock", kShort);
  std::optional<std::optional<std::string>> opened;
  beside.openOnceFree(
      dir.path(), [&](std::optional<std::string> problem) { opened = std::move(problem); }, 5ms);
  std::vector<std::string> delivered;
  beside.openTo(
      [&](const std::vector<std::string>& urls) { delivered.insert(delivered.end(), urls.begin(), urls.end()); });
  runUntil(io, [&] { return opened.has_value(); });
  EXPECT_TRUE(letGo);
  ASSERT_TRUE(opened) << "the launch beside did not take the instance's place";
  EXPECT_EQ(*opened, std::nullopt);

  EXPECT_EQ(launchWhileServing(io, dir.path(), delivered), 0);
  EXPECT_EQ(delivered, kInvite);
}

// A launch that finds the instance lock free while another waits to take it leaves it to that
// one: with addresses it waits for that one's door, else it runs on its own.
TEST(OpenDoor, ALaunchThatFindsTheLockFreeLeavesItToOneWaiting) {
  test::ShortTempDir dir;
  auto waiting = test::holdLock(dir / "waiting.lock");
  test::LogCapture log;
  EXPECT_EQ(decideLaunch(dir.path(), kInvite, kShort).exitStatus, 1);
  EXPECT_TRUE(
      log.contains("Quorvel is already running, but it did not take the addresses within 1 second; this "
                   "address was not delivered: quorvel://open/invite."))
      << testing::PrintToString(log.lines());
  LaunchDecision plain = decideLaunch(dir.path(), {}, kShort);
  EXPECT_EQ(plain.exitStatus, std::nullopt);
  EXPECT_FALSE(plain.lock);
  EXPECT_FALSE(test::lockHeld(dir / "open.lock"));
}

// A launch beside the instance whose instance lock can no longer be taken (a folder in its place)
// says why and stops waiting: later launches no longer leave the lock to it.
TEST(OpenDoor, ALaunchBesideThatCannotTakeTheLockNoLongerWaits) {
  test::ShortTempDir dir;
  int held = holdInstanceLock(dir.path());
  boost::asio::io_context io;
  OpenDoor door(io, dir / "open.sock", kShort);
  door.openTo([](const std::vector<std::string>&) {});
  std::optional<std::optional<std::string>> opened;
  door.openOnceFree(
      dir.path(), [&](std::optional<std::string> problem) { opened = std::move(problem); }, 5ms);
  runUntil(io, [&] { return test::lockHeld(dir / "waiting.lock"); });
  ASSERT_TRUE(test::lockHeld(dir / "waiting.lock"));
  ::close(held);
  fs::remove(dir / "open.lock");
  fs::create_directory(dir / "open.lock");
  runUntil(io, [&] { return opened.has_value(); });
  ASSERT_TRUE(opened && *opened);
  EXPECT_NE(opened->value().find("Is a directory"), std::string::npos) << opened->value();
  EXPECT_FALSE(test::lockHeld(dir / "waiting.lock"));
}

// From the quit's start the door takes nothing: a visit under way is told the instance is
// quitting, a later launch finds no door while the quitting instance still holds the lock, and
// a launch beside the instance no longer waits to take its place.
TEST(OpenDoor, AClosedDoorTakesNothingMore) {
  test::ShortTempDir dir;
  int lock = holdInstanceLock(dir.path());
  boost::asio::io_context io;
  OpenDoor door(io, dir / "open.sock", kShort);
  ASSERT_EQ(door.open(), std::nullopt);
  bool delivered = false;

  const auto before = test::openSockets();
  int visitor = connectTo(dir / "open.sock");
  ASSERT_GE(visitor, 0);
  const std::string line = kInvite.front() + "\n";
  ASSERT_EQ(::send(visitor, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  // Taken in before the close: its socket is open on the door's side.
  runUntil(io, [&] { return test::openSockets().size() > before.size() + 1; });
  ASSERT_GT(test::openSockets().size(), before.size() + 1) << "the door did not take the visit";
  door.close();
  // Nor does a ready step or a give-up that comes after change what it says.
  door.refuse("its backend gave up");
  door.openTo([&](const std::vector<std::string>&) { delivered = true; });
  ::shutdown(visitor, SHUT_WR);
  std::string answer;
  ::fcntl(visitor, F_SETFL, O_NONBLOCK);
  runUntil(io, [&] {
    char chunk[64];
    ssize_t n;
    while ((n = ::recv(visitor, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, size_t(n));
    return n == 0;
  });
  ::close(visitor);
  EXPECT_EQ(answer, "it is quitting\n");
  EXPECT_FALSE(delivered);
  EXPECT_FALSE(fs::exists(dir / "open.sock"));
  // Nor does it wait for visitors again once the visit ended.
  io.restart();
  io.run_for(300ms);
  EXPECT_TRUE(io.stopped()) << "the closed door still waits for visitors";

  test::LogCapture log;
  EXPECT_EQ(decideLaunch(dir.path(), kInvite, kShort).exitStatus, 1);
  EXPECT_TRUE(
      log.contains("Quorvel is already running, but it did not take the addresses within 1 second; this "
                   "address was not delivered: quorvel://open/invite."))
      << testing::PrintToString(log.lines());
  ::close(lock);

  // Nor does a launch beside the instance that waited to take its place once its own quit
  // began: it no longer holds the waiting lock that later launches defer to.
  OpenDoor beside(io, dir / "beside.sock", kShort);
  bool told = false;
  int held = holdInstanceLock(dir.path());
  beside.openTo([](const std::vector<std::string>&) {});
  beside.openOnceFree(
      dir.path(), [&](std::optional<std::string>) { told = true; }, 5ms);
  io.restart();
  runUntil(io, [&] { return test::lockHeld(dir / "waiting.lock"); });
  ASSERT_TRUE(test::lockHeld(dir / "waiting.lock"));
  beside.close();
  EXPECT_FALSE(test::lockHeld(dir / "waiting.lock"));
  ::close(held);
  io.restart();
  io.run_for(100ms);
  EXPECT_FALSE(told);
  EXPECT_FALSE(test::lockHeld(dir / "open.lock"));
}

}  // namespace
}  // namespace qv
