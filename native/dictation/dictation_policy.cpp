/*
 * Decides when dictation starts and ends, how a transcript is tidied, by which route it may be
 * typed and how loud a buffer is. Only the gate keeps state: it sets its mode when it hands out a
 * start and clears it when it hands out a finish or cancel, before the caller has acted on either.
 * The other functions depend on their arguments alone.
 */
#include "native/dictation/dictation_policy.h"

#include <algorithm>
#include <cmath>

#include "native/base/text.h"

namespace qv {

std::optional<DictationGate::Action> DictationGate::consume(const ShortcutEvent& event) {
  using Kind = ShortcutEvent::Kind;
  const bool dictate = event.slot == ShortcutSlot::dictate;
  const bool handsFree = event.slot == ShortcutSlot::handsFree;
  const bool beginsHold = dictate && event.kind == Kind::began;
  const bool endsHold = dictate && event.kind == Kind::ended;
  // A single tap does not start hands-free dictation, yet it does stop one that runs.
  const bool beginsHandsFree = handsFree && (event.kind == Kind::began || event.kind == Kind::doubleTapped);
  const bool tapsHandsFree = handsFree && event.kind == Kind::tapped;

  if (!mode) {
    if (beginsHold) {
      mode = Mode::hold;
      return Action::start(Mode::hold);
    }
    if (beginsHandsFree) {
      mode = Mode::handsFree;
      return Action::start(Mode::handsFree);
    }
    return std::nullopt;
  }
  // While holding, hands-free events are ignored; only letting go of the dictate shortcut
  // finishes.
  if (*mode == Mode::hold) {
    if (endsHold) {
      mode.reset();
      return Action::finish();
    }
    return std::nullopt;
  }
  // Either shortcut stops hands-free. If the dictate press did it, its later release finds the
  // gate idle and does nothing.
  if (beginsHold || beginsHandsFree || tapsHandsFree) {
    mode.reset();
    return Action::finish();
  }
  return std::nullopt;
}

std::optional<DictationGate::Action> DictationGate::escape() {
  if (!mode) return std::nullopt;
  mode.reset();
  return Action::cancel();
}

namespace DictationText {

namespace {

// Both halves count: a digit is unchanged by either mapping and so is not lower case.
bool isLowerCase(const std::string& character) {
  return toUpper(character) != character && toLower(character) == character;
}

bool hasUpperCase(const std::string& word) {
  for (char32_t cp : codePoints(word)) {
    std::string one;
    appendCodePoint(one, cp);
    if (toLower(one) != one && toUpper(one) == one) return true;
  }
  return false;
}

}  // namespace

std::string clean(const std::string& text) {
  std::string joined = joinWords(text);
  if (joined.empty()) return joined;
  std::string first = graphemePrefix(joined, 1);
  if (!isLowerCase(first)) return joined;
  std::string word = joined.substr(0, joined.find(' '));
  // A capital further on marks a deliberate spelling: "iPhone works" stays as it is, "hello there"
  // becomes "Hello there".
  if (hasUpperCase(word)) return joined;
  return toUpper(first) + joined.substr(first.size());
}

}  // namespace DictationText

namespace DictationPolicy {

// The order sets which sentence wins: a password field, at the start or now, is refused before
// missing trust is mentioned, and the focus is compared only after that.
DictationPlan plan(const std::string& text, bool secureInput, bool trusted,
                   const std::optional<DictationFocus>& captured, const std::optional<DictationFocus>& current,
                   bool sameElement, int32_t ownPID) {
  if (text.empty()) return DictationPlan::refuse("Didn\u2019t catch that. Nothing was typed.");
  if (secureInput || (captured && captured->secure) || (current && current->secure))
    return DictationPlan::refuse(passwordField);
  if (!trusted) return DictationPlan::refuse("Allow Accessibility so dictation can type into your apps.");
  if (!captured) return DictationPlan::refuse("Click into a text field, then dictate.");
  if (!current || !sameElement)
    return DictationPlan::refuse("Not typed: the text field changed while you were dictating.");
  // In this application only an editable element is typed into; elsewhere a non-editable one falls
  // through to paste.
  if (captured->pid == ownPID && !captured->editable) return DictationPlan::refuse("Not typed into Quorvel.");
  if (captured->editable) return DictationPlan::accessibility();
  return DictationPlan::paste();
}

}  // namespace DictationPolicy

namespace DictationLevel {

float normalized(std::span<const float> samples, size_t stride) {
  if (stride == 0) stride = 1;
  // Rounds up to the number of samples the loop visits: 5 samples with stride 2 give 3, at 0, 2
  // and 4.
  size_t count = (samples.size() + stride - 1) / stride;
  if (count == 0) return 0;
  float sum = 0;
  for (size_t i = 0; i < samples.size(); i += stride) sum += samples[i] * samples[i];
  float rms = std::sqrt(sum / static_cast<float>(count));
  // Written as a negation so that NaN ends here too, along with silence, whose logarithm would be
  // minus infinity.
  if (!(rms > 0)) return 0;
  // An rms of 0.1 is -20 dB and gives 0.6; 0.01 is -40 dB and gives 0.2.
  float level = (20.0f * std::log10(rms) + 50.0f) / 50.0f;
  return std::min(std::max(level, 0.0f), 1.0f);
}

}  // namespace DictationLevel

}  // namespace qv
