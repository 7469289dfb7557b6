#pragma once
// The menu-bar status item with its menu, and global hot keys.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native/platform/canvas.h"

namespace qv {

struct MenuItem {
  std::string title;
  std::function<void()> action;
  std::string keyEquivalent;
  int tag = 0;
  bool separator = false;
  bool enabled = true;
  static MenuItem separatorItem() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};

struct Menu {
  std::vector<MenuItem> items;
  void insert(MenuItem item, size_t index) {
    items.insert(items.begin() + static_cast<long>(std::min(index, items.size())), std::move(item));
  }
  void removeTag(int tag) {
    std::erase_if(items, [tag](const MenuItem& m) { return m.tag == tag; });
  }
};

// An image drawn on demand by a callback into a canvas of its size; template images are
// tinted by the menu bar.
struct StatusImage {
  Size size;
  bool isTemplate = false;
  std::function<bool(Canvas&)> draw;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual bool hasButton() const = 0;
  virtual void setImage(StatusImage image) = 0;
  virtual void setToolTip(std::string tip) = 0;
  // The button's content tint; none is the menu bar's own look.
  virtual void setTint(std::optional<Color> tint) = 0;
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
  virtual std::shared_ptr<Menu> menu() const = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  virtual std::shared_ptr<StatusItem> makeStatusItem() = 0;
};

// Global hot keys, as key code and modifier mask. `handler` runs on the platform's event
// thread; it must hop to the main queue itself.
class HotKeys {
 public:
  struct Registration {
    int status = 0;  // 0 when registered
    int id = 0;      // the reference to unregister with; 0 when not registered
  };
  virtual ~HotKeys() = default;
  virtual Registration registerHotKey(int keyCode, int modifiers, uint32_t signature, uint32_t identifier,
                                      std::function<void()> handler) = 0;
  virtual int unregisterHotKey(int id) = 0;
};

}  // namespace qv
