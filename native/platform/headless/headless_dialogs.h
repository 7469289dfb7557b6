#pragma once
// Alerts and panels recorded, written to the log and answered with scripted choices.

#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "native/platform/dialogs.h"

namespace qv {

class HeadlessDialogs final : public Dialogs {
 public:
  int runModal(const Alert& alert) override;
  void beginSheet(Panel& window, const Alert& alert, std::function<void(int)> ended) override;
  void endSheet(Panel& window) override;
  PanelResult runModal(const OpenPanel& panel) override;
  PanelResult runModal(const SavePanel& panel) override;
  // Each alert that comes up is pressed once with the next of these button indexes, or with its
  // first button once the list is used up: a modal alert at once, a sheet as it begins. A press
  // of a disabled button is refused, as a click on it would be: a modal alert takes the next
  // press (and ends with -1 when none is left), a sheet stays up.
  void scriptAnswers(std::vector<int> answers) { answers_.assign(answers.begin(), answers.end()); }
  // Presses a button of the sheet shown last, by index or by its key equivalent ("\r" for
  // Return). False when no sheet is up, no button answers or the button is disabled.
  bool press(int button);
  bool pressKey(std::string_view key);
  bool hasSheet(const Panel& window) const;
  // Presses refused because their button was disabled.
  int refusedPresses() const { return refused_; }
  // The next open or save panels end with these results; cancelled once the list is used up.
  void scriptPanels(std::vector<PanelResult> results) { panels_.assign(results.begin(), results.end()); }
  // Runs while a panel is up, as a modal loop would run other work.
  void whileModal(std::function<void()> hook) { whileModal_ = std::move(hook); }
  const std::vector<Alert>& shown() const { return shown_; }
  const std::vector<OpenPanel>& openPanels() const { return openPanels_; }
  const std::vector<SavePanel>& savePanels() const { return savePanels_; }

 private:
  struct Sheet {
    const Panel* window;
    Alert alert;
    std::function<void(int)> ended;
  };
  void show(const Alert& alert);
  int nextAnswer();
  // Whether `button` of `alert` takes a press; a refusal is counted and logged.
  bool takes(const Alert& alert, int button);
  // Ends the sheet at `index` with `response`; its completion may begin another.
  void finish(size_t index, int response);
  PanelResult nextPanel();
  std::vector<Alert> shown_;
  std::vector<Sheet> sheets_;
  std::deque<int> answers_;
  int refused_ = 0;
  std::deque<PanelResult> panels_;
  std::vector<OpenPanel> openPanels_;
  std::vector<SavePanel> savePanels_;
  std::function<void()> whileModal_;
};

}  // namespace qv
