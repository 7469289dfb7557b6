/*
 * Puts a floating pill panel on every screen, fits it to its text and takes it down again. The
 * panels on show live in panels_: show() rebuilds that list through make() and layout(), update()
 * changes text in place, and hide() empties it. globalFrames() tells where the pills stand, which
 * the sharing session hands to its input planner as blocked areas.
 */
#include "native/remote/share/screen_pills.h"

#include <algorithm>

#include "native/base/text.h"
#include "native/remote/share_commands/screen_display.h"

namespace qv::share {

namespace {
constexpr double advance = 7.5;  // points per character of the 13-point medium system font
constexpr double labelHeight = 17;
}  // namespace

// Ten graphemes come to 75 by 17 points; the width is capped in layout(), not here.
Size ScreenPills::Label::fittingSize() const { return {double(graphemeCount(text_)) * advance, labelHeight}; }

void ScreenPills::show(const std::string& text) {
  hide();
  for (const auto& screen : screens_.screens()) panels_.push_back(make(screen, text));
}

ScreenPills::Pill ScreenPills::make(const ScreenInfo& screen, const std::string& text) {
  Pill pill;
  // The 300-point width is a placeholder: layout() sets the real frame before the panel is ordered
  // front.
  pill.panel = windows_.makePanel(Rect(0, 0, 300, height), PanelStyle{true, true, false});
  Panel& p = *pill.panel;
  p.setLevel(WindowLevel::statusBar + 2);
  CollectionBehavior behavior;
  behavior.canJoinAllSpaces = true;
  behavior.stationary = true;
  behavior.fullScreenAuxiliary = true;
  behavior.ignoresCycle = true;
  p.setCollectionBehavior(behavior);
  p.setExcludedFromCapture(true);
  p.setOpaque(false);
  p.setClearBackground(true);
  p.setHasShadow(true);
  p.setHidesOnDeactivate(false);
  auto content = std::make_shared<View>(Rect(0, 0, 300, height));
  content->setAccessibility(true, "group", "Desktop sharing");
  auto dot = std::make_shared<View>(Rect(14, 13, 10, 10));
  pill.label = std::make_shared<Label>(text);
  pill.button = std::make_shared<StopButton>(*this);
  pill.button->setAccessibility(true, "button", "Stop desktop sharing");
  content->addSubview(dot);
  content->addSubview(pill.label);
  content->addSubview(pill.button);
  p.setContentView(content);
  layout(pill, screen);
  p.orderFrontRegardless();
  return pill;
}

void ScreenPills::layout(Pill& pill, std::optional<ScreenInfo> screen) {
  // update() passes no screen, so the panel's own centre finds it; with no main screen either, the
  // old frame stays.
  if (!screen) screen = screens_.screenContaining(Point{pill.panel->frame().midX(), pill.panel->frame().midY()});
  if (!screen) screen = screens_.mainScreen();
  if (!screen) return;
  Size label = pill.label->fittingSize();
  Size button = StopButton::fittingSize;
  // Thirty characters give l = 225, x = 269 and w = 331; from 57 characters on (427.5 points) the
  // label stays at 420 and w at 526.
  double l = std::min(label.width, maxLabelWidth);
  double x = 32 + l + 12;
  double w = x + button.width + 10;
  pill.label->setFrame(Rect(32, (height - label.height) / 2, l, label.height));
  pill.button->setFrame(Rect(x, (height - button.height) / 2, button.width, button.height));
  Rect v = screen->visibleFrame;
  pill.panel->setFrame(Rect(v.midX() - w / 2, v.maxY() - height - 8, w, height), true);
}

void ScreenPills::update(const std::string& text) {
  for (auto& pill : panels_) {
    if (pill.label->text() == text) continue;
    pill.label->setText(text);
    layout(pill, std::nullopt);
  }
}

void ScreenPills::hide() {
  for (auto& pill : panels_) pill.panel->orderOut();
  panels_.clear();
}

std::vector<Rect> ScreenPills::globalFrames() const {
  auto screens = screens_.screens();
  // The first screen's height is what converts panel frames to the top-left origin.
  double primary = screens.empty() ? 0 : screens.front().frame.height();
  std::vector<Rect> out;
  for (const auto& pill : panels_) {
    Rect f = pill.panel->frame();
    Rect grown(f.x() - 4, f.y() - 4, f.width() + 8, f.height() + 8);
    out.push_back(ScreenGeometry::globalRect(grown, primary));
  }
  return out;
}

}  // namespace qv::share
