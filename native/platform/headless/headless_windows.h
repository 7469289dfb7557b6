#pragma once
// Panels kept in memory and the cursor stack.

#include <memory>
#include <vector>

#include "native/platform/windows.h"

namespace qv {

class HeadlessWindowSystem final : public WindowSystem {
 public:
  std::shared_ptr<Panel> makePanel(Rect contentRect, PanelStyle style) override;
  void pushCursor(Cursor cursor) override { cursors_.push_back(cursor); }
  void popCursor() override {
    if (!cursors_.empty()) cursors_.pop_back();
  }
  const std::vector<Cursor>& cursorStack() const { return cursors_; }
  // Every panel made so far that is still alive.
  std::vector<std::shared_ptr<Panel>> panels() const;
  // How many times a panel made here was ordered to the front; throws std::invalid_argument
  // for a panel made elsewhere.
  static int frontOrderings(const Panel& panel);

 private:
  std::vector<std::weak_ptr<Panel>> panels_;
  std::vector<Cursor> cursors_;
};

}  // namespace qv
