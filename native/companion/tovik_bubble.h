#pragma once
// The speech bubble beside the place a question was asked: the answer appears word by
// word, a stop button shows while the assistant is busy, and the bubble goes away after a
// linger that grows with the answer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/platform/canvas.h"
#include "native/platform/screens.h"
#include "native/platform/system_events.h"
#include "native/platform/windows.h"

namespace qv {

// The answer received so far and how many of its words are shown.
struct TovikReveal {
  static constexpr size_t maxCharacters = 1200;

  std::string text;
  int shown = 0;

  // Pieces between whitespace, empty ones not counted.
  int words() const;
  bool done() const { return shown >= words(); }
  // Keeps the first 1200 characters; words already shown stay shown.
  void set(const std::string& text);
  void append(const std::string& delta) { set(text + delta); }
  void reset() {
    text.clear();
    shown = 0;
  }
  // One more word, or all of them with reduced motion; false when all are shown.
  bool step(bool reduceMotion = false);
  // The text up to the end of the shown-th word.
  std::string visible() const;
  // Seconds the finished bubble stays: min(6 + 0.15 × words, 20).
  double linger() const;

  friend bool operator==(const TovikReveal&, const TovikReveal&) = default;
};

namespace TovikBubbleGeometry {
inline constexpr double maxWidth = 320;
// Right of and below the point, flipped to stay in the visible area less 8 pt.
Rect frame(Point cursor, Size size, Rect visible);
}  // namespace TovikBubbleGeometry

// Text broken into lines no wider than a width, at most `maxLines`, the last one cut with
// an ellipsis when the text does not fit.
struct TovikTextLayout {
  static constexpr double fontSize = 13;
  static constexpr double lineHeight = 16;
  static constexpr int maxLines = 9;

  static std::vector<std::string> lines(const std::string& text, double width);
  // The size the lines take: the widest line, and the line count times the line height.
  static Size fittingSize(const std::string& text, double width);
  static double width(const std::string& text);
};

// A wrapping label in white, drawn top down.
class TovikBubbleLabel final : public View {
 public:
  explicit TovikBubbleLabel(Rect frame = {}) : View(frame) {}
  std::string text;
  double preferredMaxLayoutWidth = 0;
  void draw(Canvas& canvas, Point origin) const;
};

class TovikBubbleView final : public View {
 public:
  explicit TovikBubbleView(Rect frame = {}) : View(frame) {}

  // Every mouse-down: true when the stop button was hit.
  std::function<void(bool)> onClick;
  Rect stopRect;

  bool stopVisible() const { return stopVisible_; }
  void setStopVisible(bool visible) {
    stopVisible_ = visible;
    needsDisplay_ = true;
  }
  Color tint() const { return tint_; }
  void setTint(Color tint) {
    tint_ = tint;
    needsDisplay_ = true;
  }
  bool needsDisplay() const { return needsDisplay_; }

  bool acceptsFirstMouse() const override { return true; }
  void mouseDown(const MouseEvent& event) override;
  // Body, stop button and the label (the first subview that is a label).
  void draw(Canvas& canvas);
  Canvas render(double scale = 1);

 private:
  bool stopVisible_ = false;
  Color tint_ = Color::white();
  bool needsDisplay_ = true;
};

class TovikBubble {
 public:
  // Main-menu level + 3.
  static constexpr int level = 24 + 3;
  static constexpr double revealInterval = 0.07;

  struct Services {
    WindowSystem& windows;
    Executor& main;
    Screens* screens = nullptr;
    SystemEvents* systemEvents = nullptr;  // reduce motion; off without
  };

  explicit TovikBubble(Services services) : services_(services) {}
  TovikBubble(const TovikBubble&) = delete;
  TovikBubble& operator=(const TovikBubble&) = delete;

  // The stop button's action; the bubble stays up.
  std::function<void()> onStop;

  // A fresh bubble for a question asked at `point`.
  void begin(Point point);
  void status(const std::string& status, Color tint);
  // {"role": "assistant", "text" or "delta"}; anything else is ignored.
  void transcript(const Json& payload, Color tint);
  void dismiss();

  bool isVisible() const { return panel_ && panel_->isVisible(); }
  std::optional<uint32_t> windowID() const;

 private:
  friend struct TovikBubbleTestAccess;

  void tick();
  void ensure();
  void layout();
  void scheduleDismiss();
  bool reduceMotion() const { return services_.systemEvents && services_.systemEvents->reduceMotion(); }
  Point pointer() const { return services_.screens ? services_.screens->pointerLocation() : Point{}; }

  Services services_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<TovikBubbleView> view_;
  std::shared_ptr<TovikBubbleLabel> label_;
  TovikReveal reveal_;
  ScopedTask revealTimer_;
  ScopedTask dismissWork_;
  bool speaking_ = false;
  std::optional<Point> anchor_;
  WeakAnchor lifetime_;  // last member
};

}  // namespace qv
