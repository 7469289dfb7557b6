/*
 * Runs a small panel for typing a question, placed under the notch or beside the pointer. open()
 * builds the panel on first use, then positions, empties and focuses it. Return goes through
 * command() to submit(), which closes the panel before handing over the trimmed text; Escape or
 * loss of the keyboard focus closes it too.
 */
#include "native/companion/tovik_composer.h"

#include <algorithm>

#include "native/base/text.h"

namespace qv {

namespace TovikComposerGeometry {

// With a notch, the panel is centred on the screen, 8 below the top of the visible area. Otherwise
// it sits right of and below the pointer: with area ending at 1432, a pointer at 1100 and a width
// of 400, 1518 runs over, so x becomes 682.
Rect frame(Rect screen, Rect visible, bool hasNotch, Point cursor, Size size) {
  Rect area = visible.insetBy(8, 8);
  double w = std::min(size.width, std::max(1.0, area.width()));
  double h = std::min(size.height, std::max(1.0, area.height()));
  double x, y;
  if (hasNotch) {
    x = screen.midX() - w / 2;
    y = visible.maxY() - h - 8;
  } else {
    x = cursor.x + 18;
    if (cursor.x + 18 + w > area.maxX()) x = cursor.x - w - 18;
    y = cursor.y - h - 18;
    if (y < area.minY()) y = cursor.y + 18;
  }
  x = std::min(std::max(x, area.minX()), area.maxX() - w);
  y = std::min(std::max(y, area.minY()), area.maxY() - h);
  return Rect(x, y, w, h);
}

}  // namespace TovikComposerGeometry

// The observer captures this directly, so it must be gone before the composer is.
TovikComposer::~TovikComposer() {
  if (panel_ && keyObserver_) panel_->removeKeyObserver(*keyObserver_);
}

std::optional<uint32_t> TovikComposer::windowID() const {
  if (panel_ && panel_->windowNumber() > 0) return static_cast<uint32_t>(panel_->windowNumber());
  return std::nullopt;
}

void TovikComposer::create() {
  panel_ = services_.windows.makePanel(Rect(Point{}, TovikComposerGeometry::size), PanelStyle{true, true, false});
  panel_->setLevel(level);
  panel_->setOpaque(false);
  panel_->setClearBackground(true);
  panel_->setHasShadow(true);
  panel_->setHidesOnDeactivate(false);
  panel_->setMovable(false);
  panel_->setCollectionBehavior(CollectionBehavior{true, false, false, true});
  // Losing the keyboard focus closes the composer.
  keyObserver_ = panel_->addKeyObserver([this](bool becameKey) {
    if (!becameKey) close();
  });
  auto content = std::make_shared<View>(Rect(Point{}, TovikComposerGeometry::size));
  avatar_ = std::make_shared<TovikCursorView>(Rect(12, 14, 22, 24));
  // Drawing bounds twice the frame size show the avatar at half scale.
  avatar_->setDrawingBounds(Rect(0, 0, 44, 48));
  field_ = std::make_shared<TovikComposerField>(Rect(42, 15, 290, 22));
  field_->setAccessibility(true, "textField", "Type to Hey Lorrin");
  field_->onCommand = [this](const std::string& name) { return command(name); };
  auto hint = std::make_shared<View>(Rect(338, 18, 88, 16));
  hint->setAccessibility(true, "staticText", "\u21a9 send \u00b7 esc");
  content->addSubview(avatar_);
  content->addSubview(field_);
  content->addSubview(hint);
  panel_->setContentView(content);
}

void TovikComposer::open(const std::string& placeholder, const std::string& colorID) {
  if (!panel_) create();
  if (!services_.screens) return;
  Point pointer = services_.screens->pointerLocation();
  std::optional<ScreenInfo> screen = services_.screens->screenContaining(pointer);
  if (!screen) screen = services_.screens->mainScreen();
  if (!screen) return;
  panel_->setFrame(TovikComposerGeometry::frame(screen->frame, screen->visibleFrame, screen->safeAreaTop > 0, pointer),
                   false);
  avatar_->setColorID(colorID);
  field_->text.clear();
  field_->placeholder = placeholder;
  panel_->makeKeyAndOrderFront();
}

void TovikComposer::close() {
  // Escape, submit() and the key observer all lead here, so a panel already away is left alone.
  if (panel_ && panel_->isVisible()) panel_->orderOut();
}

// The names are the AppKit commands for Return and Escape; false reports any other command as not
// handled.
bool TovikComposer::command(const std::string& name) {
  if (name == "insertNewline:") {
    submit();
    return true;
  }
  if (name == "cancelOperation:") {
    close();
    return true;
  }
  return false;
}

void TovikComposer::submit() {
  // The untrimmed text is kept aside so that a refusal can restore it exactly.
  std::string typed = field_ ? field_->text : std::string();
  std::string text = trimWhitespace(typed);
  if (text.empty()) return;
  close();
  // A missing handler counts as taken; only a handler returning false brings the panel back.
  if (!onSubmit || onSubmit(graphemePrefix(text, maxCharacters))) return;
  // Not taken: what was typed is not lost, and the panel comes back where it was.
  field_->text = std::move(typed);
  panel_->makeKeyAndOrderFront();
}

}  // namespace qv
