/*
 * Works out where the bar sits on a screen, keeps its anchor in a small JSON file and moves the
 * window while the user drags it. The anchor is the middle of the collapsed bar's lower edge, and
 * both sizes are derived from it, so expanding and collapsing return to the same spot. The drag
 * handle moves only the window; its callback at the end of the drag lets the owner act on the new
 * place.
 */
#include "native/shell/bar_window.h"

#include <algorithm>

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/stored_file.h"

namespace qv::BarGeometry {

Placement place(Rect v, std::optional<Point> anchor, bool expanded) {
  Placement p;
  double w0 = std::min(collapsedWidthLimit, v.width() - sideAllowance);
  Point a = anchor.value_or(Point{v.midX(), v.minY() + bottomGap});
  double x = std::min(std::max(a.x, v.minX() + w0 / 2), v.maxX() - w0 / 2);
  // The upper limit leaves room for the collapsed bar and a gap: in a frame 900 high, y stops at
  // 806, and 806 + 86 = 892 leaves 8 above.
  double y = std::min(std::max(a.y, v.minY() + bottomGap), v.maxY() - topReserve);
  p.anchor = {x, y};
  double w = expanded ? std::min(expandedWidthLimit, v.width() - sideAllowance) : w0;
  double above = v.maxY() - y - bottomGap;
  double below = (y + collapsedHeight) - v.minY() - bottomGap;
  // The expanded bar opens toward the larger space. In a frame from 0 to 900 with y = 700, above
  // is 192 and below 778, so it docks on top: height 690, lower edge 700 + 86 - 690 = 96.
  p.dockOnTop = expanded && above < below;
  double h = expanded ? std::min(expandedHeightLimit, std::max(above, below)) : collapsedHeight;
  double fx = std::min(std::max(x - w / 2, v.minX() + frameMargin), v.maxX() - w - frameMargin);
  double fy = p.dockOnTop ? y + collapsedHeight - h : y;
  // Clamping can move the frame off centre, so the anchor's offset within it is kept. In a frame
  // starting at 0, x = 300 and width 820 give fx = 10 and dockLeft = 290.
  p.dockLeft = x - fx;
  p.frame = Rect(fx, fy, w, h);
  return p;
}

std::optional<ScreenInfo> chooseScreen(const Screens& screens, std::optional<Point> anchor,
                                       std::optional<Rect> panelFrame) {
  auto all = screens.screens();
  if (anchor)
    for (const auto& s : all)
      if (s.visibleFrame.contains(*anchor)) return s;
  if (panelFrame) {
    // The panel's screen: the one its frame overlaps most.
    std::optional<ScreenInfo> best;
    double bestArea = 0;
    for (const auto& s : all) {
      Rect i = s.frame.intersection(*panelFrame);
      double area = i.width() * i.height();
      // On a tie the earlier screen stays, and zero overlap never counts.
      if (area > bestArea) bestArea = area, best = s;
    }
    if (best) return best;
  }
  return screens.mainScreen();
}

std::optional<Point> readAnchor(const std::filesystem::path& dataRoot) {
  return loadStoredFile<Point>(dataRoot / fileName, 1 << 20, [](std::string_view text) -> Result<Point, std::string> {
    if (auto anchor = parseAnchor(text)) return *anchor;
    // parseAnchor does not say why it refused, so the text is parsed again to tell broken JSON
    // from JSON of the wrong shape.
    auto json = parseStoredJson(text);
    return Failure{json ? std::string("not a bar position") : json.error()};
  });
}

std::optional<Point> parseAnchor(std::string_view text) {
  auto json = parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  // Extra members are accepted if they are numbers; one string among them rejects the whole file.
  for (const auto& [key, value] : json->items())
    if (!value.is_number()) return std::nullopt;
  auto x = jsonNumber(*json, "x"), y = jsonNumber(*json, "y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

void writeAnchor(const std::filesystem::path& dataRoot, Point anchor) {
  Json j{{"x", anchor.x}, {"y", anchor.y}};
  (void)atomicWrite(dataRoot / fileName, j.dump());  // failures are ignored: the bar keeps its place
}

}  // namespace qv::BarGeometry

namespace qv {

void BarDragHandle::mouseDown(const MouseEvent&) {
  startMouse_ = screens_.pointerLocation();
  if (Panel* w = window())
    startOrigin_ = w->frame().origin;
  else
    startOrigin_.reset();
  windows_.pushCursor(Cursor::closedHand);
}

void BarDragHandle::mouseDragged(const MouseEvent&) {
  // Each move is measured from where the drag began, so rounding or missed events do not add up.
  if (!startMouse_ || !startOrigin_) return;
  Point now = screens_.pointerLocation();
  if (Panel* w = window())
    w->setFrameOrigin({startOrigin_->x + (now.x - startMouse_->x), startOrigin_->y + (now.y - startMouse_->y)});
}

void BarDragHandle::mouseUp(const MouseEvent&) {
  if (!startMouse_) return;
  // Cleared before the callback, so a second mouse-up neither pops the cursor again nor reports
  // another end.
  startMouse_.reset();
  startOrigin_.reset();
  windows_.popCursor();
  if (dragEnded_) dragEnded_();
}

}  // namespace qv
