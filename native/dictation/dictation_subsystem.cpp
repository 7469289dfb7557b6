/*
 * Builds the dictation objects from the platform services and connects them to the rest of the
 * application, all within attach(). The helpers are made first because the coordinator keeps
 * references to them, and page dictation precedes it because the coordinator asks whether it is
 * running. The registered handlers hold references to these objects, so they may be called only
 * while this subsystem lives.
 */
#include "native/dictation/dictation_subsystem.h"

#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/page_actions.h"
#include "native/companion/shortcut_operations.h"
#include "native/platform/application.h"

namespace qv {

DictationSubsystem::DictationSubsystem() = default;
DictationSubsystem::~DictationSubsystem() = default;

void DictationSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) {
  const Platform& p = host.platform();
  // The pointers are dereferenced below; a missing one throws here, before any object exists or
  // any handler is registered.
  if (!p.permissions || !p.audio || !p.speechRecognition || !p.accessibility || !p.pasteboard || !p.input ||
      !p.keyboard || !p.keyEvents || !p.systemEvents || !p.windows || !p.screens || !p.application)
    throw std::logic_error(
        "dictation needs permissions, audio, speech recognition, accessibility, the pasteboard, "
        "input, the keyboard, key events, system events, windows, screens and the application");
  Executor& main = host.mainQueue();
  AppOperations& ops = host.operations();

  dictation_ = std::make_unique<OnDeviceDictation>(
      OnDeviceDictation::Services{main, host.clock(), *p.permissions, *p.audio, *p.speechRecognition});
  indicator_ = std::make_unique<DictationIndicator>(DictationIndicator::Services{*p.windows, *p.screens, main});
  ax_ = std::make_unique<DictationAX>(DictationAX::Services{*p.accessibility, *p.pasteboard, *p.input, main});
  page_ = std::make_unique<PageDictation>(
      PageDictation::Services{main, *p.permissions, *p.audio, *p.speechRecognition,
                              [&host](const std::string& name, const std::string& text) { host.sendJS(name, text); }});

  // Refers to the object itself, not to the member pointer, so the handlers need no access to this
  // subsystem.
  PageDictation& page = *page_;
  coordinator_ = std::make_unique<DictationCoordinator>(
      DictationCoordinator::Services{main, *p.accessibility, *p.keyboard, *p.keyEvents, *p.systemEvents,
                                     static_cast<int32_t>(p.application->processId()), *dictation_, *indicator_, *ax_},
      ops.need<DictationCoordinator::Needs>("dictation"), [&page] { return page.running(); });
  DictationCoordinator& coordinator = *coordinator_;

  actions.set("dictate", [&page](const Json&, const std::string&, const ScriptMessage&) { page.dictate(); });
  ops.offer<op::StopSpeech>([&page](const op::StopSpeech& a) { page.stopSpeech(a.deliver); });
  DictationIndicator& indicator = *indicator_;
  ops.offer<op::DictationWindowID>([&indicator](const op::DictationWindowID&) -> std::optional<int64_t> {
    auto id = indicator.windowID();
    if (!id) return std::nullopt;
    return *id;
  });
  // Reads the gate rather than the microphone: the mode is set as soon as a start is handed out,
  // so this is already true before capture begins.
  ops.offer<op::DictationRunning>(
      [&coordinator](const op::DictationRunning&) { return coordinator.dictationGate.mode.has_value(); });
  // An idle gate returns no action, so Escape then does nothing; otherwise the mode is already
  // cleared when the cancel runs.
  ops.offer<op::EscapeDictation>([&coordinator](const op::EscapeDictation&) {
    if (auto action = coordinator.dictationGate.escape()) coordinator.runDictation(*action);
  });
  ops.offer<op::CancelDictation>(
      [&coordinator](const op::CancelDictation&) { coordinator.cancelDictation(std::nullopt); });
  ops.offer<op::DictationShortcut>(
      [&coordinator](const op::DictationShortcut& a) { coordinator.handleShortcut(a.event); });
  // Passing false drops the transcript, so the page gets no text while the application quits.
  lifecycle.add(AppPhase::quitBeforeHotKey, QuitBeforeHotKeyOrder::stopSpeech, "stopSpeech",
                [&page] { page.stopSpeech(false); });
}

}  // namespace qv
