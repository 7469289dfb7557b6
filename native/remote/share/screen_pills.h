#pragma once
// The "Desktop sharing" pill shown near the top of every screen while a phone watches or
// controls this computer: a red dot, the text and a Stop button.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/platform/geometry.h"
#include "native/platform/screens.h"
#include "native/platform/windows.h"

namespace qv::share {

class ScreenPills {
 public:
  static constexpr double height = 36;
  static constexpr double maxLabelWidth = 420;

  ScreenPills(WindowSystem& windows, Screens& screens) : windows_(windows), screens_(screens) {}

  std::function<void()> onStop;

  // One pill with this text on every screen, replacing the pills shown.
  void show(const std::string& text);
  // New text on every pill whose text differs.
  void update(const std::string& text);
  void hide();
  // Each pill's frame grown by 4 points, in global display coordinates (top-left origin).
  std::vector<Rect> globalFrames() const;
  void stopPressed() {
    if (onStop) onStop();
  }

  // The label as the pill shows it; its width comes from an estimate of the font's advance.
  class Label : public View {
   public:
    explicit Label(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    Size fittingSize() const;

   private:
    std::string text_;
  };
  class StopButton : public View {
   public:
    explicit StopButton(ScreenPills& owner) : owner_(owner) {}
    static constexpr Size fittingSize{52, 22};
    bool acceptsFirstMouse() const override { return true; }
    void mouseUp(const MouseEvent&) override { owner_.stopPressed(); }

   private:
    ScreenPills& owner_;
  };
  struct Pill {
    std::shared_ptr<Panel> panel;
    std::shared_ptr<Label> label;
    std::shared_ptr<StopButton> button;
  };

 private:
  friend struct ScreenPillsTestAccess;

  Pill make(const ScreenInfo& screen, const std::string& text);
  void layout(Pill& pill, std::optional<ScreenInfo> screen);

  WindowSystem& windows_;
  Screens& screens_;
  std::vector<Pill> panels_;
};

}  // namespace qv::share
