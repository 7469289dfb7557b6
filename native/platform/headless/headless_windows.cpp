#include "native/platform/headless/headless_windows.h"

#include <algorithm>

namespace qv {

std::shared_ptr<Panel> HeadlessWindowSystem::makePanel(Rect contentRect, PanelStyle style) {
  auto panel = std::make_shared<Panel>(contentRect, style);
  std::erase_if(panels_, [](const std::weak_ptr<Panel>& p) { return p.expired(); });
  panels_.push_back(panel);
  return panel;
}

std::vector<std::shared_ptr<Panel>> HeadlessWindowSystem::panels() const {
  std::vector<std::shared_ptr<Panel>> out;
  for (auto& w : panels_)
    if (auto p = w.lock()) out.push_back(p);
  return out;
}

}  // namespace qv
