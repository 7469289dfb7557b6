#pragma once
// Operations one subsystem carries out for the others. Each is a small struct in namespace
// `op`: its members are the arguments, and a question names its answer as `Answer`. The
// owner offers it once in its attach; a caller declares what it needs, and the handle that
// declaration returns is the only way to perform an act or ask a question, so the launch
// check knows every call. The compiler checks the arguments, which of the two it is and
// that it was declared. Callers look the owner up when they call, so the order subsystems
// attach in does not matter.

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/platform/canvas.h"
#include "native/platform/geometry.h"

namespace qv {

template <class Op>
concept AppQuestion = requires {
  typename Op::Answer;
  { Op::name } -> std::convertible_to<std::string_view>;
};

template <class Op>
concept AppAct = !AppQuestion<Op> && requires {
  { Op::name } -> std::convertible_to<std::string_view>;
};

template <class... Ops>
class AppNeeds;

class AppOperations {
 public:
  // Offering one operation twice is a wiring mistake and throws std::logic_error.
  template <AppAct Op>
  void offer(std::function<void(const Op&)> body) {
    bool valid = static_cast<bool>(body);
    add(typeid(Op), Op::name, ActBody<Op>([body = std::move(body)](const Op& arguments) {
          body(arguments);
          return true;
        }),
        valid);
  }
  // An act bound to its owner's anchor is not performed once the owner is gone.
  template <AppAct Op, class F>
  void offer(WeakAnchor::Bound<F> body) {
    add(typeid(Op), Op::name,
        ActBody<Op>([body = std::move(body)](const Op& arguments) mutable { return body.run(arguments); }), true);
  }
  template <AppQuestion Op>
  void offer(std::function<typename Op::Answer(const Op&)> answer) {
    bool valid = static_cast<bool>(answer);
    add(typeid(Op), Op::name, std::move(answer), valid);
  }
  // Declares that `who` performs or asks these operations, and returns the handle that does.
  // The assembled program checks at launch that each has an owner (`unowned`); a part
  // assembled in a test need not. A declaration after that check would escape it, so it
  // throws std::logic_error.
  template <class... Ops>
  requires((AppAct<Ops> || AppQuestion<Ops>)&&...) AppNeeds<Ops...> need(std::string_view who) {
    (addNeed(typeid(Ops), Ops::name, who), ...);
    return AppNeeds<Ops...>(*this);
  }
  // The same for a handle type a class names once: `using Needs = AppNeeds<op::A, op::B>;`
  // then `ops.need<Needs>("who")`.
  template <class Handle>
  requires requires { Handle::kIsAppNeeds; }
  Handle need(std::string_view who) { return Handle::declare(*this, who); }
  // "<operation> (needed by <who>)" for every need nobody offers, in declaration order.
  std::vector<std::string> unowned() const;
  // Throws std::logic_error naming every unowned need. Closes the table to declarations.
  void checkNeeds();

 private:
  friend struct AppOperationsTestAccess;
  template <class... Ops>
  friend class AppNeeds;
  template <class Op>
  using ActBody = std::function<bool(const Op&)>;

  // Runs the act; false when nobody offers it or its owner is gone.
  template <AppAct Op>
  bool perform(const Op& arguments) const {
    auto* body = find<ActBody<Op>>(typeid(Op));
    return body && (*body)(arguments);
  }
  // The answer; nothing when nobody offers the question.
  template <AppQuestion Op>
  std::optional<typename Op::Answer> ask(const Op& arguments) const {
    auto* answer = find<std::function<typename Op::Answer(const Op&)>>(typeid(Op));
    if (!answer) return std::nullopt;
    return (*answer)(arguments);
  }

  struct Need {
    std::type_index type;
    std::string name;
    std::string who;
  };
  void add(std::type_index type, std::string_view name, std::any body, bool valid);
  void addNeed(std::type_index type, std::string_view name, std::string_view who);
  template <class F>
  const F* find(std::type_index type) const {
    auto it = bodies_.find(type);
    return it == bodies_.end() ? nullptr : std::any_cast<F>(&it->second);
  }

  std::map<std::type_index, std::any> bodies_;
  std::vector<Need> needs_;
  bool checked_ = false;
};

// The operations one caller declared with AppOperations::need: it performs and asks those,
// and no others. Copies share the table, which outlives every subsystem.
template <class... Ops>
class AppNeeds {
 public:
  static constexpr bool kIsAppNeeds = true;

  // Runs the act; false when nobody offers it or its owner is gone.
  template <AppAct Op>
  requires(std::same_as<Op, Ops> || ...) bool perform(const Op& arguments = {}) const {
    return operations_->perform(arguments);
  }
  // The answer; nothing when nobody offers the question.
  template <AppQuestion Op>
  requires(std::same_as<Op, Ops> || ...) std::optional<typename Op::Answer> ask(const Op& arguments = {})
  const { return operations_->ask(arguments); }

