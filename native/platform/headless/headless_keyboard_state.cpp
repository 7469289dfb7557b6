/*
 * Holds a keyboard and mouse state that callers set by hand and read back through the query
 * methods. keyDown() and mouseDown() stamp the current uptime of the clock, and the secondsSince
 * methods subtract that stamp from a later reading. Characters come from a layout table built once
 * from a US keyboard and changeable key by key. One mutex guards the flags, keys, stamps, layout
 * and clock pointer, so scripting and reading may happen on different threads.
 */
#include "native/platform/headless/headless_keyboard_state.h"

namespace qv {
namespace {

// Virtual key codes of an ANSI keyboard with a US layout.
std::map<uint16_t, std::pair<std::string, std::string>> usLayout() {
  std::map<uint16_t, std::pair<std::string, std::string>> m;
  const char* letters = "asdfhgzxcv?bqweryt";  // codes 0-17; 10 is not a letter
  // The position in the string is the key code: 'a' is code 0, 'c' is 8 and 'b' is 11. The '?'
  // only holds place 10 so that the letters after it keep their codes.
  for (uint16_t code = 0; letters[code]; ++code) {
    if (letters[code] == '?') continue;
    std::string c(1, letters[code]);
    m[code] = {c, std::string(1, static_cast<char>(c[0] - 'a' + 'A'))};
  }
  const std::pair<uint16_t, std::pair<const char*, const char*>> rest[] = {
      {18, {"1", "!"}}, {19, {"2", "@"}}, {20, {"3", "#"}},  {21, {"4", "$"}}, {22, {"6", "^"}}, {23, {"5", "%"}},
      {24, {"=", "+"}}, {25, {"9", "("}}, {26, {"7", "&"}},  {27, {"-", "_"}}, {28, {"8", "*"}}, {29, {"0", ")"}},
      {30, {"]", "}"}}, {31, {"o", "O"}}, {32, {"u", "U"}},  {33, {"[", "{"}}, {34, {"i", "I"}}, {35, {"p", "P"}},
      {37, {"l", "L"}}, {38, {"j", "J"}}, {39, {"'", "\""}}, {40, {"k", "K"}}, {41, {";", ":"}}, {42, {"\\", "|"}},
      {43, {",", "<"}}, {44, {"/", "?"}}, {45, {"n", "N"}},  {46, {"m", "M"}}, {47, {".", ">"}}, {49, {" ", " "}},
      {50, {"`", "~"}},
  };
  for (const auto& [code, chars] : rest) m[code] = {chars.first, chars.second};
  return m;
}

}  // namespace

ScriptedKeyboardState::ScriptedKeyboardState(const Clock& clock) : clock_(&clock), layout_(usLayout()) {}

void ScriptedKeyboardState::useClock(const Clock& clock) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so the clock must outlive this object or its next replacement.
  // Stamps already taken are not converted to the new clock.
  clock_ = &clock;
}

uint64_t ScriptedKeyboardState::modifierFlags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

bool ScriptedKeyboardState::isSecureEventInputEnabled() const {
  std::lock_guard lock(mutex_);
  return secureInput_;
}

void ScriptedKeyboardState::setSecureEventInput(bool enabled) {
  std::lock_guard lock(mutex_);
  secureInput_ = enabled;
}

bool ScriptedKeyboardState::isKeyDown(uint16_t keyCode) const {
  std::lock_guard lock(mutex_);
  return down_.count(keyCode) > 0;
}

double ScriptedKeyboardState::secondsSinceLastKeyDown() const {
  std::lock_guard lock(mutex_);
  return clock_->uptime() - lastKey_;
}

double ScriptedKeyboardState::secondsSinceLastMouseDown(PointerButtonKind button) const {
  std::lock_guard lock(mutex_);
  auto it = lastMouse_.find(button);
  // A button that was never pressed counts as pressed a billion seconds before uptime zero, so it
  // never looks recent.
  return clock_->uptime() - (it == lastMouse_.end() ? -1e9 : it->second);
}

std::string ScriptedKeyboardState::translate(uint16_t keyCode, bool shift) const {
  std::lock_guard lock(mutex_);
  auto it = layout_.find(keyCode);
  if (it == layout_.end()) return {};
  return shift ? it->second.second : it->second.first;
}

void ScriptedKeyboardState::setModifierFlags(uint64_t flags) {
  std::lock_guard lock(mutex_);
  flags_ = flags;
}

void ScriptedKeyboardState::keyDown(uint16_t keyCode) {
  std::lock_guard lock(mutex_);
  // Pressing a held key again adds no second entry but does renew the stamp; keyUp() leaves the
  // stamp alone.
  down_.insert(keyCode);
  lastKey_ = clock_->uptime();
}

void ScriptedKeyboardState::keyUp(uint16_t keyCode) {
  std::lock_guard lock(mutex_);
  down_.erase(keyCode);
}

void ScriptedKeyboardState::mouseDown(PointerButtonKind button) {
  std::lock_guard lock(mutex_);
  lastMouse_[button] = clock_->uptime();
}

void ScriptedKeyboardState::setLayoutKey(uint16_t keyCode, std::string plain, std::string shifted) {
  std::lock_guard lock(mutex_);
  layout_[keyCode] = {std::move(plain), std::move(shifted)};
}

}  // namespace qv
