#pragma once
// A keyboard state the test (or the program) scripts: keys and buttons go down and up on
// the given clock, and the layout is a plain US one.

#include <map>
#include <mutex>
#include <set>

#include "native/base/executor.h"
#include "native/platform/keyboard_state.h"

namespace qv {

class ScriptedKeyboardState final : public KeyboardState {
 public:
  explicit ScriptedKeyboardState(const Clock& clock);
  // Times are read on `clock` from now on (tests pass their manual clock).
  void useClock(const Clock& clock);

  uint64_t modifierFlags() const override;
  bool isKeyDown(uint16_t keyCode) const override;
  double secondsSinceLastKeyDown() const override;
  double secondsSinceLastMouseDown(PointerButtonKind button) const override;
  std::string translate(uint16_t keyCode, bool shift) const override;
  bool isSecureEventInputEnabled() const override;

  void setModifierFlags(uint64_t flags);
  void keyDown(uint16_t keyCode);
  void keyUp(uint16_t keyCode);
  void mouseDown(PointerButtonKind button);
  // Replaces the characters of one key (both shift states).
  void setLayoutKey(uint16_t keyCode, std::string plain, std::string shifted);
  void setSecureEventInput(bool enabled);

 private:
  mutable std::mutex mutex_;
  const Clock* clock_;
  uint64_t flags_ = 0;
  bool secureInput_ = false;
  std::set<uint16_t> down_;
  double lastKey_ = -1e9;
  std::map<PointerButtonKind, double> lastMouse_;
  std::map<uint16_t, std::pair<std::string, std::string>> layout_;
};

}  // namespace qv
