/*
 * Makes panels that count how often they are ordered to the front, and remembers them through weak
 * pointers so that callers alone decide how long they live. frontOrderings reads the count back
 * from the concrete panel type, which is private to these functions.
 */
#include "native/platform/headless/headless_windows.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

// Counts front orderings, which show nothing on a headless screen, so tests can see them.
class HeadlessPanel final : public Panel {
 public:
  using Panel::Panel;
  void orderFront() override {
    Panel::orderFront();
    ++fronts;
  }
  void orderFrontRegardless() override {
    Panel::orderFrontRegardless();
    ++fronts;
  }
  int fronts = 0;
};

}  // namespace

std::shared_ptr<Panel> HeadlessWindowSystem::makePanel(Rect contentRect, PanelStyle style) {
  auto panel = std::make_shared<HeadlessPanel>(contentRect, style);
  // Dropping dead entries at each creation keeps the list from growing with every panel ever made.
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

int HeadlessWindowSystem::frontOrderings(const Panel& panel) {
  // The cast gives null for another Panel type, which has no count to read.
  auto* headless = dynamic_cast<const HeadlessPanel*>(&panel);
  if (!headless) throw std::invalid_argument("the panel was not made by the headless window system");
  return headless->fronts;
}

}  // namespace qv
