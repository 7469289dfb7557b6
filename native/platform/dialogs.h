#pragma once
// Modal alerts. The headless implementation records each alert, writes it to the log and
// answers with a scripted button.

#include <deque>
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

class HeadlessDialogs final : public Dialogs {
 public:
  int runModal(const Alert& alert) override;
  // The next runModal calls answer with these indexes; 0 once the list is used up.
  void scriptAnswers(std::vector<int> answers) { answers_.assign(answers.begin(), answers.end()); }
  const std::vector<Alert>& shown() const { return shown_; }

 private:
  std::vector<Alert> shown_;
  std::deque<int> answers_;
};

}  // namespace qv
