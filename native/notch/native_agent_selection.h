#pragma once
// Keeps an agent poll that started before the user's latest choice of agent from undoing it.

#include <optional>
#include <string>

#include "native/base/uuid.h"

namespace qv {

struct NativeAgentSelection {
  struct PollBaseline {
    Uuid revision;
    bool selectionPending = false;
  };

  std::string agentID;
  Uuid revision = Uuid::random();
  // Revision of a user choice the backend has not confirmed yet.
  std::optional<Uuid> pendingSelection;

  // The user picked an agent; returns the revision to finish it with.
  Uuid select(std::string agentID);
  // The backend answered the choice of revision `r`; false when the answer is stale.
  bool selectionFinished(const Uuid& r);
  PollBaseline pollBaseline() const;
  // A poll's reported agent; applied only if no user choice happened or was pending since
  // the poll began.
  bool applyPoll(std::string agentID, const PollBaseline& baseline);
};

}  // namespace qv
