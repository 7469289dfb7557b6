#pragma once
// Which response of the realtime service still counts. The engine begins a turn when the
// service announces a response, asks before acting on any response output, and interrupts
// when the user talks over the answer or stops it.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

namespace qv {

class RealtimeVoiceTurn {
 public:
  // Past this many remembered interruptions the set is cut back to the newest id alone.
  static constexpr size_t maximumInterrupted = 128;

  RealtimeVoiceTurn() = default;

  // A response was asked for; until the service announces it, another request would find it
  // in progress there.
  void requested() { ++requested_; }
  bool awaitingCreation() const { return requested_ > 0; }
  // False when the announced response was asked for before an interruption: it answers a
  // question the user has moved on from, so it is refused and should be cancelled.
  bool begin(std::optional<std::string> responseID);
  bool accepts(const std::optional<std::string>& responseID) const;
  // True when the response that ended is the current one; only then does the turn go idle.
  bool finish(const std::optional<std::string>& responseID);
  // Returns the response to cancel at the service, if one is still running.
  std::optional<std::string> interrupt();

  bool inProgress() const { return inProgress_; }

 private:
  friend struct RealtimeVoiceTurnTestAccess;

  void refuse(const std::string& responseID);

  std::optional<std::string> responseID_;
  bool inProgress_ = false;
  std::unordered_set<std::string> interrupted_;
  bool awaitingNextResponse_ = false;
  int requested_ = 0;
  int stale_ = 0;
};

}  // namespace qv
