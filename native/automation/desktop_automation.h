#pragma once
// The runner behind the bar page's desktop feature: at most one run on one target application,
// observing it (screenshot and control labels), highlighting where the user should click in a
// tutorial, or checking, approving and performing the agent's steps with synthetic input.
// Every outcome reaches the page as an event {"kind", "runID", ...}. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/platform/accessibility.h"
#include "native/platform/geometry.h"

namespace qv {

struct Platform;
struct KeyDownEvent;

class DesktopAutomation {
 public:
  // `ownPid` is this process: never listed, never driven.
  DesktopAutomation(const Platform& platform, Executor& mainQueue, const Clock& clock, int ownPid);
  ~DesktopAutomation();
  DesktopAutomation(const DesktopAutomation&) = delete;
  DesktopAutomation& operator=(const DesktopAutomation&) = delete;

  std::function<void(const Json& payload)> event;
  // Rectangles in global points, origin at the top left of the primary display.
  std::function<void(const Rect& rect, const std::string& label)> highlight;
  std::function<void()> clearHighlight;

  // The page's id of the current run; nothing when no run exists.
  const std::optional<std::string>& runID() const { return runID_; }

  void apps();
  void requestPermission(const std::string& kind);
  void start(const std::string& id, int32_t target, const std::string& mode);
  void stop(bool notify = true);
  void check();
  void guide(const std::string& id, const std::string& snapshotID, const Json& step);
  void act(const std::string& id, const std::string& snapshotID, const Json& step, bool approved);
  void observe();

  // The control list of an application's focused window, as observations report it.
  std::string controlLabels(int32_t pid);
  // How far apart two window frames are.
  static double distance(const Rect& a, const Rect& b);

 private:
  struct Snapshot {
    std::string id;
    Rect frame;
    uint32_t window = 0;
    double time = 0;  // uptime when delivered
  };
  // The one approval the runner asked for: only a repeat of exactly this step, for this
  // snapshot of this run, counts as approved.
  struct PendingApproval {
    std::string runToken;
    std::string snapshotID;
    std::string step;  // its JSON text; object members are kept sorted, so equal steps give equal texts
  };

  void emit(const std::string& kind, Json fields);
  void emit(const std::string& kind);
  void fail(const std::string& message);
  void watchKey(const KeyDownEvent& event);
  void watchMouseUp();
  void askApproval(const Json& step, const Snapshot& snap);
  void execute(const Json& step, const Snapshot& snap, bool approved);
  void afterStep(const Json& step, const std::string& action);
  void deliverFailure(const std::string& token, const std::string& message);
  std::optional<Rect> focusedWindowFrame(int32_t pid);
  std::string attribute(const AXElement& element, std::string_view name);

  const Platform& platform_;
  Executor& main_;
  const Clock& clock_;
  int ownPid_;

  std::optional<std::string> runID_;
  std::string runToken_;  // made here per run; late results and approvals are matched by it
  int32_t pid_ = 0;
  std::string mode_ = "control";
  std::optional<Snapshot> snapshot_;
  int globalKeyMonitor_ = 0;
  int globalMouseMonitor_ = 0;
  int localMonitor_ = 0;
  std::optional<Rect> expected_;
  bool expecting_ = false;
  bool busy_ = false;
  std::string lastResult_;
  int stepCount_ = 0;
  ScopedTask timeout_;
  std::optional<PendingApproval> pending_;
  WeakAnchor anchor_;
};

}  // namespace qv
