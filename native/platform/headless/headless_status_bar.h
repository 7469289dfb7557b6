#pragma once
// Status items and hot keys kept in memory; tests click menu items and press keys.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native/platform/status_bar.h"

namespace qv {

class HeadlessStatusItem final : public StatusItem {
 public:
  bool hasButton() const override { return hasButton_; }
  void setImage(StatusImage image) override { image_ = std::move(image); }
  void setToolTip(std::string tip) override { toolTip_ = std::move(tip); }
  void setTint(std::optional<Color> tint) override { tint_ = tint; }
  void setMenu(std::shared_ptr<Menu> menu) override { menu_ = std::move(menu); }
  std::shared_ptr<Menu> menu() const override { return menu_; }

  const std::optional<StatusImage>& image() const { return image_; }
  const std::string& toolTip() const { return toolTip_; }
  const std::optional<Color>& tint() const { return tint_; }
  // Renders the image at `scale` through its drawing callback.
  std::optional<Canvas> render(double scale = 1) const;
  // Runs the action of the first item with this title, as a click would.
  bool click(const std::string& title) const;
  bool hasButton_ = true;

 private:
  std::optional<StatusImage> image_;
  std::string toolTip_;
  std::optional<Color> tint_;
  std::shared_ptr<Menu> menu_;
};

class HeadlessStatusBar final : public StatusBar {
 public:
  std::shared_ptr<StatusItem> makeStatusItem() override;
  std::shared_ptr<HeadlessStatusItem> lastItem() const { return last_; }

 private:
  std::shared_ptr<HeadlessStatusItem> last_;
};

class HeadlessHotKeys final : public HotKeys {
 public:
  Registration registerHotKey(int keyCode, int modifiers, uint32_t signature, uint32_t identifier,
                              std::function<void()> handler) override;
  int unregisterHotKey(int id) override;

  // The combination answers `status` instead of registering (e.g. -9878, already taken).
  void refuse(int keyCode, int modifiers, int status) { refused_[{keyCode, modifiers}] = status; }
  // Presses a registered combination; false when none is registered.
  bool press(int keyCode, int modifiers);
  bool isRegistered(int keyCode, int modifiers) const;
  size_t registeredCount() const { return registered_.size(); }

 private:
  struct Entry {
    int keyCode, modifiers;
    std::function<void()> handler;
  };
  std::map<std::pair<int, int>, int> refused_;
  std::map<int, Entry> registered_;
  int next_ = 1;
};

}  // namespace qv
