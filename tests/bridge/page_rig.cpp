/*
 * Builds an application delegate over a headless platform in a temporary folder and drives it as a
 * web page would, by posting messages to its web views and reading back the scripts evaluated in
 * the bar page. The constructor attaches the subsystems, registers the recorders, launches, and
 * then empties the records, so a test sees what it caused itself. Work queued on the manual
 * executor waits until run, barCalls, clear or pumpUntil turns it.
 */
#include "tests/bridge/page_rig.h"

#include "native/companion/shortcut_operations.h"
#include "tests/support/page_message.h"
#include "tests/support/pump.h"

namespace qv::test {

PageRig::PageRig(int64_t port, bool withServices, std::vector<std::unique_ptr<AppSubsystem>> subsystems) {
  HeadlessPlatform::Options o;
  o.facts.bundlePath = dir / "Quorvel.app";
  o.facts.resourceFolder = dir / "resources";
  o.facts.environment = processEnvironment();
  // Set after the process environment is copied in, so a value inherited from the shell cannot win
  // over the temporary folder.
  o.facts.environment["QV_DATA_DIR"] = (dir / "data").string();
  o.facts.environment["QV_PORT"] = std::to_string(port);
  std::filesystem::create_directories(dir / "data");
  platform = std::make_unique<HeadlessPlatform>(o);
  // Each page load reports done at once with an empty result, so launching waits for no real page.
  platform->webViews.configure(main, [](const std::string&, PageLoadDone done) { done({}); });
  Platform p = platform->platform();
  // Swapped in on the local copy before the delegate receives it, so process launches are
  // recorded.
  p.processes = &launcher;
  delegate = std::make_unique<AppDelegate>(AppDelegate::Services{p, main, clock, http});
  if (withServices) {
    auto s = std::make_unique<PageServices>();
    // The raw pointer is taken before the move; the delegate owns the object, and services stays
    // null when withServices is false.
    services = s.get();
    delegate->attach(std::move(s));
  }
  for (auto& subsystem : subsystems) delegate->attach(std::move(subsystem));
  // Every act nobody here offers is recorded.
  recordOperations<op::ShowOnboarding, op::HideOnboarding, op::CollapseOnboarding, op::SetOnboardingDismissed,
                   op::ShowWorkspace, op::HideWorkspace, op::FlushPendingWorkspaceOpen, op::SetWorkspaceAvailable,
                   op::SetWorkspaceAvatar, op::ClearWorkspaceProfile, op::SendWorkspaceState, op::RefreshAgentState,
                   op::NavigateOnboarding, op::EvaluateWorkspaceScript, op::OpenWorkspace, op::EnqueueToast,
                   op::LowerPanelsForModal, op::RestorePanelsAfterModal, op::ShowCompanionOnboarding, op::HideCompanion,
                   op::CloseComposer, op::ToggleComposer, op::ResetShortcutTaps, op::StopTovikSession,
                   op::CancelScreenProposals, op::ReviewScreenProposal, op::RefreshVoiceInstructions,
                   op::SetVoiceTalkKeys, op::StopDesktop, op::StopSpeech, op::EscapeDictation, op::CancelDictation,
                   op::RemoteAccountStored, op::StopRemoteLink, op::SendRemoteState, op::ClosePairing,
                   op::ResetRemoteAlert, op::RequestPermission, op::HideGuidance, op::EndSelection,
                   op::ShowDesktopHighlight, op::DictationShortcut>(delegate->operations(), performed);
  for (const char* name : {"nativeProfileAvatar", "nativeAccountSession", "nativeAccountSessionError",
                           "nativeAccountStored", "nativeCodingTool", "nativeSetupPermissions"})
    delegate->listenToEvent(name, [this, name](const Json& payload) { events.emplace_back(name, payload); });
  delegate->applicationDidFinishLaunching();
  onboarding_ = delegate->makePageWebView(PageMessages::Sender::onboarding, Rect(), nullptr);
  workspace_ = delegate->makePageWebView(PageMessages::Sender::workspace, Rect(), nullptr);
  run();
  clear();
}

PageRig::~PageRig() {
  // The delegate, which owns services, is still alive here, since members are destroyed after this
  // body.
  if (services) services->hideGuidance();
}

void PageRig::post(Json body, PageMessages::Sender from) {
  WebView* view = from == PageMessages::Sender::onboarding  ? onboarding_.get()
                  : from == PageMessages::Sender::workspace ? workspace_.get()
                                                            : delegate->barWebView();
  static_cast<HeadlessWebView*>(view)->postMessage(PageMessages::handlerName, std::move(body),
                                                   test::pageFrame(from, delegate->port()));
}

std::vector<std::pair<std::string, std::string>> PageRig::barCalls() {
  run();
  // window.<name> && window.<name>((["<text>"])[0])
  std::vector<std::pair<std::string, std::string>> out;
  // For window.nativeError && window.nativeError((["x"])[0]) the name runs from index 7 to the
  // first space, head ends after the two opening brackets, and the last 5 characters are dropped,
  // which leaves ["x"] to parse. Scripts of another shape are skipped.
  for (const auto& script : web().evaluatedScripts()) {
    if (!script.starts_with("window.") || !script.ends_with(")[0])")) continue;
    size_t nameEnd = script.find(' ');
    if (nameEnd == std::string::npos) continue;
    std::string name = script.substr(7, nameEnd - 7);
    std::string head = "window." + name + " && window." + name + "((";
    if (!script.starts_with(head)) continue;
    auto array = parseJson(std::string_view(script).substr(head.size(), script.size() - head.size() - 5));
    if (array && array->is_array() && array->size() == 1 && (*array)[0].is_string())
      out.emplace_back(name, (*array)[0].get<std::string>());
  }
  return out;
}

void PageRig::clear() {
  // Run first, so that scripts and events still queued are dropped too and do not turn up in the
  // next check.
  run();
  web().clearEvaluatedScripts();
  performed.clear();
  events.clear();
}

bool PageRig::pumpUntil(const std::function<bool()>& done, double seconds) {
  return test::pumpUntil(main, done, {.realSeconds = seconds});
}

}  // namespace qv::test
