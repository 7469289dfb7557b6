#pragma once
// The bar window's geometry, its saved anchor and the drag strip laid over the bar page.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "native/platform/geometry.h"
#include "native/platform/screens.h"
#include "native/platform/windows.h"

namespace qv {

namespace BarGeometry {
inline constexpr double collapsedWidthLimit = 540;
inline constexpr double expandedWidthLimit = 820;
inline constexpr double sideAllowance = 20;
inline constexpr double collapsedHeight = 86;
inline constexpr double expandedHeightLimit = 690;
inline constexpr double bottomGap = 8;
inline constexpr double topReserve = 94;
inline constexpr double frameMargin = 10;
inline constexpr const char* fileName = "bar-position.json";

struct Placement {
  Point anchor;  // the clamped anchor, to be stored
  Rect frame;
  bool dockOnTop = false;
  double dockLeft = 0;
};

// Places the bar in the visible frame `v` around `anchor` (the default place when absent).
Placement place(Rect v, std::optional<Point> anchor, bool expanded);

// The screen whose visible frame holds the anchor, else the panel's screen, else the main one.
std::optional<ScreenInfo> chooseScreen(const Screens& screens, std::optional<Point> anchor,
                                       std::optional<Rect> panelFrame);

// The saved anchor: a JSON object of numbers with both "x" and "y"; anything else is none,
// and a file holding it is kept aside (keepUnreadableFile) before a new anchor replaces it.
[[nodiscard]] std::optional<Point> readAnchor(const std::filesystem::path& dataRoot);
// The same reading of the file's text.
[[nodiscard]] std::optional<Point> parseAnchor(std::string_view text);
// Writes {"x","y"} atomically; failures are ignored.
void writeAnchor(const std::filesystem::path& dataRoot, Point anchor);
}  // namespace BarGeometry

// The strip the user drags to move the bar. Positions come from the pointer, not the event.
class BarDragHandle final : public View {
 public:
  // `dragEnded` runs when a drag ends; its owner binds it weakly.
  BarDragHandle(Rect frame, std::function<void()> dragEnded, const Screens& screens, WindowSystem& windows)
      : View(frame), dragEnded_(std::move(dragEnded)), screens_(screens), windows_(windows) {}

  bool acceptsFirstMouse() const override { return true; }
  bool acceptsFirstResponder() const override { return true; }
  void mouseDown(const MouseEvent&) override;
  void mouseDragged(const MouseEvent&) override;
  void mouseUp(const MouseEvent&) override;
  std::optional<Cursor> cursorRect() const override { return Cursor::openHand; }

 private:
  std::function<void()> dragEnded_;
  const Screens& screens_;
  WindowSystem& windows_;
  std::optional<Point> startMouse_;
  std::optional<Point> startOrigin_;
};

}  // namespace qv
