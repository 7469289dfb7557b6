#pragma once
// Alerts and panels recorded, written to the log and answered with scripted choices.

#include <deque>
#include <functional>
#include <vector>

#include "native/platform/dialogs.h"

namespace qv {

class HeadlessDialogs final : public Dialogs {
 public:
  int runModal(const Alert& alert) override;
  PanelResult runModal(const OpenPanel& panel) override;
  PanelResult runModal(const SavePanel& panel) override;
  // The next runModal calls answer with these indexes; 0 once the list is used up.
  void scriptAnswers(std::vector<int> answers) { answers_.assign(answers.begin(), answers.end()); }
  // The next open or save panels end with these results; cancelled once the list is used up.
  void scriptPanels(std::vector<PanelResult> results) { panels_.assign(results.begin(), results.end()); }
  // Runs while a panel is up, as a modal loop would run other work.
  void whileModal(std::function<void()> hook) { whileModal_ = std::move(hook); }
  const std::vector<Alert>& shown() const { return shown_; }
  const std::vector<OpenPanel>& openPanels() const { return openPanels_; }
  const std::vector<SavePanel>& savePanels() const { return savePanels_; }

 private:
  PanelResult nextPanel();
  std::vector<Alert> shown_;
  std::deque<int> answers_;
  std::deque<PanelResult> panels_;
  std::vector<OpenPanel> openPanels_;
  std::vector<SavePanel> savePanels_;
  std::function<void()> whileModal_;
};

}  // namespace qv
