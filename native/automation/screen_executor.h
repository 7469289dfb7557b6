#pragma once
// Proposing, executing and re-checking single screen actions on another application, and the
// accessibility readers they rest on. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/automation/screen_safety.h"
#include "native/base/executor.h"
#include "native/base/result.h"
#include "native/platform/accessibility.h"
#include "native/platform/geometry.h"

namespace qv {

struct Platform;

// A refusal: one sentence saying what was not done.
struct ScreenActionError {
  std::string domain;
  int code = 1;
  std::string message;
};

class NativeScreenExecutor {
 public:
  // `ownPid` is this process: never a target, and its windows never cover a target.
  NativeScreenExecutor(const Platform& platform, Executor& mainQueue, const Clock& clock, int ownPid);

  // Never null on success.
  using Proposed = Result<std::shared_ptr<NativeScreenProposal>, ScreenActionError>;
  Proposed propose(const std::string& agentID, const std::string& runID, std::optional<std::string> callID,
                   std::optional<std::string> session, int32_t pid, const std::string& action,
                   const std::string& target, const std::string& text);

  // Re-checks an approved proposal against the live interface and performs its one operation.
  // `completion` runs exactly once: before the call returns on a refusal, else later on the
  // main queue.
  using Completion = std::function<void(const std::string& status, const std::string& detail)>;
  void execute(std::shared_ptr<NativeScreenProposal> proposal, Completion completion);

  // The lighter check a guidance highlight repeats: the control is still in place, visible,
  // enabled and labelled as proposed.
  bool targetStillMatches(const NativeScreenProposal& proposal);

  // Readers: every read sets a 0.15 s time-out on the element first and reads a failure,
  // time-out or value of another kind as absent.
  std::optional<AXValue> value(const AXElement& element, std::string_view name);
  std::string string(const AXElement& element, std::string_view name);
  AXElement element(const AXElement& element, std::string_view name);
  std::optional<Rect> rect(const AXElement& element);
  // Whether `pid` has an on-screen window with this frame and, when a field is given, the field
  // lies inside it with no window of another process (or another of its own) in front over it.
  bool visible(const Rect& windowFrame, int32_t pid, std::optional<Rect> field);
  // The window's visible structure condensed to a text, to tell whether it changed.
  std::string signature(const AXElement& window);

  static ScreenActionError failure(std::string message);

 private:
  bool labelMatches(const AXElement& element, const std::string& target);
  std::optional<bool> boolValue(const AXElement& element, std::string_view name);

  const Platform& platform_;
  Executor& main_;
  const Clock& clock_;
  int ownPid_;
  WeakAnchor anchor_;
};

}  // namespace qv
