#pragma once
// Records a new trigger for one slot on the shortcut settings: polled modifier states become
// hold or double-tap candidates, key presses become hold candidates with a key; the rules
// judge every candidate against the current configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "native/base/json_fwd.h"
#include "native/companion/shortcut_detector.h"
#include "native/companion/shortcut_model.h"
#include "native/companion/shortcut_rules.h"

namespace qv {

class ShortcutRecorder {
 public:
  // The answer to a key press.
  struct Outcome {
    enum class Kind { save, none, changed, cancel };
    Kind kind = Kind::none;
    std::optional<ShortcutTrigger> trigger;  // only with save

    static Outcome save(ShortcutTrigger trigger) { return {Kind::save, std::move(trigger)}; }
    static Outcome none() { return {Kind::none, std::nullopt}; }
    static Outcome changed() { return {Kind::changed, std::nullopt}; }
    static Outcome cancel() { return {Kind::cancel, std::nullopt}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  // `initial`: the modifiers held when recording starts; nothing is recorded until they are
  // all released.
  explicit ShortcutRecorder(ShortcutSlot slot, ShortcutModifiers initial = {}) : slot(slot), armed(initial.isEmpty()) {}

  bool ready() const { return candidate.has_value() && !problem.has_value(); }
  // A refusal from the store; the candidate stays.
  void reject(ShortcutProblem refused) { problem = std::move(refused); }
  // True when what the page shows changed.
  bool consume(const ShortcutSample& sample, const ShortcutConfiguration& configuration);
  Outcome key(uint16_t keyCode, ShortcutModifiers modifiers, const ShortcutConfiguration& configuration);
  Json payload() const;

  const ShortcutSlot slot;
  ShortcutModifiers held;
  std::optional<ShortcutTrigger> candidate;
  std::optional<ShortcutProblem> problem;
  bool awaitingTap = false;
  bool armed;

 private:
  struct Tap {
    ShortcutModifiers modifiers;
    double end;
  };
  void propose(const ShortcutTrigger& trigger, const ShortcutConfiguration& configuration);
  std::tuple<uint64_t, std::string, std::string, bool> snapshot() const;

  std::optional<double> pressStart_;
  ShortcutModifiers peak_;
  bool keyed_ = false;
  std::optional<Tap> lastTap_;
};

std::ostream& operator<<(std::ostream& out, const ShortcutRecorder::Outcome& outcome);

}  // namespace qv
