#pragma once
// Floating panels, plain views and the window system that makes them. Frames are global
// screen coordinates (origin at the bottom-left of the primary screen, y upwards).
// Views are concrete state-keeping objects; subclasses override the event handlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/platform/geometry.h"

namespace qv {

class Panel;

// Window levels used by the application.
namespace WindowLevel {
inline constexpr int normal = 0;
inline constexpr int floating = 3;
inline constexpr int statusBar = 25;
inline constexpr int screenSaver = 1000;
}  // namespace WindowLevel

enum class Cursor { arrow, openHand, closedHand, pointingHand, crosshair };

struct MouseEvent {
  Point locationInWindow;
  int clickCount = 1;
};

class View {
 public:
  enum Autoresizing : unsigned { none = 0, flexibleWidth = 1, flexibleHeight = 2 };

  explicit View(Rect frame = {}) : frame_(frame) {}
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame);
  Rect bounds() const { return Rect(0, 0, frame_.width(), frame_.height()); }
  unsigned autoresizingMask() const { return autoresizing_; }
  void setAutoresizingMask(unsigned mask) { autoresizing_ = mask; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  // The view keeps its subviews alive; later subviews lie above earlier ones.
  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  // The panel this view is in, through its ancestors.
  Panel* window() const;
  // The frame in the coordinates of the window's content view.
  Rect frameInWindow() const;

  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string tip) { toolTip_ = std::move(tip); }
  bool isAccessibilityElement() const { return accessibilityElement_; }
  const std::string& accessibilityRole() const { return accessibilityRole_; }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibility(bool element, std::string role, std::string label);

  // Event handlers; the default does nothing.
  virtual bool acceptsFirstMouse() const { return false; }
  virtual bool acceptsFirstResponder() const { return false; }
  virtual void mouseDown(const MouseEvent&) {}
  virtual void mouseDragged(const MouseEvent&) {}
  virtual void mouseUp(const MouseEvent&) {}
  virtual void keyDown(int /*keyCode*/) {}
  // The cursor shown over the view's bounds, if any.
  virtual std::optional<Cursor> cursorRect() const { return std::nullopt; }

 private:
  friend class Panel;
  void resizeSubviews(Size oldSize);
  Rect frame_;
  unsigned autoresizing_ = none;
  bool hidden_ = false;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr;
  Panel* window_ = nullptr;  // set on the content view only
  std::string toolTip_;
  bool accessibilityElement_ = false;
  std::string accessibilityRole_;
  std::string accessibilityLabel_;
};

// A push button. A click (mouse down, then up, both inside it) runs its action while it is
// enabled and shown; so does its key equivalent, through the panel.
class Button : public View {
 public:
  explicit Button(std::string title, Rect frame = {}) : View(frame), title_(std::move(title)) {}

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  // The single character that presses it ("\x1b" Escape, "\r" Return); empty for none.
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
  void setAction(std::function<void()> action) { action_ = std::move(action); }

  // Runs the action when the button takes presses now; false when it does not.
  bool performClick();
  void mouseDown(const MouseEvent& e) override;
  void mouseUp(const MouseEvent& e) override;

 private:
  bool takesPresses() const;
  std::string title_;
  bool enabled_ = true;
  bool pressed_ = false;
  std::string keyEquivalent_;
  std::function<void()> action_;
};

struct PanelStyle {
  bool borderless = true;
  bool nonActivating = true;
  bool titled = false;
};

struct CollectionBehavior {
  bool canJoinAllSpaces = false;
  bool stationary = false;
  bool ignoresCycle = false;
  bool fullScreenAuxiliary = false;
  friend bool operator==(const CollectionBehavior&, const CollectionBehavior&) = default;
};

