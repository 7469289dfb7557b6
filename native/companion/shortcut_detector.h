#pragma once
// Turns polled keyboard states into began, ended, tapped and double-tapped events of the four
// shortcut slots. Time comes only from the samples; nothing here reads a clock.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "native/companion/shortcut_model.h"
#include "native/companion/shortcut_rules.h"

namespace qv {

// One polled keyboard state.
struct ShortcutSample {
  ShortcutModifiers modifiers;
  // Down keys among those the detector asks for (ShortcutDetector::keyCodes).
  std::set<uint16_t> keys;
  // Seconds of system uptime.
  double now = 0;
  // Uptime of the latest key press or mouse-button press; modifier changes do not count.
  double lastInput = -std::numeric_limits<double>::infinity();
};

struct ShortcutEvent {
  enum class Kind { began, ended, tapped, doubleTapped };
  Kind kind;
  ShortcutSlot slot;

  static ShortcutEvent began(ShortcutSlot slot) { return {Kind::began, slot}; }
  static ShortcutEvent ended(ShortcutSlot slot) { return {Kind::ended, slot}; }
  static ShortcutEvent tapped(ShortcutSlot slot) { return {Kind::tapped, slot}; }
  static ShortcutEvent doubleTapped(ShortcutSlot slot) { return {Kind::doubleTapped, slot}; }

  friend bool operator==(const ShortcutEvent&, const ShortcutEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShortcutEvent& event);

// Watches one hold trigger.
struct ShortcutHoldGate {
  enum class Transition { began, ended };

  explicit ShortcutHoldGate(ShortcutTrigger trigger, double delay = 0) : trigger(std::move(trigger)), delay(delay) {}

  // Exactly the trigger's modifiers, and its key when it has one; other keys do not matter.
  bool matches(const ShortcutSample& sample) const;
  std::optional<Transition> consume(const ShortcutSample& sample);
  // Starts disarmed when anything of the trigger is already held.
  void beginMonitoring(const ShortcutSample& sample);
  // Drops a hold without an `ended`; the gate waits until everything is released.
  void cancelUntilReleased();

  ShortcutTrigger trigger;
  double delay = 0;
  bool armed = true;
  bool holding = false;

 private:
  bool touched(const ShortcutSample& sample) const;
  std::optional<double> matchedAt_;
};

// Watches one double-tap trigger.
struct ShortcutTapGate {
  enum class Transition { tapped, doubleTapped };

  explicit ShortcutTapGate(ShortcutModifiers modifiers) : modifiers(modifiers) {}

  std::optional<Transition> consume(const ShortcutSample& sample);
  // Forgets the press in progress and any first tap; `armed` stays.
  void reset();
  void beginMonitoring(const ShortcutSample& sample);

  ShortcutModifiers modifiers;
  bool armed = true;

 private:
  std::optional<double> pressStart_;
  ShortcutModifiers peak_;
  bool clean_ = true;
  std::optional<std::pair<double, double>> firstTap_;  // (start, end)
};

class ShortcutDetector {
 public:
  explicit ShortcutDetector(ShortcutConfiguration configuration = ShortcutConfiguration::defaults());

  void beginMonitoring(const ShortcutSample& sample);
  // Ends running holds, rebuilds every gate for the new configuration and starts monitoring
  // with the sample. Returns the `ended` events of the holds that were running.
  std::vector<ShortcutEvent> reconfigure(ShortcutConfiguration configuration, const ShortcutSample& sample);
  // The events of this instant, in slot order.
  std::vector<ShortcutEvent> consume(const ShortcutSample& sample);

  bool holding(ShortcutSlot slot) const;
  bool matches(ShortcutSlot slot, const ShortcutSample& sample) const;
  // The keys to poll into each sample: those of the hold triggers that have one.
  std::set<uint16_t> keyCodes() const;
  void cancelUntilReleased(ShortcutSlot slot);
  void resetTaps();

  const ShortcutConfiguration& configuration() const { return configuration_; }

 private:
  void rebuild();
  ShortcutConfiguration configuration_;
  std::map<ShortcutSlot, ShortcutHoldGate> holds_;
  std::map<ShortcutSlot, ShortcutTapGate> taps_;
};

}  // namespace qv
