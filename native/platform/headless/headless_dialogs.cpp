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

}  // namespace qv
