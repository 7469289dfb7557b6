#pragma once
// The page services' one test peer: the selection and guidance panels they hold.

#include <memory>
#include <vector>

#include "native/bridge/services/page_services.h"
#include "native/platform/windows.h"

namespace qv {

struct PageServicesTestAccess {
  static const std::vector<std::shared_ptr<Panel>>& selectionPanels(const PageServices& s) {
    return s.selectionPanels_;
  }
  static const std::shared_ptr<Panel>& guidancePanel(const PageServices& s) { return s.guidancePanel_; }
  static bool guidanceTimerActive(const PageServices& s) { return s.guidanceTimer_.active(); }
};

}  // namespace qv
