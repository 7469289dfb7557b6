/*
 * Creates the desktop runner and wires it both ways. Page messages are unpacked here and become
 * calls on the runner, while the runner's callbacks go back out as host events and highlight
 * operations. A message with a missing required member or a member of the wrong type is ignored.
 * The registered lambdas hold the runner by reference, so desktop_ must stay alive as long as they
 * can be called.
 */
#include "native/automation/desktop_automation_subsystem.h"

#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/page_actions.h"

namespace qv {

namespace {
// A member the page may leave out, but must send with the right type when it sends it.
template <class T, class Read>
std::optional<T> optionalMember(const Json& body, std::string_view key, T fallback, Read read, bool& malformed) {
  // An absent member gives the fallback; a wrongly typed one gives nothing and sets malformed. The
  // flag is not cleared here, so callers start it at false and test it before dereferencing the
  // result.
  if (!body.contains(key)) return fallback;
  auto v = read(body, key);
  if (!v) malformed = true;
  return v;
}
}  // namespace

void DesktopAutomationSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) {
  const Platform& platform = host.platform();
  // Tested before anything is created or registered, so a throw leaves desktop_ empty.
  if (!platform.accessibility || !platform.workspace || !platform.permissions || !platform.screenCapture ||
      !platform.screens || !platform.input)
    throw std::logic_error("desktop automation needs accessibility, the workspace, capture and synthetic input");
  desktop_ = std::make_unique<DesktopAutomation>(platform, host.mainQueue(), host.clock(), static_cast<int>(getpid()));
  DesktopAutomation& desktop = *desktop_;
  AppOperations& ops = host.operations();
  auto needs = ops.need<op::ShowDesktopHighlight, op::HideGuidance>("desktop automation");

  desktop.event = [&host](const Json& payload) { host.sendEvent("nativeDesktop", payload); };
  desktop.highlight = [needs](const Rect& r, const std::string& label) {
    needs.perform(op::ShowDesktopHighlight{.frame = r, .label = label});
  };
  desktop.clearHighlight = [needs] { needs.perform(op::HideGuidance{}); };

  ops.offer<op::StopDesktop>([&desktop](const op::StopDesktop& a) { desktop.stop(a.notify); });
  ops.offer<op::DesktopRunning>([&desktop](const op::DesktopRunning&) { return desktop.runID().has_value(); });
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::stopDesktopAutomation, "stopDesktopAutomation",
                [&desktop] { desktop.stop(false); });

  actions.setBody("desktopApps", [&desktop](const Json&) { desktop.apps(); });
  actions.setBody("desktopPermission", [&desktop](const Json& b) {
    bool malformed = false;
    auto kind = optionalMember<std::string>(b, "permission", "", jsonString, malformed);
    if (!malformed) desktop.requestPermission(*kind);
  });
  actions.setBody("desktopStart", [&desktop](const Json& b) {
    bool malformed = false;
    auto id = jsonString(b, "id");
    // Read twice because two failures differ: 12.5 truncates to 12, so integral is false and the
    // message is ignored, while a whole number that processIDMember turns down still starts with
    // 0.
    auto pid = PageMessages::processIDMember(b, "pid");
    auto number = jsonNumber(b, "pid");
    bool integral = number && std::isfinite(*number) && std::trunc(*number) == *number;
    auto mode = optionalMember<std::string>(b, "mode", "tutorial", jsonString, malformed);
    // A whole number that is no process id names no app: the start is refused as for an
    // unsupported one (process id 0), ending the current run.
    if (id && integral && !malformed) desktop.start(*id, pid ? static_cast<int32_t>(*pid) : 0, *mode);
  });
  actions.setBody("desktopAct", [&desktop](const Json& b) {
    bool malformed = false;
    auto id = jsonString(b, "id"), snapshot = jsonString(b, "snapshotID");
    const Json* step = jsonObject(b, "step");
    // Leaving the member out means not approved. A value that is not a boolean drops the whole
    // step instead of being read as either answer.
    auto approved = optionalMember<bool>(b, "approved", false, jsonBool, malformed);
    if (id && snapshot && step && !malformed) desktop.act(*id, *snapshot, *step, *approved);
  });
  actions.setBody("desktopGuide", [&desktop](const Json& b) {
    auto id = jsonString(b, "id"), snapshot = jsonString(b, "snapshotID");
    const Json* step = jsonObject(b, "step");
    if (id && snapshot && step) desktop.guide(*id, *snapshot, *step);
  });
  actions.setBody("desktopCheck", [&desktop](const Json&) { desktop.check(); });
  actions.setBody("desktopStop", [&desktop](const Json&) { desktop.stop(true); });
}

}  // namespace qv