// A floating panel. The state is kept by the base; a platform subclass shows it.
class Panel {
 public:
  Panel(Rect contentRect, PanelStyle style);
  virtual ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  PanelStyle style() const { return style_; }
  Rect frame() const { return frame_; }
  // `display` asks for an immediate redraw.
  virtual void setFrame(Rect frame, bool display = false);
  void setFrameOrigin(Point origin) { setFrame(Rect(origin, frame_.size)); }

  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque) { opaque_ = opaque; }
  bool hasClearBackground() const { return clearBackground_; }
  void setClearBackground(bool clear) { clearBackground_ = clear; }
  bool hasShadow() const { return shadow_; }
  void setHasShadow(bool shadow) { shadow_ = shadow; }
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool hides) { hidesOnDeactivate_ = hides; }
  CollectionBehavior collectionBehavior() const { return behavior_; }
  void setCollectionBehavior(CollectionBehavior b) { behavior_ = b; }
  bool isMovable() const { return movable_; }
  void setMovable(bool movable) { movable_ = movable; }
  bool isMovableByWindowBackground() const { return movableByBackground_; }
  void setMovableByWindowBackground(bool movable) { movableByBackground_ = movable; }
  bool ignoresMouseEvents() const { return ignoresMouse_; }
  void setIgnoresMouseEvents(bool ignores) { ignoresMouse_ = ignores; }
  bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
  void setAcceptsMouseMovedEvents(bool accepts) { acceptsMouseMoved_ = accepts; }
  // Excluded from screen capture ("sharing type none").
  bool isExcludedFromCapture() const { return excludedFromCapture_; }
  void setExcludedFromCapture(bool excluded) { excludedFromCapture_ = excluded; }
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha) { alpha_ = alpha; }
  virtual bool canBecomeKey() const { return true; }
  virtual bool canBecomeMain() const { return true; }

  View* contentView() const { return content_.get(); }
  void setContentView(std::shared_ptr<View> view);

  bool isVisible() const { return visible_; }
  bool isKeyWindow() const { return key_; }
  virtual void orderFront() { visible_ = true; }
  virtual void orderFrontRegardless() { visible_ = true; }
  virtual void orderOut() {
    visible_ = false;
    setKey(false);
  }
  virtual void makeKeyAndOrderFront() {
    orderFront();
    if (canBecomeKey()) setKey(true);
  }
  void resignKey() { setKey(false); }
  // Told when the panel becomes (true) or stops being (false) the key window, on the
  // thread that changed it. Returns a token for removeKeyObserver.
  int addKeyObserver(std::function<void(bool becameKey)> observer);
  void removeKeyObserver(int token);
  virtual void close() {
    if (willClose_) willClose_();
    orderOut();
    closed_ = true;
  }
  bool isClosed() const { return closed_; }
  // Asked before the title bar's close button closes the panel; none lets it close.
  void setShouldClose(std::function<bool()> shouldClose) { shouldClose_ = std::move(shouldClose); }
  // Told by close(), before the panel leaves the screen.
  void setWillClose(std::function<void()> willClose) { willClose_ = std::move(willClose); }
  // The title bar's close button: closes unless the close request refuses; false when refused.
  bool performClose();
  // A key pressed in the panel presses the first shown button with that key equivalent.
  bool performKeyEquivalent(const std::string& key);
  int windowNumber() const { return number_; }

 private:
  void setKey(bool key);
  std::vector<std::pair<int, std::function<void(bool)>>> keyObservers_;
  std::function<bool()> shouldClose_;
  std::function<void()> willClose_;
  int nextKeyObserver_ = 1;
  PanelStyle style_;
  Rect frame_;
  int level_ = WindowLevel::normal;
  bool opaque_ = true, clearBackground_ = false, shadow_ = true, hidesOnDeactivate_ = true;
  CollectionBehavior behavior_;
  bool movable_ = true, movableByBackground_ = false, ignoresMouse_ = false, acceptsMouseMoved_ = false;
  bool excludedFromCapture_ = false;
  double alpha_ = 1;
  std::shared_ptr<View> content_;
  bool visible_ = false, key_ = false, closed_ = false;
  int number_;
};

// Makes panels; keeps the cursor stack.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::shared_ptr<Panel> makePanel(Rect contentRect, PanelStyle style) = 0;
  virtual void pushCursor(Cursor cursor) = 0;
  virtual void popCursor() = 0;
};

}  // namespace qv
