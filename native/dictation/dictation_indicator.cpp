/*
 * Draws the dictation pill and keeps one panel for it, built on first use and afterwards only
 * ordered in and out. Showing and notifying write the view's public fields, place the panel for a
 * width and bring it forward; level updates touch only the stored bar values. Both modes share one
 * view, whose notice flag picks the branch that draws. At most one hide task is pending, set by
 * the latest notice and cancelled by whatever is shown or hidden next.
 */
#include "native/dictation/dictation_indicator.h"

#include <algorithm>

#include "native/platform/screens.h"

namespace qv {

namespace {
constexpr double kTextHeight = DictationIndicatorView::fontSize * 1.2;
constexpr double kDescent = DictationIndicatorView::fontSize * 0.25;
constexpr double kBarLeft = 16, kBarPitch = 6, kBarWidth = 3;
}  // namespace

double DictationIndicatorView::textWidth(const std::string& text) {
  Canvas measure(Size{1, 1});
  return measure.textWidth(text, fontSize, false);
}

// In the 34-point pill level 1 gives 20 points and 0.5 gives 10; from 0.15 downwards the floor of
// 3 holds, so silence still shows a row of dots.
double DictationIndicatorView::barHeight(double height, double level) { return std::max(3.0, (height - 14) * level); }

void DictationIndicatorView::draw(Canvas& canvas) const {
  const double w = bounds().width(), h = bounds().height();
  Path capsule;
  capsule.addRoundedRect(bounds(), h / 2, h / 2);
  canvas.setFillColor(Color::black());
  canvas.fill(capsule);

  // With the 12-point font this is (34 - 14.4) / 2 + 3 = 12.8.
  const double textY = (h - kTextHeight) / 2 + kDescent;
  if (notice) {
    double tw = textWidth(label);
    canvas.drawText(label, Point{(w - tw) / 2, textY}, fontSize, false, Color::white(0.85));
    return;
  }
  canvas.setFillColor(tint);
  for (size_t i = 0; i < levels.size(); ++i) {
    double bh = barHeight(h, levels[i]);
    Path bar;
    // Centred on the pill's middle, so a bar grows both up and down; the radius is half the width,
    // which makes a bar of minimum height a circle.
    bar.addRoundedRect(Rect(kBarLeft + kBarPitch * static_cast<double>(i), (h - bh) / 2, kBarWidth, bh), 1.5, 1.5);
    canvas.fill(bar);
  }
  // Nine bars put the label at 16 + 6 * 9 + 8 = 78.
  canvas.drawText(label, Point{kBarLeft + kBarPitch * static_cast<double>(levels.size()) + 8, textY}, fontSize, false,
                  Color::white());
}

Canvas DictationIndicatorView::render() const {
  Canvas canvas(bounds().size);
  draw(canvas);
  return canvas;
}

void DictationIndicator::ensure() {
  if (panel_ && view_) return;
  PanelStyle style;
  style.borderless = true;
  // The text is typed into the element that had the focus at the start, so the pill must neither
  // activate nor catch clicks.
  style.nonActivating = true;
  panel_ = services_.windows.makePanel(Rect(0, 0, 260, height), style);
  panel_->setLevel(windowLevel);
  panel_->setOpaque(false);
  panel_->setClearBackground(true);
  panel_->setHasShadow(true);
  panel_->setIgnoresMouseEvents(true);
  panel_->setHidesOnDeactivate(false);
  CollectionBehavior behavior;
  behavior.canJoinAllSpaces = true;
  behavior.fullScreenAuxiliary = true;
  behavior.ignoresCycle = true;
  panel_->setCollectionBehavior(behavior);
  view_ = std::make_shared<DictationIndicatorView>(Rect(0, 0, 260, height));
  panel_->setContentView(view_);
}

// Centres on the full frame but hangs from the visible one, with y growing upwards: a visible top
// of 875 gives y = 875 - 34 - 6 = 835.
void DictationIndicator::place(double width) {
  Point pointer = services_.screens.pointerLocation();
  std::optional<ScreenInfo> screen;
  for (const auto& s : services_.screens.screens())
    if (s.frame.contains(pointer)) {
      screen = s;
      break;
    }
  if (!screen) screen = services_.screens.mainScreen();
  if (!screen) return;
  double x = screen->frame.midX() - width / 2;
  double y = screen->visibleFrame.maxY() - height - topGap;
  panel_->setFrame(Rect(x, y, width, height), true);
  view_->setFrame(Rect(0, 0, width, height));
}

void DictationIndicator::show(const std::string& label, Color tint) {
  // A hide still pending from an earlier notice would take the pill away during dictation.
  hideWork_.cancel();
  hideWork_ = {};
  ensure();
  view_->notice = false;
  view_->label = label;
  view_->tint = tint;
  view_->levels.assign(DictationIndicatorView::barCount, 0.0);
  place(dictatingWidth);
  panel_->orderFrontRegardless();
}

void DictationIndicator::level(float level, bool reduceMotion) {
  if (!view_ || view_->notice) return;
  auto& levels = view_->levels;
  if (reduceMotion) {
    std::fill(levels.begin(), levels.end(), static_cast<double>(level));
  } else if (!levels.empty()) {
    // One out, one in: the count stays at nine and the bars wander to the left.
    levels.erase(levels.begin());
    levels.push_back(level);
  }
}

void DictationIndicator::notify(const std::string& message, double seconds) {
  ensure();
  view_->notice = true;
  view_->label = message;
  // Leaves 20 points on each side within the limits: a text 100 wide gets 200, one 300 wide gets
  // 340.
  double width = std::clamp(DictationIndicatorView::textWidth(message) + 40, 200.0, 520.0);
  place(width);
  panel_->orderFrontRegardless();
  hideWork_.cancel();
  hideWork_ = services_.main.postAfter(seconds, anchor_.bind([this] {
    if (panel_) panel_->orderOut();
  }));
}

void DictationIndicator::hide() {
  hideWork_.cancel();
  hideWork_ = {};
  if (panel_) panel_->orderOut();
}

// None until the first show or notice, because only ensure() makes the panel.
std::optional<uint32_t> DictationIndicator::windowID() const {
  if (panel_ && panel_->windowNumber() > 0) return static_cast<uint32_t>(panel_->windowNumber());
  return std::nullopt;
}

}  // namespace qv
