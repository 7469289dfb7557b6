/*
 * Runs one small state machine per shortcut slot: hold combos get a hold gate, other triggers a
 * tap gate. The detector offers each sample to the gates in slot order and turns their transitions
 * into events. Gates judge by time differences between samples, so samples must arrive in time
 * order. Monitoring should begin with a current sample, so that keys already down are not taken
 * for a fresh press.
 */
#include "native/companion/shortcut_detector.h"

namespace qv {

std::ostream& operator<<(std::ostream& out, const ShortcutEvent& event) {
  switch (event.kind) {
    case ShortcutEvent::Kind::began:
      out << "began";
      break;
    case ShortcutEvent::Kind::ended:
      out << "ended";
      break;
    case ShortcutEvent::Kind::tapped:
      out << "tapped";
      break;
    case ShortcutEvent::Kind::doubleTapped:
      out << "doubleTapped";
      break;
  }
  return out << "(" << event.slot << ")";
}

bool ShortcutHoldGate::matches(const ShortcutSample& sample) const {
  if (sample.modifiers != trigger.modifiers) return false;
  return !trigger.keyCode || sample.keys.count(*trigger.keyCode) > 0;
}

// Looser than matches: one of the trigger's modifiers, or its key, is enough. Rearming relies on
// this to demand a full release.
bool ShortcutHoldGate::touched(const ShortcutSample& sample) const {
  if (!(sample.modifiers & trigger.modifiers).isEmpty()) return true;
  return trigger.keyCode && sample.keys.count(*trigger.keyCode) > 0;
}

std::optional<ShortcutHoldGate::Transition> ShortcutHoldGate::consume(const ShortcutSample& sample) {
  bool m = matches(sample);
  // Checked before anything else so that a running hold gets its `ended`. An extra modifier also
  // breaks the match; the trigger is then still touched, so the gate stays disarmed until it is
  // let go.
  if (holding && !m) {
    holding = false;
    armed = !touched(sample);
    return Transition::ended;
  }
  if (!touched(sample)) {
    armed = true;
    matchedAt_.reset();
    return std::nullopt;
  }
  // A larger combination spoils the press: for trigger A+B, holding A+B+C and then dropping C does
  // not begin a hold.
  if (!sample.modifiers.isSubset(trigger.modifiers)) {
    armed = false;
    matchedAt_.reset();
    return std::nullopt;
  }
  // A partial press leaves `armed` alone but restarts the delay, which must pass in one unbroken
  // match.
  if (!armed || !m) {
    matchedAt_.reset();
    return std::nullopt;
  }
  if (delay > 0) {
    // With a delay of 0.3 and a first match at 10.0, a sample at 10.2 still waits and one at 10.4
    // begins the hold.
    if (!matchedAt_) matchedAt_ = sample.now;
    if (sample.now - *matchedAt_ < delay) return std::nullopt;
  }
  holding = true;
  armed = false;
  matchedAt_.reset();
  return Transition::began;
}

// Drops a running hold silently; a caller that needs its `ended` must collect it first, as
// reconfigure does.
void ShortcutHoldGate::beginMonitoring(const ShortcutSample& sample) {
  holding = false;
  matchedAt_.reset();
  armed = !touched(sample);
}

void ShortcutHoldGate::cancelUntilReleased() {
  holding = false;
  armed = false;
  matchedAt_.reset();
}

std::optional<ShortcutTapGate::Transition> ShortcutTapGate::consume(const ShortcutSample& sample) {
  // Expiry waits while a press is in progress, since the gap is measured to the start of the
  // second press, not its release.
  if (!pressStart_ && firstTap_ && sample.now - firstTap_->second > ShortcutTiming::tapGap) firstTap_.reset();

  if (sample.modifiers.isEmpty()) {
    if (!pressStart_) {
      armed = true;
      return std::nullopt;
    }
    double start = *pressStart_;
    bool wasArmed = armed;
    // The press is judged on release. `peak_` gathers all modifiers seen, so they may go down one
    // by one but must add up to exactly the trigger, and a key or mouse press since the start
    // disqualifies it.
    bool isTap =
        clean_ && peak_ == modifiers && sample.now - start <= ShortcutTiming::tapPress && sample.lastInput < start;
    pressStart_.reset();
    peak_ = ShortcutModifiers();
    clean_ = true;
    armed = true;
    if (!wasArmed || !isTap) {
      firstTap_.reset();
      return std::nullopt;
    }
    // Input must predate the first tap too. With taps starting at 10.0 and 10.3, a key press at
    // 10.2 makes the second one a new first tap, reported as `tapped`.
    if (firstTap_ && start - firstTap_->second <= ShortcutTiming::tapGap && sample.lastInput < firstTap_->first) {
      // Cleared so that a third tap starts a new pair.
      firstTap_.reset();
      return Transition::doubleTapped;
    }
    firstTap_ = std::make_pair(start, sample.now);
    return Transition::tapped;
  }

  // Any modifier opens a press, even one outside the trigger, so that a mixed press is seen whole
  // and rejected.
  if (!pressStart_) pressStart_ = sample.now;
  peak_.insert(sample.modifiers);
  if (!sample.modifiers.isSubset(modifiers)) clean_ = false;
  return std::nullopt;
}

void ShortcutTapGate::reset() {
  pressStart_.reset();
  peak_ = ShortcutModifiers();
  clean_ = true;
  firstTap_.reset();
}

void ShortcutTapGate::beginMonitoring(const ShortcutSample& sample) {
  reset();
  // A press already under way is not trusted: its release only arms the gate.
  armed = sample.modifiers.isEmpty();
}

ShortcutDetector::ShortcutDetector(ShortcutConfiguration configuration) : configuration_(std::move(configuration)) {
  rebuild();
}

// New gates start armed whatever is held, so beginMonitoring has to follow, as in reconfigure.
void ShortcutDetector::rebuild() {
  holds_.clear();
  taps_.clear();
  for (auto slot : ShortcutSlot::allCases()) {
    ShortcutTrigger trigger = configuration_[slot];
    if (trigger.kind == ShortcutTrigger::Kind::holdCombo) {
      holds_.emplace(slot, ShortcutHoldGate(trigger, configuration_.holdDelay(slot)));
    } else {
      taps_.emplace(slot, ShortcutTapGate(trigger.modifiers));
    }
  }
}

void ShortcutDetector::beginMonitoring(const ShortcutSample& sample) {
  for (auto& [slot, gate] : holds_) gate.beginMonitoring(sample);
  for (auto& [slot, gate] : taps_) gate.beginMonitoring(sample);
}

std::vector<ShortcutEvent> ShortcutDetector::reconfigure(ShortcutConfiguration configuration,
                                                         const ShortcutSample& sample) {
  std::vector<ShortcutEvent> events;
  // Must come before the rebuild, which discards the gates that know which holds are running.
  for (auto slot : ShortcutSlot::allCases()) {
    if (holding(slot)) events.push_back(ShortcutEvent::ended(slot));
  }
  configuration_ = std::move(configuration);
  rebuild();
  beginMonitoring(sample);
  return events;
}

// A slot has a gate in only one of the two maps, so it yields at most one event per sample.
std::vector<ShortcutEvent> ShortcutDetector::consume(const ShortcutSample& sample) {
  std::vector<ShortcutEvent> events;
  for (auto slot : ShortcutSlot::allCases()) {
    if (auto it = holds_.find(slot); it != holds_.end()) {
      if (auto t = it->second.consume(sample)) {
        events.push_back(*t == ShortcutHoldGate::Transition::began ? ShortcutEvent::began(slot)
                                                                   : ShortcutEvent::ended(slot));
      }
    }
    if (auto it = taps_.find(slot); it != taps_.end()) {
      if (auto t = it->second.consume(sample)) {
        events.push_back(*t == ShortcutTapGate::Transition::tapped ? ShortcutEvent::tapped(slot)
                                                                   : ShortcutEvent::doubleTapped(slot));
      }
    }
  }
  return events;
}

// False for a slot with a tap trigger, as it has no hold gate.
bool ShortcutDetector::holding(ShortcutSlot slot) const {
  auto it = holds_.find(slot);
  return it != holds_.end() && it->second.holding;
}

bool ShortcutDetector::matches(ShortcutSlot slot, const ShortcutSample& sample) const {
  auto it = holds_.find(slot);
  return it != holds_.end() && it->second.matches(sample);
}

std::set<uint16_t> ShortcutDetector::keyCodes() const {
  std::set<uint16_t> codes;
  for (const auto& [slot, gate] : holds_) {
    // Triggers made of modifiers alone add nothing, and a key shared by two slots appears once.
    if (gate.trigger.keyCode) codes.insert(*gate.trigger.keyCode);
  }
  return codes;
}

void ShortcutDetector::cancelUntilReleased(ShortcutSlot slot) {
  if (auto it = holds_.find(slot); it != holds_.end()) it->second.cancelUntilReleased();
}

void ShortcutDetector::resetTaps() {
  for (auto& [slot, gate] : taps_) gate.reset();
}

}  // namespace qv