 private:
  friend class AppOperations;
  explicit AppNeeds(const AppOperations& operations) : operations_(&operations) {}
  static AppNeeds declare(AppOperations& operations, std::string_view who) { return operations.need<Ops...>(who); }

  const AppOperations* operations_;
};

// The operations, grouped by owner. Defaults are what the owner assumes for an argument
// its callers leave out.
namespace op {

// Workspace and onboarding panels.
struct ShowOnboarding {
  static constexpr std::string_view name = "showOnboarding";
  bool resume = false;
  bool operator==(const ShowOnboarding&) const = default;
};
struct HideOnboarding {
  static constexpr std::string_view name = "hideOnboarding";
};
// Collapses the panel and suppresses hovering until the pointer leaves.
struct CollapseOnboarding {
  static constexpr std::string_view name = "collapseOnboarding";
};
struct SetOnboardingDismissed {
  static constexpr std::string_view name = "setOnboardingDismissed";
  bool dismissed = false;
  bool operator==(const SetOnboardingDismissed&) const = default;
};
struct ShowWorkspace {
  static constexpr std::string_view name = "showWorkspace";
  bool expanded = false;
  bool passive = false;
  bool operator==(const ShowWorkspace&) const = default;
};
struct HideWorkspace {
  static constexpr std::string_view name = "hideWorkspace";
  bool suppressHover = false;
  bool idle = true;
  bool operator==(const HideWorkspace&) const = default;
};
struct FlushPendingWorkspaceOpen {
  static constexpr std::string_view name = "flushPendingWorkspaceOpen";
};
struct SetWorkspaceAvailable {
  static constexpr std::string_view name = "setWorkspaceAvailable";
  bool available = false;
  bool operator==(const SetWorkspaceAvailable&) const = default;
};
// The profile picture.
struct SetWorkspaceAvatar {
  static constexpr std::string_view name = "setWorkspaceAvatar";
  std::string avatar;
  bool operator==(const SetWorkspaceAvatar&) const = default;
};
struct ClearWorkspaceProfile {
  static constexpr std::string_view name = "clearWorkspaceProfile";
};
struct SendWorkspaceState {
  static constexpr std::string_view name = "sendWorkspaceState";
};
// The status item and hot key ask this first; when it answers true, the shell does not ask
// the bar page to toggle the workspace.
struct ToggleWorkspace {
  static constexpr std::string_view name = "toggleWorkspace";
  using Answer = bool;
};
// The talk shortcut's spoken name ("" when it has none).
struct TalkKeys {
  static constexpr std::string_view name = "talkKeys";
  using Answer = std::string;
};
// {"agents": [object], "selectedAgentID": text}, as the session hands it to the voice page.
struct WorkspaceAgents {
  static constexpr std::string_view name = "workspaceAgents";
  using Answer = Json;
};
// Re-reads the agents from the backend.
struct RefreshAgentState {
  static constexpr std::string_view name = "refreshAgentState";
};
// The onboarding and workspace panels, left out of screen snapshots.
struct SessionWindowIDs {
  static constexpr std::string_view name = "sessionWindowIDs";
  using Answer = std::vector<int64_t>;
};
// The onboarding page goes to that step, when the page exists.
struct NavigateOnboarding {
  static constexpr std::string_view name = "navigateOnboarding";
  std::string step;
  bool operator==(const NavigateOnboarding&) const = default;
};
// The other application in front when the workspace opened (0 if none).
struct WorkspaceTargetPID {
  static constexpr std::string_view name = "workspaceTargetPID";
  using Answer = int64_t;
};
// Runs in the workspace page once it is ready.
struct EvaluateWorkspaceScript {
  static constexpr std::string_view name = "evaluateWorkspaceScript";
  std::string script;
  bool operator==(const EvaluateWorkspaceScript&) const = default;
};
// The expanded workspace on that view.
struct OpenWorkspace {
  static constexpr std::string_view name = "openWorkspace";
  std::string view;
  std::optional<std::string> section;
  bool operator==(const OpenWorkspace&) const = default;
};
// A toast object for the workspace page; `duration` in seconds, the notice duration when left out.
struct EnqueueToast {
  static constexpr std::string_view name = "enqueueToast";
  std::shared_ptr<const Json> toast;
  std::optional<double> duration;
};
// False from system sleep until wake.
struct RuntimeAwake {
  static constexpr std::string_view name = "runtimeAwake";
  using Answer = bool;
};
// The notch panels (workspace, onboarding, companion) while a modal alert or panel is up:
// each that exists is lowered to the floating level, then gets its own level back.
struct LowerPanelsForModal {
  static constexpr std::string_view name = "lowerPanelsForModal";
};
struct RestorePanelsAfterModal {
  static constexpr std::string_view name = "restorePanelsAfterModal";
};

// Companion. Its shortcuts are in native/companion/shortcut_operations.h.
// The companion shows its onboarding and appears (manual activation).
struct ShowCompanionOnboarding {
  static constexpr std::string_view name = "showCompanionOnboarding";
};
struct HideCompanion {
  static constexpr std::string_view name = "hideCompanion";
  bool animated = true;
  bool operator==(const HideCompanion&) const = default;
};
// The typed-question composer, when open.
struct CloseComposer {
  static constexpr std::string_view name = "closeComposer";
};
// Closes the typed-question composer when open, else opens it.
struct ToggleComposer {
  static constexpr std::string_view name = "toggleComposer";
};
// The shortcut recogniser forgets the taps it has seen.
struct ResetShortcutTaps {
  static constexpr std::string_view name = "resetShortcutTaps";
};
// The companion's colour; nothing before the companion exists.
struct CompanionTint {
  static constexpr std::string_view name = "companionTint";
  using Answer = std::optional<Color>;
};

// Assistant session.
// The agent the running voice or text session talks for; empty for the assistant itself.
struct TovikAgent {
  static constexpr std::string_view name = "tovikAgent";
  using Answer = std::string;
};
struct StopTovikSession {
  static constexpr std::string_view name = "stopTovikSession";
  bool cancelHold = true;
  bool operator==(const StopTovikSession&) const = default;
};
// The proposals of those voice calls, else every one.
struct CancelScreenProposals {
  static constexpr std::string_view name = "cancelScreenProposals";
  std::optional<std::vector<std::string>> callIDs;
  bool operator==(const CancelScreenProposals&) const = default;
};
// The page's proposal object to show for approval.
struct ReviewScreenProposal {
  static constexpr std::string_view name = "reviewScreenProposal";
  std::shared_ptr<const Json> proposal;
};
struct RefreshVoiceInstructions {
  static constexpr std::string_view name = "refreshVoiceInstructions";
};

// Voice engine.
// A voice session is running.
struct VoiceActive {
  static constexpr std::string_view name = "voiceActive";
  using Answer = bool;
};
// The voice engine captures the microphone.
struct VoiceCapturing {
  static constexpr std::string_view name = "voiceCapturing";
  using Answer = bool;
};
// The talk shortcut as the page shows it.
struct SetVoiceTalkKeys {
  static constexpr std::string_view name = "setVoiceTalkKeys";
  std::string keys;
  bool operator==(const SetVoiceTalkKeys&) const = default;
};

// Desktop automation, page dictation, dictation. The dictation shortcut is in
// native/companion/shortcut_operations.h.
struct StopDesktop {
  static constexpr std::string_view name = "stopDesktop";
  bool notify = true;
  bool operator==(const StopDesktop&) const = default;
};
// A desktop automation run is in progress.
struct DesktopRunning {
  static constexpr std::string_view name = "desktopRunning";
  using Answer = bool;
};
struct StopSpeech {
  static constexpr std::string_view name = "stopSpeech";
  bool deliver = false;
  bool operator==(const StopSpeech&) const = default;
};
struct DictationRunning {
  static constexpr std::string_view name = "dictationRunning";
  using Answer = bool;
};
// The dictation pill's window, left out of captures; nothing when it has none.
struct DictationWindowID {
  static constexpr std::string_view name = "dictationWindowID";
  using Answer = std::optional<int64_t>;
};
// The user pressed Escape while dictation is on: cancel it as Escape does.
struct EscapeDictation {
  static constexpr std::string_view name = "escapeDictation";
};
// Stops dictation silently.
struct CancelDictation {
  static constexpr std::string_view name = "cancelDictation";
};

// Phone link and pairing.
// The account session the bar page stored.
struct RemoteAccountStored {
  static constexpr std::string_view name = "remoteAccountStored";
  std::shared_ptr<const Json> session;
};
struct StopRemoteLink {
  static constexpr std::string_view name = "stopRemoteLink";
};
// The link's state to the workspace page.
struct SendRemoteState {
  static constexpr std::string_view name = "sendRemoteState";
};
struct ClosePairing {
  static constexpr std::string_view name = "closePairing";
};
// The unapproved-phone alert hides and may announce every phone again.
struct ResetRemoteAlert {
  static constexpr std::string_view name = "resetRemoteAlert";
};

// Shell.
// Asks the system for the permission or opens its settings pane.
struct RequestPermission {
  static constexpr std::string_view name = "requestPermission";
  std::string permission;
  bool operator==(const RequestPermission&) const = default;
};

// Page services.
struct HideGuidance {
  static constexpr std::string_view name = "hideGuidance";
};
struct EndSelection {
  static constexpr std::string_view name = "endSelection";
};
// `frame` in top-left screen space.
struct ShowDesktopHighlight {
  static constexpr std::string_view name = "showDesktopHighlight";
  Rect frame;
  std::string label;
  bool operator==(const ShowDesktopHighlight&) const = default;
};
// Changes with every highlight shown or hidden; 0 when none is shown.
struct GuidanceOverlay {
  static constexpr std::string_view name = "guidanceOverlay";
  using Answer = int64_t;
};

}  // namespace op
}  // namespace qv
