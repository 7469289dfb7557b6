#include "native/dictation/dictation_subsystem.h"

#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/page_actions.h"
#include "native/platform/application.h"

namespace qv {

namespace {

std::optional<ShortcutEvent> shortcutEvent(const Json& arguments) {
  static const std::map<std::string, ShortcutEvent::Kind> kinds = {{"began", ShortcutEvent::Kind::began},
                                                                   {"ended", ShortcutEvent::Kind::ended},
                                                                   {"tapped", ShortcutEvent::Kind::tapped},
                                                                   {"doubleTapped", ShortcutEvent::Kind::doubleTapped}};
  auto kind = kinds.find(jsonString(arguments, "kind").value_or(""));
  auto slot = ShortcutSlot::fromRawValue(jsonString(arguments, "slot").value_or(""));
  if (kind == kinds.end() || !slot) return std::nullopt;
  return ShortcutEvent{kind->second, *slot};
}

}  // namespace

DictationSubsystem::DictationSubsystem() = default;
DictationSubsystem::~DictationSubsystem() = default;

void DictationSubsystem::attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) {
  const Platform& p = host.platform();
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

  DictationNeighbours neighbours;
  neighbours.runtimeAwake = [&ops] { return ops.askBool(AppOperation::runtimeAwake, true); };
  neighbours.voiceCapturing = [&ops] { return ops.askBool(AppOperation::voiceCapturing); };
  PageDictation& page = *page_;
  neighbours.pageDictationRunning = [&page] { return page.running(); };
  neighbours.toggleComposer = [&ops] { ops.perform(AppOperation::toggleComposer); };
  // The companion's shortcuts and colour; without a companion each reads as absent.
  neighbours.resetShortcutTaps = [&ops] { ops.perform(AppOperation::resetShortcutTaps); };
  neighbours.shortcutTrigger = [&ops](ShortcutSlot slot) -> std::optional<ShortcutTrigger> {
    auto stored = ops.ask(AppOperation::shortcutTrigger, Json{{"slot", std::string(slot.rawValue())}});
    return stored ? ShortcutTrigger::fromJson(*stored) : std::nullopt;
  };
  neighbours.companionTint = [&ops]() -> std::optional<Color> {
    auto tint = ops.ask(AppOperation::companionTint);
    if (!tint) return std::nullopt;
    auto r = jsonNumber(*tint, "red"), g = jsonNumber(*tint, "green"), b = jsonNumber(*tint, "blue"),
         a = jsonNumber(*tint, "alpha");
    if (!r || !g || !b || !a) return std::nullopt;
    return Color{*r, *g, *b, *a};
  };
  coordinator_ = std::make_unique<DictationCoordinator>(
      DictationCoordinator::Services{main, *p.accessibility, *p.keyboard, *p.keyEvents, *p.systemEvents,
                                     static_cast<int32_t>(p.application->processId()), *dictation_, *indicator_, *ax_},
      std::move(neighbours));
  DictationCoordinator& coordinator = *coordinator_;

  actions.set("dictate", [&page](const Json&, const std::string&, const ScriptMessage&) { page.dictate(); });
  ops.offer(AppOperation::stopSpeech,
            [&page](const Json& a) { page.stopSpeech(jsonBool(a, "deliver").value_or(false)); });
  DictationIndicator& indicator = *indicator_;
  ops.offerQuery(AppOperation::dictationWindowID, [&indicator](const Json&) {
    auto id = indicator.windowID();
    return id ? Json(*id) : Json(nullptr);
  });
  ops.offerQuery(AppOperation::dictationRunning,
                 [&coordinator](const Json&) { return Json(coordinator.dictationGate.mode.has_value()); });
  ops.offer(AppOperation::escapeDictation, [&coordinator](const Json&) {
    if (auto action = coordinator.dictationGate.escape()) coordinator.runDictation(*action);
  });
  ops.offer(AppOperation::cancelDictation, [&coordinator](const Json&) { coordinator.cancelDictation(std::nullopt); });
  ops.offer(AppOperation::dictationShortcut, [&coordinator](const Json& a) {
    if (auto event = shortcutEvent(a)) coordinator.handleShortcut(*event);
  });
  lifecycle.add(
      AppStep::stopEngines, "stopSpeech", [&page] { page.stopSpeech(false); }, StopEnginesOrder::pageDictation);
}

}  // namespace qv
