/*
 * Tags each choice with a fresh random revision, so a backend answer or poll carrying an older one
 * changes nothing.
 */
#include "native/notch/native_agent_selection.h"

#include <utility>

namespace qv {

Uuid NativeAgentSelection::select(std::string id) {
  Uuid r = Uuid::random();
  revision = r;
  pendingSelection = r;
  agentID = std::move(id);
  return r;
}

bool NativeAgentSelection::selectionFinished(const Uuid& r) {
  if (r != revision) return false;
  if (pendingSelection != r) return false;
  pendingSelection.reset();
  return true;
}

NativeAgentSelection::PollBaseline NativeAgentSelection::pollBaseline() const {
  return PollBaseline{revision, pendingSelection.has_value()};
}

bool NativeAgentSelection::applyPoll(std::string id, const PollBaseline& baseline) {
  if (baseline.revision != revision) return false;
  // A choice confirmed while the poll ran keeps its revision, so only this flag tells that the
  // poll began too early.
  if (baseline.selectionPending) return false;
  if (pendingSelection) return false;
  agentID = std::move(id);
  return true;
}

}  // namespace qv
