#pragma once
// Modal alerts.

#include <string>
#include <vector>

namespace qv {

struct AlertButton {
  std::string title;
  std::string keyEquivalent;  // "\r" for Return, "\x1b" for Escape, empty for none
};

struct Alert {
  enum class Style { informational, warning, critical };
  Style style = Style::warning;
  std::string messageText;
  std::string informativeText;
  std::vector<AlertButton> buttons;  // empty means one "OK" button
  bool excludedFromCapture = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Runs the alert modally; returns the index of the button chosen.
  virtual int runModal(const Alert& alert) = 0;
};

}  // namespace qv
