/*
 * Answers alerts and file panels from scripted queues in place of a user. Alerts pass through
 * show, which records and logs them, then take a button from nextAnswer, which takes checks. Modal
 * alerts return the button, while sheets stay in a list until finish removes them and reports the
 * response. Modal alerts and sheets draw on the same answers, so the order in which they come up
 * matters.
 */
#include "native/platform/headless/headless_dialogs.h"

#include <algorithm>

#include "native/base/log.h"

namespace qv {

void HeadlessDialogs::show(const Alert& alert) {
  shown_.push_back(alert);
  std::string line = "Alert: " + alert.messageText;
  if (!alert.informativeText.empty()) line += " — " + alert.informativeText;
  logLine(line);
}

int HeadlessDialogs::nextAnswer() {
  if (answers_.empty()) return 0;
  int a = answers_.front();
  answers_.pop_front();
  return a;
}

bool HeadlessDialogs::takes(const Alert& alert, int button) {
  // An index outside the button list counts as taken, which lets answer 0 close an alert that
  // lists no buttons.
  if (button < 0 || static_cast<size_t>(button) >= alert.buttons.size() || alert.buttons[button].enabled()) return true;
  ++refused_;
  logLine("Alert: the disabled button \"" + alert.buttons[button].title + "\" takes no press");
  return false;
}

int HeadlessDialogs::runModal(const Alert& alert) {
  show(alert);
  // Nothing runs while a headless modal alert is up, so a disabled button stays disabled.
  do {
    const int button = nextAnswer();
    if (takes(alert, button)) return button;
  } while (!answers_.empty());
  // Reached when each press was refused and no answers remain. With button 1 disabled, answers {1,
  // 0} return 0, but {1} alone ends here.
  return -1;
}

void HeadlessDialogs::beginSheet(Panel& window, const Alert& alert, std::function<void(int)> ended) {
  // A window holds one sheet at a time, so an earlier one ends first, and its completion gets
  // abortResponse before the new alert is shown.
  endSheet(window);
  show(alert);
  sheets_.push_back(Sheet{&window, alert, std::move(ended)});
  const int button = nextAnswer();
  if (takes(alert, button)) finish(sheets_.size() - 1, button);
}

void HeadlessDialogs::endSheet(Panel& window) {
  auto it = std::find_if(sheets_.begin(), sheets_.end(), [&](const Sheet& s) { return s.window == &window; });
  if (it != sheets_.end()) finish(static_cast<size_t>(it - sheets_.begin()), abortResponse);
}

void HeadlessDialogs::finish(size_t index, int response) {
  // The completion is moved out and the sheet erased before the call, since the completion may
  // begin another sheet and so change the list.
  auto ended = std::move(sheets_[index].ended);
  sheets_.erase(sheets_.begin() + static_cast<std::ptrdiff_t>(index));
  if (ended) ended(response);
}

bool HeadlessDialogs::press(int button) {
  if (sheets_.empty() || button < 0) return false;
  // An alert without buttons has one, "OK".
  if (static_cast<size_t>(button) >= std::max<size_t>(1, sheets_.back().alert.buttons.size())) return false;
  if (!takes(sheets_.back().alert, button)) return false;
  finish(sheets_.size() - 1, button);
  return true;
}

bool HeadlessDialogs::pressKey(std::string_view key) {
  if (sheets_.empty() || key.empty()) return false;
  const auto& buttons = sheets_.back().alert.buttons;
  // The first button with this key is chosen. If it is disabled, press refuses it and counts the
  // refusal.
  auto it = std::find_if(buttons.begin(), buttons.end(), [&](const AlertButton& b) { return b.keyEquivalent == key; });
  return it != buttons.end() && press(static_cast<int>(it - buttons.begin()));
}

bool HeadlessDialogs::hasSheet(const Panel& window) const {
  return std::any_of(sheets_.begin(), sheets_.end(), [&](const Sheet& s) { return s.window == &window; });
}

PanelResult HeadlessDialogs::nextPanel() {
  // The hook runs before the queue is looked at, so it can still script the result of the panel
  // that is up.
  if (whileModal_) whileModal_();
  if (panels_.empty()) return {};
  PanelResult r = panels_.front();
  panels_.pop_front();
  return r;
}

PanelResult HeadlessDialogs::runModal(const OpenPanel& panel) {
  openPanels_.push_back(panel);
  return nextPanel();
}

PanelResult HeadlessDialogs::runModal(const SavePanel& panel) {
  savePanels_.push_back(panel);
  return nextPanel();
}

}  // namespace qv
