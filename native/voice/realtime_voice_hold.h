#pragma once
// Bookkeeping of hold-to-talk: each hold has an epoch; every commit and response request
// sent to the service is queued with its epoch and paired, first in first out, with the
// service's acknowledgement, so what belongs to an abandoned hold is deleted or cancelled.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "native/base/uuid.h"

namespace qv {

class RealtimeVoiceHold {
 public:
  enum class CommitDecision { ignore, discard, respond };
  enum class ResponseDecision { ignore, cancel, accept };

  // 100 ms of 24 kHz 16-bit mono audio: anything shorter is not worth committing.
  static constexpr int64_t minimumAudioBytes = 4'800;
  static constexpr size_t maximumPendingCommits = 32;
  static constexpr size_t maximumPendingResponses = 64;
  static constexpr size_t maximumRememberedIDs = 256;

  RealtimeVoiceHold();

  // The new epoch, or none while a hold is already held.
  std::optional<Uuid> begin();
  // True when the released hold captured enough audio to be committed.
  bool release(int64_t audioBytes);
  bool canCommit() const { return !held_ && needsCommit_; }
  bool enqueueCommit();
  CommitDecision committed(const std::string& itemID);
  bool ownsCurrentItem(const std::string& itemID) const;
  // True once per item of the current, released hold.
  bool acceptsTranscript(const std::string& itemID);
  bool enqueueResponse();
  ResponseDecision responseCreated(const std::string& responseID);
  // A typed question or an interruption: everything queued so far becomes foreign.
  void acceptTypedQuestion();

  bool held() const { return held_; }
  size_t pendingResponseCount() const { return pendingResponseCount_; }

 private:
  friend struct RealtimeVoiceHoldTestAccess;

  Uuid epoch_;
  bool held_ = false;
  int64_t releasedAudioBytes_ = 0;
  size_t pendingCommitCount_ = 0;
  size_t pendingResponseCount_ = 0;
  bool needsCommit_ = false;
  std::deque<Uuid> commits_;    // oldest first
  std::deque<Uuid> responses_;  // oldest first
  std::unordered_map<std::string, Uuid> items_;
  std::deque<std::string> itemOrder_;
  std::unordered_set<std::string> transcribed_;
  std::unordered_set<std::string> responseIDs_;
  std::deque<std::string> responseIDOrder_;
};

}  // namespace qv
