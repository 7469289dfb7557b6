/*
 * Decides whether an acknowledged recording or a new response belongs to the current hold by
 * comparing the epoch queued with it to epoch_. A hold goes through begin, release, enqueueCommit
 * and committed, then enqueueResponse and responseCreated. A new hold or a typed question changes
 * epoch_ but leaves both queues alone, because acknowledgements carry no epoch and are matched by
 * position only.
 */
#include "native/voice/realtime_voice_hold.h"

#include <algorithm>

namespace qv {

RealtimeVoiceHold::RealtimeVoiceHold() : epoch_(Uuid::random()) {}

std::optional<Uuid> RealtimeVoiceHold::begin() {
  if (held_) return std::nullopt;
  // Queued entries of earlier holds stay; they are recognised as foreign when answered.
  epoch_ = Uuid::random();
  held_ = true;
  releasedAudioBytes_ = 0;
  needsCommit_ = false;
  return epoch_;
}

bool RealtimeVoiceHold::release(int64_t audioBytes) {
  if (!held_) return false;
  held_ = false;
  // A negative count becomes 0; 4,800 bytes are enough to commit, 4,799 are not.
  releasedAudioBytes_ = std::max<int64_t>(0, audioBytes);
  needsCommit_ = releasedAudioBytes_ >= minimumAudioBytes;
  return needsCommit_;
}

bool RealtimeVoiceHold::enqueueCommit() {
  // A full queue leaves needsCommit_ set, so a later call can still queue this recording.
  if (!canCommit() || commits_.size() >= maximumPendingCommits) return false;
  needsCommit_ = false;
  commits_.push_back(epoch_);
  pendingCommitCount_ = commits_.size();
  return true;
}

RealtimeVoiceHold::CommitDecision RealtimeVoiceHold::committed(const std::string& itemID) {
  // A repeated ID must return before the pop, or it would use up the entry of the next commit.
  if (itemID.empty() || items_.contains(itemID)) return CommitDecision::ignore;
  Uuid owner;
  if (commits_.empty()) {
    owner = Uuid::random();  // a commit we did not send belongs to no hold
  } else {
    owner = commits_.front();
    commits_.pop_front();
  }
  pendingCommitCount_ = commits_.size();
  items_.emplace(itemID, owner);
  itemOrder_.push_back(itemID);
  if (itemOrder_.size() > maximumRememberedIDs) {
    const std::string oldest = std::move(itemOrder_.front());
    itemOrder_.pop_front();
    items_.erase(oldest);
    transcribed_.erase(oldest);
  }
  // If a second hold begins before the first is acknowledged, the popped epoch is the old one and
  // the item is discarded.
  return owner == epoch_ && !held_ ? CommitDecision::respond : CommitDecision::discard;
}

bool RealtimeVoiceHold::ownsCurrentItem(const std::string& itemID) const {
  auto it = items_.find(itemID);
  return it != items_.end() && it->second == epoch_ && !held_;
}

bool RealtimeVoiceHold::acceptsTranscript(const std::string& itemID) {
  if (!ownsCurrentItem(itemID)) return false;
  return transcribed_.insert(itemID).second;
}

bool RealtimeVoiceHold::enqueueResponse() {
  if (held_ || responses_.size() >= maximumPendingResponses) return false;
  responses_.push_back(epoch_);
  pendingResponseCount_ = responses_.size();
  return true;
}

RealtimeVoiceHold::ResponseDecision RealtimeVoiceHold::responseCreated(const std::string& responseID) {
  if (responseID.empty()) return ResponseDecision::cancel;
  if (!responseIDs_.insert(responseID).second) return ResponseDecision::ignore;
  responseIDOrder_.push_back(responseID);
  if (responseIDOrder_.size() > maximumRememberedIDs) {
    // Erased from the set before the pop, which destroys the string that front() refers to.
    responseIDs_.erase(responseIDOrder_.front());
    responseIDOrder_.pop_front();
  }
  // The service made a response that no hold asked for.
  if (responses_.empty()) return ResponseDecision::cancel;
  const Uuid owner = responses_.front();
  responses_.pop_front();
  pendingResponseCount_ = responses_.size();
  return owner == epoch_ && !held_ ? ResponseDecision::accept : ResponseDecision::cancel;
}

void RealtimeVoiceHold::acceptTypedQuestion() {
  epoch_ = Uuid::random();
  held_ = false;
  needsCommit_ = false;
  releasedAudioBytes_ = 0;
}

}  // namespace qv
