#pragma once
// The hand-off between launches of the program for one user. The first launch to take the
// instance lock in the private settings folder is the instance: it opens the door, a local
// socket beside the lock, and takes the addresses later launches hand it there until its quit
// begins. A later launch with addresses hands them over, all or none, and ends; one without
// addresses runs on its own without a door. Once it opens addresses itself, it waits to take
// the instance's place, holding the waiting lock beside the instance lock: it is the instance
// from when the one holding the lock ends, or lets go because it can never open addresses. A
// launch that finds the instance lock free while another waits leaves it to that one.
//
// The door's protocol: the visitor writes its addresses, one a line (at most 64 KiB), and
// shuts down its sending side; the instance answers one line, "ok" once it took every
// address, else the reason it took none. It says "ok" only once it opens addresses (its
// ready step ran), so a visit that comes earlier waits for that, for a bounded time; an
// instance that can never open them (its backend gave up) says so instead. The addresses are
// opened in the moment the answer reached the visitor's socket, so a visitor that gave up
// before never has them opened behind its back.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/base/descriptor.h"
#include "native/base/executor.h"
#include "native/base/result.h"

namespace qv {

// Bounds of the hand-off: a later launch waits `connect` for the door to take its connection,
// then `answer` for the answer; the instance gives each visitor `visit` to send its addresses,
// and holds a visit at most `hold` for its ready step, which must end well within `answer`.
struct DoorTiming {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds answer{25'000};
  std::chrono::milliseconds visit{5'000};
  std::chrono::milliseconds hold{20'000};
  // After accepting failed (no descriptor left, say), before accepting again.
  std::chrono::milliseconds acceptPause{500};
};
// A launch still waits when it is told its visit was held too long, with room for a busy machine.
static_assert(DoorTiming{}.hold + std::chrono::seconds(5) <= DoorTiming{}.answer,
              "a held visit must be answered well within the launch's wait for the answer");

// Whether `text` is one of our addresses; the scheme is read without case, as the address
// reader reads it.
bool isOwnAddress(std::string_view text);
// Whether `text` holds a byte the terminal or the hand-off would read as a control: a line
// break would split one address into two.
bool holdsControlCharacter(std::string_view text);
// `text` with every control character left out, for text another program wrote that is
// shown on the user's terminal.
std::string withoutControlCharacters(std::string_view text);

// The instance lock, or the waiting lock of a launch beside the instance that opens addresses
// itself: held by this process until destroyed, never inherited by children.
class InstanceLock {
 public:
  enum class Kind { instance, waiting };
  // The lock in `folder` (made owner-only when missing): this launch has it, or nothing when
  // another launch holds it; the failure says why there is no lock file.
  [[nodiscard]] static Result<std::optional<InstanceLock>, std::string> tryTake(const std::filesystem::path& folder,
                                                                                Kind kind = Kind::instance);

 private:
  explicit InstanceLock(Descriptor fd) : fd_(std::move(fd)) {}
  Descriptor fd_;
};

// What this launch does after looking for the instance.
struct LaunchDecision {
  // Set when this launch has ended: its addresses were handed over (0) or were not (1, after
  // a line saying which were not delivered).
  std::optional<int> exitStatus;
  // Held when this launch is the instance.
  std::optional<InstanceLock> lock;
  // Why the lock could not be taken, when it could not: the door cannot open either.
  std::string noLock;
};

// Decides, before anything else starts, whether this launch is the instance. A launch with
// addresses that finds the lock held hands them to the instance holding it, waiting a bounded
// time for its door to listen; if the holder ends before, this launch may become the instance.
// A lock that cannot be taken (a read-only folder, a lock file of another user's) is no sign
// of an instance: such a launch with addresses hands them only to a door that answers now.
LaunchDecision decideLaunch(const std::filesystem::path& folder, const std::vector<std::string>& urls,
                            const DoorTiming& timing = {});

// The instance's door on the main loop.
class OpenDoor {
 public:
  using Deliver = std::function<void(const std::vector<std::string>&)>;
  OpenDoor(boost::asio::io_context& io, std::filesystem::path path, DoorTiming timing = {});
  ~OpenDoor();
  OpenDoor(const OpenDoor&) = delete;
  OpenDoor& operator=(const OpenDoor&) = delete;

  // Why the door cannot open, or nothing. Only a socket nobody listens at is replaced: a door
  // that takes connections, or is too busy to, belongs to a live instance. The door keeps the
  // instance `lock` this launch holds, for as long as it lives or until it lets go.
  [[nodiscard]] std::optional<std::string> open(std::optional<InstanceLock> lock = std::nullopt);
  // The instance opens addresses from now on, through `deliver`: the visits waiting for it are
  // answered and their addresses delivered. Nothing once the door was closed or refused.
  void openTo(Deliver deliver);
  // The instance can never open addresses (its backend gave up): the visits waiting and every
  // later one are told `why`, and a launch beside it that was to take its place never does. A
  // door that keeps the instance lock lets go of it and the socket, and tells `letGo`, once a
  // launch that opens addresses waits to take its place; until then it refuses.
  void refuse(std::string why, std::function<void()> letGo = {});
  // For a launch that runs on its own because another holds the instance lock in `folder`:
  // once this launch opens addresses (`openTo`), holds the waiting lock and tries for the
  // instance lock every `interval`; once its holder ended or let go, keeps it and opens the
  // door, so a later launch finds this instance rather than a free lock and a second one.
  // `opened` is told why the door did not open then, or nothing. Nothing is tried once the door
  // was closed or refused.
  void openOnceFree(std::filesystem::path folder, std::function<void(std::optional<std::string>)> opened,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  // Takes no more addresses: a quitting instance would drop them after saying it took them.
  // The socket and the waiting lock go, so a later launch waits for the instance lock and runs
  // as the next instance, or ends naming what it could not deliver; a visit not yet answered
  // is told so. Nothing opens the door again.
  void close();

 private:
  struct Visit;
  // In this order: visits are held until the instance opens addresses; then each is answered
  // at once; or, once it can never open them or its quit began, each is told why not.
  enum class State { starting, opening, refused, closed };
  struct Beside {
    std::filesystem::path folder;
    std::function<void(std::optional<std::string>)> opened;
    std::chrono::milliseconds interval;
  };
  void accept();
  void read(const std::shared_ptr<Visit>& visit);
  void take(const std::shared_ptr<Visit>& visit);
  void hold(const std::shared_ptr<Visit>& visit, std::vector<std::string> urls);
  void answerHeld(const std::string& text);
  void answer(const std::shared_ptr<Visit>& visit, const std::string& text, const std::vector<std::string>& urls = {});
  // Each `interval`: a launch beside tries to take the instance's place; a refusing instance
  // looks for one that waits to.
  void tryForTheLock();
  void letGoOnceOneWaits(std::function<void()> letGo);
  void shut();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  boost::asio::steady_timer retry_;
  std::filesystem::path path_;
  DoorTiming timing_;
  State state_ = State::starting;
  Deliver deliver_;
  // Why no address will be opened, once refused.
  std::string refused_;
  // Visits taken before the instance opens addresses, each with its addresses.
  std::vector<std::pair<std::shared_ptr<Visit>, std::vector<std::string>>> held_;
  std::optional<Beside> beside_;
  bool bound_ = false;
  int visits_ = 0;
  bool accepting_ = false;
  // The instance lock; it goes after the socket.
  std::optional<InstanceLock> lock_;
  std::optional<InstanceLock> waiting_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
