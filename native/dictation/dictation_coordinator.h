#pragma once
// System dictation from shortcut to typed text: shortcut events become gate actions; a start
// checks the microphone, Accessibility and the focused element, keeps that element, asks
// for the permissions and starts the recognition session with the pill and its level bars;
// Escape cancels and 120 s finish; the cleaned transcript is typed into the kept element
// through accessibility or paste, or one sentence says why not. Stale work of an earlier
// attempt is recognised by the generation token. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "native/base/executor.h"
#include "native/bridge/app_operations.h"
#include "native/companion/shortcut_operations.h"
#include "native/dictation/dictation_ax.h"
#include "native/dictation/dictation_indicator.h"
#include "native/dictation/dictation_policy.h"
#include "native/dictation/on_device_dictation.h"

namespace qv {

class KeyEventMonitors;
class KeyboardState;
class SystemEvents;

class DictationCoordinator final {
 public:
  struct Services {
    Executor& main;
    Accessibility& accessibility;
    KeyboardState& keyboard;
    KeyEventMonitors& keyEvents;
    SystemEvents& systemEvents;
    int32_t ownPID;
    OnDeviceDictation& dictation;
    DictationIndicator& dictationIndicator;
    DictationAX& dictationAX;
  };
  static constexpr double limit = 120;
  static constexpr double refusalSeconds = 4;
  static constexpr double cancelSeconds = 2;
  static constexpr uint16_t escapeKeyCode = 53;
  // The companion's default colour, for the pill without a companion controller.
  static constexpr Color defaultTint{176 / 255.0, 153 / 255.0, 1, 1};

  // The neighbours are asked through `needs`; one that nobody offers reads as: awake,
  // nothing else on the microphone, no companion controller. `pageDictationRunning` is the
  // page dictation beside this coordinator, absent when there is none.
  // What dictation performs and asks of the others.
  using Needs = AppNeeds<op::RuntimeAwake, op::VoiceCapturing, op::ToggleComposer, op::ResetShortcutTaps,
                         op::ShortcutTrigger, op::CompanionTint>;
  DictationCoordinator(Services services, Needs needs, std::function<bool()> pageDictationRunning = nullptr);
  ~DictationCoordinator();
  DictationCoordinator(const DictationCoordinator&) = delete;
  DictationCoordinator& operator=(const DictationCoordinator&) = delete;

  void handleShortcut(const ShortcutEvent& event);
  void runDictation(const DictationGate::Action& action);
  void startDictation(DictationGate::Mode mode);
  void stopDictationMonitors();
  void finishDictation();
  void insertDictation(const std::string& text);
  // Aborts everything; no message means silently.
  void cancelDictation(const std::optional<std::string>& message);

  DictationGate dictationGate;
  struct Target {
    AXElement element;
    DictationFocus focus;
  };
  std::optional<Target> dictationTarget;
  bool dictationAskedAccessibility = false;

 private:
  friend struct DictationCoordinatorTestAccess;

  void failure(const std::string& sentence);
  void authorized(uint64_t generation, DictationGate::Mode mode, const std::optional<std::string>& refusal);
  std::optional<ShortcutTrigger> trigger(ShortcutSlot slot) const;

  Services services_;
  Needs needs_;
  std::function<bool()> pageDictationRunning_;
  uint64_t dictationGeneration_ = 0;
  std::optional<int> dictationEscapeMonitor_;
  TaskHandle dictationLimit_;
  WeakAnchor anchor_;
};

}  // namespace qv
