#pragma once
// Alerts recorded, written to the log and answered with scripted buttons.

#include <deque>
#include <vector>

#include "native/platform/dialogs.h"

namespace qv {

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
