/*
 * Counts the responses asked for and remembers interrupted ids, so that output of an answer the
 * user cut off is refused. interrupt marks the requests not yet announced as stale, and begin then
 * turns away that many announcements before it takes one as current.
 */
#include "native/voice/realtime_voice_turn.h"

namespace qv {

bool RealtimeVoiceTurn::begin(std::optional<std::string> responseID) {
  if (requested_ > 0) --requested_;
  if (stale_ > 0) {
    --stale_;
    if (responseID) refuse(*responseID);
    return false;
  }
  responseID_ = std::move(responseID);
  inProgress_ = true;
  awaitingNextResponse_ = false;
  return true;
}

void RealtimeVoiceTurn::refuse(const std::string& responseID) {
  interrupted_.insert(responseID);
  // Forget the older ids all at once; the newest must stay refused.
  if (interrupted_.size() > maximumInterrupted) interrupted_ = {responseID};
}

bool RealtimeVoiceTurn::accepts(const std::optional<std::string>& responseID) const {
  if (awaitingNextResponse_) return false;
  if (!responseID) return true;
  if (interrupted_.contains(*responseID)) return false;
  if (!responseID_) return true;
  return *responseID == *responseID_;
}

bool RealtimeVoiceTurn::finish(const std::optional<std::string>& responseID) {
  if (!accepts(responseID)) return false;
  // An id accepted while the current one is unknown does not end the turn.
  if (!responseID || (responseID_ && *responseID == *responseID_)) {
    inProgress_ = false;
    return true;
  }
  return false;
}

std::optional<std::string> RealtimeVoiceTurn::interrupt() {
  std::optional<std::string> toCancel = inProgress_ ? responseID_ : std::nullopt;
  if (responseID_) refuse(*responseID_);
  inProgress_ = false;
  awaitingNextResponse_ = true;
  // With two requests unannounced, the next two begin calls return false.
  stale_ = requested_;
  return toCancel;
}

}  // namespace qv
