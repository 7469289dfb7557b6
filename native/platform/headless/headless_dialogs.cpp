#include "native/platform/headless/headless_dialogs.h"

#include "native/base/log.h"

namespace qv {

int HeadlessDialogs::runModal(const Alert& alert) {
  shown_.push_back(alert);
  std::string line = "Alert: " + alert.messageText;
  if (!alert.informativeText.empty()) line += " — " + alert.informativeText;
  logLine(line);
  if (answers_.empty()) return 0;
  int a = answers_.front();
  answers_.pop_front();
  return a;
}

PanelResult HeadlessDialogs::nextPanel() {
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
