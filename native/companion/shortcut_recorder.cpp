/*
 * Turns polled modifier states and key presses into one candidate trigger for a slot. consume
 * follows a press from the first modifier down to the last one up, collecting the modifiers in
 * peak_, and tells taps from holds by time; key handles cancel and save or makes a candidate with
 * a key. Both set candidates through propose, which has the rules judge them at once. lastTap_
 * carries a first tap over to the next press, and nothing is recorded until a sample without
 * modifiers has armed the recorder.
 */
#include "native/companion/shortcut_recorder.h"

#include "native/base/json.h"

namespace qv {

// Replaces the earlier problem as well, including a refusal passed to reject, so the two fields
// describe the same trigger.
void ShortcutRecorder::propose(const ShortcutTrigger& trigger, const ShortcutConfiguration& configuration) {
  candidate = trigger;
  problem = ShortcutRules::problem(trigger, slot, configuration);
}

// Holds the changing parts of what payload shows. Timing state is left out, so a poll that only
// moves time along does not report a change.
std::tuple<uint64_t, std::string, std::string, bool> ShortcutRecorder::snapshot() const {
  return {held.rawValue(), candidate ? candidate->text() : std::string(), problem ? problem->message() : std::string(),
          awaitingTap};
}

bool ShortcutRecorder::consume(const ShortcutSample& sample, const ShortcutConfiguration& configuration) {
  auto before = snapshot();
  held = sample.modifiers;

  if (!armed) {
    if (sample.modifiers.isEmpty()) armed = true;
  } else if (sample.modifiers.isEmpty() && !pressStart_) {
    // A lone quick tap that no second tap followed ends as a hold candidate of its modifiers.
    if (awaitingTap && lastTap_ && sample.now - lastTap_->end > ShortcutTiming::tapGap) {
      awaitingTap = false;
      ShortcutModifiers tapped = lastTap_->modifiers;
      lastTap_.reset();
      // A tap of two or more modifiers proposed its hold on release already. After a lone
      // modifier's tap the candidate is empty, so its hold is proposed here and the rules answer
      // with singleModifierHold.
      if (!candidate) propose(ShortcutTrigger::hold(tapped), configuration);
    }
  } else if (sample.modifiers.isEmpty()) {
    double start = *pressStart_;
    pressStart_.reset();
    // A press during which a key came in already has its candidate; letting go of the modifiers
    // must not count as a tap.
    if (!keyed_) {
      if (sample.now - start <= ShortcutTiming::tapPress) {
        // The gap runs from the first tap's release to the second press. Released at 1.00, pressed
        // at 1.20 and released at 1.30 is a double tap: the gap is 0.20 and the press 0.10, both
        // within 0.35.
        if (lastTap_ && lastTap_->modifiers == peak_ && start - lastTap_->end <= ShortcutTiming::tapGap) {
          lastTap_.reset();
          awaitingTap = false;
          propose(ShortcutTrigger::doubleTap(peak_), configuration);
        } else {
          lastTap_ = Tap{peak_, sample.now};
          awaitingTap = true;
          if (peak_.count() < 2) {
            candidate.reset();
            problem.reset();
          } else {
            propose(ShortcutTrigger::hold(peak_), configuration);
          }
        }
      } else {
        lastTap_.reset();
        awaitingTap = false;
      }
    }
  } else {
    if (!pressStart_) {
      pressStart_ = sample.now;
      peak_ = ShortcutModifiers();
      keyed_ = false;
      if (lastTap_ && sample.now - lastTap_->end > ShortcutTiming::tapGap) {
        lastTap_.reset();
        awaitingTap = false;
      }
    }
    // Only ever grows during a press, so releasing control and option one after the other still
    // counts as both.
    peak_.insert(sample.modifiers);
    if (!keyed_ && sample.now - *pressStart_ > ShortcutTiming::tapPress) {
      ShortcutTrigger hold = ShortcutTrigger::hold(peak_);
      // Proposing the same hold on each poll would wipe a refusal set by reject while the keys are
      // still down.
      if (!candidate || !(*candidate == hold)) {
        lastTap_.reset();
        awaitingTap = false;
        propose(hold, configuration);
      }
    }
  }
  return snapshot() != before;
}

ShortcutRecorder::Outcome ShortcutRecorder::key(uint16_t keyCode, ShortcutModifiers modifiers,
                                                const ShortcutConfiguration& configuration) {
  if (!armed) return Outcome::none();
  // These keys' events carry the fn flag by themselves; the user did not press fn.
  if (ShortcutKeys::intrinsicFunction().count(keyCode)) modifiers.remove(ShortcutModifiers::function);
  if (keyCode == ShortcutKeys::escape) return Outcome::cancel();
  if (keyCode == ShortcutKeys::returnKey && modifiers.isEmpty()) {
    if (ready()) return Outcome::save(*candidate);
    return Outcome::none();
  }
  // The key can arrive before a poll has seen the modifiers; then there is no press to mark, and
  // the next one starts with keyed_ false.
  keyed_ = pressStart_.has_value();
  lastTap_.reset();
  awaitingTap = false;
  propose(ShortcutTrigger::hold(modifiers, keyCode), configuration);
  return Outcome::changed();
}

Json ShortcutRecorder::payload() const {
  Json out = Json::object();
  out["slot"] = slot.rawValue();
  out["label"] = slot.label();
  out["held"] = held.chips();
  out["ready"] = ready();
  out["awaitingTap"] = awaitingTap;
  out["problem"] = problem ? problem->message() : std::string();
  if (candidate) out["candidate"] = candidate->payload();
  return out;
}

std::ostream& operator<<(std::ostream& out, const ShortcutRecorder::Outcome& outcome) {
  switch (outcome.kind) {
    case ShortcutRecorder::Outcome::Kind::save:
      // Only save carries a trigger, so only this case may dereference it.
      return out << "save(" << *outcome.trigger << ")";
    case ShortcutRecorder::Outcome::Kind::none:
      return out << "none";
    case ShortcutRecorder::Outcome::Kind::changed:
      return out << "changed";
    case ShortcutRecorder::Outcome::Kind::cancel:
      return out << "cancel";
  }
  return out;
}

}  // namespace qv
