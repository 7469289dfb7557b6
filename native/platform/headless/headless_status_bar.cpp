/*
 * Holds status items and hot keys in memory and runs their callbacks on the calling thread when a
 * test clicks or presses. registerHotKey hands out the id that unregisterHotKey takes, while press
 * finds its entry by key and modifiers.
 */
#include "native/platform/headless/headless_status_bar.h"

namespace qv {

std::optional<Canvas> HeadlessStatusItem::render(double scale) const {
  if (!image_ || !image_->draw) return std::nullopt;
  Canvas canvas(image_->size, scale);
  if (!image_->draw(canvas)) return std::nullopt;
  return canvas;
}

bool HeadlessStatusItem::click(const std::string& title) const {
  if (!menu_) return false;
  for (const auto& item : menu_->items) {
    if (!item.separator && item.title == title && item.action) {
      item.action();
      return true;
    }
  }
  return false;
}

std::shared_ptr<StatusItem> HeadlessStatusBar::makeStatusItem() {
  last_ = std::make_shared<HeadlessStatusItem>();
  return last_;
}

HotKeys::Registration HeadlessHotKeys::registerHotKey(int keyCode, int modifiers, uint32_t, uint32_t,
                                                      std::function<void()> handler) {
  // A refused combination answers its scripted status with id 0 and stores nothing; real ids start
  // at 1, so 0 never names a registration.
  if (auto it = refused_.find({keyCode, modifiers}); it != refused_.end()) return {it->second, 0};
  int id = next_++;
  registered_[id] = {keyCode, modifiers, std::move(handler)};
  return {0, id};
}

int HeadlessHotKeys::unregisterHotKey(int id) { return registered_.erase(id) ? 0 : -9876; }

bool HeadlessHotKeys::press(int keyCode, int modifiers) {
  // The map runs in id order, so of two registrations for one combination only the older is
  // pressed. An empty handler still counts as pressed.
  for (auto& [id, e] : registered_) {
    if (e.keyCode == keyCode && e.modifiers == modifiers) {
      if (e.handler) e.handler();
      return true;
    }
  }
  return false;
}

bool HeadlessHotKeys::isRegistered(int keyCode, int modifiers) const {
  for (const auto& [id, e] : registered_)
    if (e.keyCode == keyCode && e.modifiers == modifiers) return true;
  return false;
}

}  // namespace qv
