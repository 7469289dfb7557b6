/*
 * Keeps the state of a view tree and of the panel that holds it. A parent owns its subviews, while
 * superview_ and window_ are plain pointers back, cleared when the parent or panel is destroyed.
 * The panel marks its content view alone, so a view finds its panel by climbing to the root.
 * Resizing a panel resizes the content view, which passes the change down the tree; mouse clicks
 * and key equivalents both end in performClick.
 */
#include "native/platform/windows.h"

#include <algorithm>
#include <atomic>

namespace qv {

View::~View() {
  for (auto& v : subviews_) v->superview_ = nullptr;
}

void View::setFrame(Rect frame) {
  Size old = frame_.size;
  frame_ = frame;
  if (old != frame.size) resizeSubviews(old);
}

void View::resizeSubviews(Size old) {
  double dw = frame_.width() - old.width, dh = frame_.height() - old.height;
  // Each flexible subview takes the whole difference: when the parent grows from 400 to 500 wide,
  // two flexible siblings each gain 100. Origins stay put.
  for (auto& v : subviews_) {
    Rect f = v->frame();
    if (v->autoresizing_ & flexibleWidth) f.size.width += dw;
    if (v->autoresizing_ & flexibleHeight) f.size.height += dh;
    v->setFrame(f);
  }
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  // The parameter holds a reference, so leaving the old parent cannot destroy the view. Adding it
  // again to the same parent moves it to the top.
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
  if (!superview_) return;
  auto& siblings = superview_->subviews_;
  View* parent = superview_;
  // Cleared before the erase, which may drop the last reference and destroy this view; no member
  // is used after it.
  superview_ = nullptr;
  std::erase_if(siblings, [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  (void)parent;
}

Panel* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

Rect View::frameInWindow() const {
  Rect frame = frame_;
  // Stops short of the root, whose own origin does not count: a button at (10, 10) in a group at
  // (20, 30) inside the content view gives (30, 40).
  for (const View* v = superview_; v && v->superview_; v = v->superview_) {
    frame.origin.x += v->frame_.origin.x;
    frame.origin.y += v->frame_.origin.y;
  }
  return frame;
}

void View::setAccessibility(bool element, std::string role, std::string label) {
  accessibilityElement_ = element;
  accessibilityRole_ = std::move(role);
  accessibilityLabel_ = std::move(label);
}

bool Button::takesPresses() const {
  if (!enabled_) return false;
  for (const View* v = this; v; v = v->superview())
    if (v->isHidden()) return false;
  return true;
}

bool Button::performClick() {
  if (!takesPresses() || !action_) return false;
  // A copy: the action may replace it.
  auto action = action_;
  action();
  return true;
}

void Button::mouseDown(const MouseEvent& e) {
  pressed_ = takesPresses() && frameInWindow().contains(e.locationInWindow);
}

void Button::mouseUp(const MouseEvent& e) {
  const bool clicked = pressed_ && frameInWindow().contains(e.locationInWindow);
  pressed_ = false;
  if (clicked) performClick();
}

namespace {
std::atomic<int> nextWindowNumber{100};
}

Panel::Panel(Rect contentRect, PanelStyle style) : style_(style), frame_(contentRect), number_(nextWindowNumber++) {}

Panel::~Panel() {
  if (content_) content_->window_ = nullptr;
}

void Panel::setFrame(Rect frame, bool) {
  frame_ = frame;
  if (content_) content_->setFrame(Rect(0, 0, frame.width(), frame.height()));
}

int Panel::addKeyObserver(std::function<void(bool)> observer) {
  keyObservers_.emplace_back(nextKeyObserver_, std::move(observer));
  return nextKeyObserver_++;
}

void Panel::removeKeyObserver(int token) {
  std::erase_if(keyObservers_, [token](const auto& entry) { return entry.first == token; });
}

void Panel::setKey(bool key) {
  if (key_ == key) return;
  key_ = key;
  // A copy: an observer may add or remove observers.
  auto observers = keyObservers_;
  for (auto& [token, observer] : observers) observer(key);
}

bool Panel::performClose() {
  if (shouldClose_ && !shouldClose_()) return false;
  close();
  return true;
}

namespace {
// Searches depth first, a view before its subviews; a hidden view rules out its whole subtree, a
// disabled button only itself.
Button* buttonFor(View& view, const std::string& key) {
  if (view.isHidden()) return nullptr;
  if (auto* button = dynamic_cast<Button*>(&view); button && button->keyEquivalent() == key && button->isEnabled())
    return button;
  for (auto& sub : view.subviews())
    if (Button* found = buttonFor(*sub, key)) return found;
  return nullptr;
}
}  // namespace

bool Panel::performKeyEquivalent(const std::string& key) {
  if (key.empty() || !content_) return false;
  Button* button = buttonFor(*content_, key);
  return button && button->performClick();
}

void Panel::setContentView(std::shared_ptr<View> view) {
  if (content_) content_->window_ = nullptr;
  content_ = std::move(view);
  if (content_) {
    // window() climbs past any superview, so a view still inside another parent would not find the
    // panel set here.
    content_->removeFromSuperview();
    content_->window_ = this;
    content_->setFrame(Rect(0, 0, frame_.width(), frame_.height()));
  }
}

}  // namespace qv
