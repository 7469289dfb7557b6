#pragma once
// The hand-off between launches of the program for one user. The first launch to take the
// instance lock in the private settings folder is the instance: it opens the door, a local
// socket beside the lock, and takes the addresses later launches hand it there until its quit
// begins. A later launch with addresses hands them over, all or none, and ends; one without
// addresses runs on its own without a door until the instance holding the lock ends, and is
// the instance from then on.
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

// Whether `text` is one of our addresses; the scheme is read without case, as the address
// reader reads it.
bool isOwnAddress(std::string_view text);
// Whether `text` holds a byte the terminal or the hand-off would read as a control: a line
// break would split one address into two.
bool holdsControlCharacter(std::string_view text);
// `text` with every control character left out, for text another program wrote that is
// shown on the user's terminal.
std::string withoutControlCharacters(std::string_view text);

// The instance lock: held by this process until destroyed, never inherited by children.
class InstanceLock {
 public:
  // The lock in `folder` (made owner-only when missing): this launch is the instance with
  // it, or nothing when another launch holds it; the failure says why there is no lock file.
  [[nodiscard]] static Result<std::optional<InstanceLock>, std::string> tryTake(const std::filesystem::path& folder);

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
  // that takes connections, or is too busy to, belongs to a live instance.
  [[nodiscard]] std::optional<std::string> open();
  // The instance opens addresses from now on, through `deliver`: the visits waiting for it are
  // answered and their addresses delivered.
  void openTo(Deliver deliver);
  // The instance can never open addresses (its backend gave up): the visits waiting and every
  // later one are told `why`, and a launch beside the instance no longer waits to take its place.
  void refuse(std::string why);
  // For a launch that runs on its own because another holds the instance lock in `folder`:
  // tries for the lock every `interval` and, once its holder ended, keeps it and opens the
  // door, so a later launch finds this instance rather than a free lock and a second one; only
  // one that comes within the interval after that end still finds the lock free. `opened` is
  // told why the door did not open then, or nothing. Nothing is tried once the door was closed
  // or refused.
  void openOnceFree(std::filesystem::path folder, std::function<void(std::optional<std::string>)> opened,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  // Takes no more addresses: a quitting instance would drop them after saying it took them.
  // The socket goes, so a later launch waits for the lock and runs as the next instance, or
  // ends naming what it could not deliver; a visit not yet answered is told so. Nothing opens
  // the door again.
  void close();

 private:
  struct Visit;
  void accept();
  void read(const std::shared_ptr<Visit>& visit);
  void take(const std::shared_ptr<Visit>& visit);
  void hold(const std::shared_ptr<Visit>& visit, std::vector<std::string> urls);
  void answerHeld(const std::string& text);
  void answer(const std::shared_ptr<Visit>& visit, const std::string& text, const std::vector<std::string>& urls = {});

  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  boost::asio::steady_timer retry_;
  std::filesystem::path path_;
  DoorTiming timing_;
  Deliver deliver_;
  // Why no address will be opened; empty while they may be.
  std::string refused_;
  // Visits taken before the instance opens addresses, each with its addresses.
  std::vector<std::pair<std::shared_ptr<Visit>, std::vector<std::string>>> held_;
  bool bound_ = false;
  int visits_ = 0;
  bool accepting_ = false;
  bool closed_ = false;
  // Taken by `openOnceFree`; it goes after the socket.
  std::optional<InstanceLock> lock_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
