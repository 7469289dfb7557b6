#pragma once
// The keyboard and mouse state as the system holds it now, read by polling, and the current
// keyboard layout's characters for a key.

#include <cstdint>
#include <string>

namespace qv {

enum class PointerButtonKind { left, right, other };

class KeyboardState {
 public:
  virtual ~KeyboardState() = default;
  // The platform's raw modifier-flag bits held now.
  virtual uint64_t modifierFlags() const = 0;
  virtual bool isKeyDown(uint16_t keyCode) const = 0;
  // Seconds since the latest key press, or button press, anywhere on the system.
  virtual double secondsSinceLastKeyDown() const = 0;
  virtual double secondsSinceLastMouseDown(PointerButtonKind button) const = 0;
  // What the key types under the current layout with or without Shift; empty when it types
  // nothing printable.
  virtual std::string translate(uint16_t keyCode, bool shift) const = 0;
  // Some application has switched on secure keyboard entry (it is reading a password).
  virtual bool isSecureEventInputEnabled() const = 0;
};

}  // namespace qv
