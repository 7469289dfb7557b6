#include "native/dictation/dictation_coordinator.h"

#include "native/platform/key_events.h"
#include "native/platform/keyboard_state.h"
#include "native/platform/system_events.h"

namespace qv {

DictationCoordinator::DictationCoordinator(Services services, Needs needs, std::function<bool()> pageDictationRunning)
    : services_(services), needs_(needs), pageDictationRunning_(std::move(pageDictationRunning)) {}

DictationCoordinator::~DictationCoordinator() {
  if (dictationEscapeMonitor_) services_.keyEvents.removeMonitor(*dictationEscapeMonitor_);
  dictationLimit_.cancel();
}

void DictationCoordinator::handleShortcut(const ShortcutEvent& event) {
  if (!needs_.ask(op::RuntimeAwake{}).value_or(true)) return;
  if (event.slot == ShortcutSlot::text &&
      (event.kind == ShortcutEvent::Kind::began || event.kind == ShortcutEvent::Kind::doubleTapped)) {
    needs_.perform(op::ToggleComposer{});
    return;
  }
  if (auto action = dictationGate.consume(event)) runDictation(*action);
}

void DictationCoordinator::runDictation(const DictationGate::Action& action) {
  switch (action.kind) {
    case DictationGate::Action::Kind::start:
      startDictation(action.mode);
      return;
    case DictationGate::Action::Kind::finish:
      finishDictation();
      return;
    case DictationGate::Action::Kind::cancel:
      cancelDictation("Dictation cancelled. Nothing was typed.");
      return;
  }
}

void DictationCoordinator::failure(const std::string& sentence) {
  dictationGate.reset();
  services_.dictationIndicator.notify(sentence, refusalSeconds);
}

std::optional<ShortcutTrigger> DictationCoordinator::trigger(ShortcutSlot slot) const {
  return needs_.ask(op::ShortcutTrigger{.slot = slot}).value_or(std::nullopt);
}

void DictationCoordinator::startDictation(DictationGate::Mode mode) {
  needs_.perform(op::ResetShortcutTaps{});
  if (needs_.ask(op::VoiceCapturing{}).value_or(false) || (pageDictationRunning_ && pageDictationRunning_()) ||
      services_.dictation.active()) {
    failure("Something else is using the microphone.");
    return;
  }
  // The system's Accessibility prompt only on the first start of the run.
  bool prompt = !dictationAskedAccessibility;
  dictationAskedAccessibility = true;
  bool trusted = prompt ? services_.accessibility.requestTrust() : services_.accessibility.isTrusted();
  if (!trusted) {
    failure("Allow Accessibility so dictation can type into your apps.");
    return;
  }
  if (AXElement element = services_.dictationAX.focusedElement())
    dictationTarget = Target{element, services_.dictationAX.describe(element)};
  else
    dictationTarget.reset();
  if (services_.keyboard.isSecureEventInputEnabled() || (dictationTarget && dictationTarget->focus.secure)) {
    dictationTarget.reset();
    failure(DictationPolicy::passwordField);
    return;
  }
  const uint64_t generation = ++dictationGeneration_;
  services_.dictation.authorize(anchor_.bind(
      [this, generation, mode](std::optional<std::string> refusal) { authorized(generation, mode, refusal); }));
}

void DictationCoordinator::authorized(uint64_t generation, DictationGate::Mode mode,
                                      const std::optional<std::string>& refusal) {
  using Mode = DictationGate::Mode;
  if (dictationGeneration_ != generation) return;
  if (refusal) {
    dictationTarget.reset();
    failure(*refusal);
    return;
  }
  if (dictationGate.mode != mode) {
    // Let go, or finished, while the permission prompts were up.
    dictationTarget.reset();
    auto t = trigger(mode == Mode::hold ? ShortcutSlot::dictate : ShortcutSlot::handsFree);
    services_.dictationIndicator.notify(
        "Dictation is ready. " + (t ? t->text() : std::string("Hold fn \u2303 control")) + " to dictate.",
        refusalSeconds);
    return;
  }
  services_.dictation.onLevel = anchor_.bind(
      [this](float level) { services_.dictationIndicator.level(level, services_.systemEvents.reduceMotion()); });
  if (auto sentence = services_.dictation.start()) {
    dictationTarget.reset();
    failure(*sentence);
    return;
  }
  std::string label;
  if (mode == Mode::hold) {
    label = "Dictating \u00b7 release to type";
  } else {
    auto t = trigger(ShortcutSlot::handsFree);
    label = "Dictating \u00b7 press " + (t ? t->spoken() : std::string("fn + Control")) + " to stop";
  }
  std::optional<Color> tint = needs_.ask(op::CompanionTint{}).value_or(std::nullopt);
  services_.dictationIndicator.show(label, tint.value_or(defaultTint));

  if (!dictationEscapeMonitor_) {
    dictationEscapeMonitor_ = services_.keyEvents.addGlobalKeyDownMonitor([this](const KeyDownEvent& event) {
      if (event.keyCode != escapeKeyCode) return;
      services_.main.post(anchor_.bind([this] {
        if (auto action = dictationGate.escape()) runDictation(*action);
      }));
    });
  }
  dictationLimit_.cancel();
  dictationLimit_ = services_.main.postAfter(limit, anchor_.bind([this, generation] {
    // The limit types what was heard; it does not cancel.
    if (dictationGeneration_ != generation || !dictationGate.mode) return;
    dictationGate.reset();
    finishDictation();
  }));
}

void DictationCoordinator::stopDictationMonitors() {
  if (dictationEscapeMonitor_) services_.keyEvents.removeMonitor(*dictationEscapeMonitor_);
  dictationEscapeMonitor_.reset();
  dictationLimit_.cancel();
  dictationLimit_ = {};
}

void DictationCoordinator::finishDictation() {
  stopDictationMonitors();
  if (!services_.dictation.active()) {
    if (dictationTarget) {
      dictationTarget.reset();
      services_.dictationIndicator.hide();
    }
    return;
  }
  const uint64_t generation = dictationGeneration_;
  services_.dictation.finish(anchor_.bind([this, generation](std::string text) {
    if (dictationGeneration_ == generation) insertDictation(DictationText::clean(text));
  }));
}

void DictationCoordinator::insertDictation(const std::string& text) {
  std::optional<Target> captured = std::move(dictationTarget);
  dictationTarget.reset();
  AXElement current = services_.dictationAX.focusedElement();
  bool sameElement = captured && current && captured->element == current;
  std::optional<DictationFocus> currentFocus;
  if (current) currentFocus = services_.dictationAX.describe(current);
  DictationPlan plan =
      DictationPolicy::plan(text, services_.keyboard.isSecureEventInputEnabled(), services_.accessibility.isTrusted(),
                            captured ? std::optional<DictationFocus>(captured->focus) : std::nullopt, currentFocus,
                            sameElement, services_.ownPID);
  switch (plan.kind) {
    case DictationPlan::Kind::accessibility:
      if (!services_.dictationAX.insert(text, captured->element)) services_.dictationAX.paste(text);
      services_.dictationIndicator.hide();
      return;
    case DictationPlan::Kind::paste:
      services_.dictationAX.paste(text);
      services_.dictationIndicator.hide();
      return;
    case DictationPlan::Kind::refuse:
      services_.dictationIndicator.notify(plan.message, refusalSeconds);
      return;
  }
}

void DictationCoordinator::cancelDictation(const std::optional<std::string>& message) {
  ++dictationGeneration_;
  dictationGate.reset();
  services_.dictation.cancel();
  dictationTarget.reset();
  stopDictationMonitors();
  if (message)
    services_.dictationIndicator.notify(*message, cancelSeconds);
  else
    services_.dictationIndicator.hide();
}

}  // namespace qv
