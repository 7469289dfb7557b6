#pragma once
// The pure decisions of system dictation: the shortcut gate, the tidying of a transcript, the
// choice of how (and whether) a text may be typed, and the input level of a buffer. No clock,
// no side effects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "native/companion/shortcut_detector.h"

namespace qv {

// The element that has the keyboard focus, as the insertion policy sees it.
struct DictationFocus {
  int32_t pid = 0;
  std::string role;
  bool secure = false;    // a password field
  bool editable = false;  // its selected text can be set through accessibility
  friend bool operator==(const DictationFocus&, const DictationFocus&) = default;
};

struct DictationPlan {
  enum class Kind { refuse, accessibility, paste };
  Kind kind = Kind::refuse;
  std::string message;  // the sentence shown when refusing

  static DictationPlan refuse(std::string message) { return {Kind::refuse, std::move(message)}; }
  static DictationPlan accessibility() { return {Kind::accessibility, {}}; }
  static DictationPlan paste() { return {Kind::paste, {}}; }
  friend bool operator==(const DictationPlan& a, const DictationPlan& b) {
    return a.kind == b.kind && (a.kind != Kind::refuse || a.message == b.message);
  }
};

class DictationGate {
 public:
  enum class Mode { hold, handsFree };
  struct Action {
    enum class Kind { start, finish, cancel };
    Kind kind;
    Mode mode = Mode::hold;  // for start only

    static Action start(Mode mode) { return {Kind::start, mode}; }
    static Action finish() { return {Kind::finish}; }
    static Action cancel() { return {Kind::cancel}; }
    friend bool operator==(const Action& a, const Action& b) {
      return a.kind == b.kind && (a.kind != Kind::start || a.mode == b.mode);
    }
  };

  DictationGate() = default;
  explicit DictationGate(std::optional<Mode> mode) : mode(mode) {}

  std::optional<Action> consume(const ShortcutEvent& event);
  // The user pressed Escape while dictating.
  std::optional<Action> escape();
  // Forgets the running mode without an action.
  void reset() { mode.reset(); }

  // The dictation that runs; none when idle.
  std::optional<Mode> mode;
};

namespace DictationText {
std::string clean(const std::string& text);
}

namespace DictationPolicy {
inline const std::string passwordField = "Not typed: a password field is active.";

DictationPlan plan(const std::string& text, bool secureInput, bool trusted,
                   const std::optional<DictationFocus>& captured, const std::optional<DictationFocus>& current,
                   bool sameElement, int32_t ownPID);
}  // namespace DictationPolicy

namespace DictationLevel {
// 0 at or below -50 dBFS, rising linearly in decibels to 1 at full scale. One pass, no
// allocation: it runs on the audio thread. `stride` picks one channel of interleaved samples.
float normalized(std::span<const float> samples, size_t stride = 1);
}  // namespace DictationLevel

}  // namespace qv
