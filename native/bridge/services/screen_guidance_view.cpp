/*
 * Paints highlights as tinted, outlined boxes, each with a label pill by its top edge. The entries
 * are loose JSON, so boxFor both checks and converts them, and draw passes over those it rejects
 * without dropping the rest.
 */
#include "native/bridge/services/screen_guidance_view.h"

#include <algorithm>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv {

namespace {
constexpr double kLabelFont = 12;
constexpr size_t kLabelCharacters = 60;
}  // namespace

std::optional<Rect> ScreenGuidanceView::boxFor(const Json& h) const {
  if (!h.is_object()) return std::nullopt;
  auto x = jsonNumber(h, "x"), y = jsonNumber(h, "y"), w = jsonNumber(h, "width"), ht = jsonNumber(h, "height");
  if (!x || !y || !w || !ht) return std::nullopt;
  // The negated form also rejects NaN. An x of 0.5 with a width of 0.6 fails, as the sum exceeds
  // 1.
  if (!(*x >= 0 && *y >= 0 && *w > 0 && *ht > 0 && *x + *w <= 1 && *y + *ht <= 1)) return std::nullopt;
  Rect b = bounds();
  // Flips y for the bottom-left origin: in a 1000-point-high view, y 0.1 and height 0.2 span 700
  // to 900.
  return Rect(*x * b.width(), (1 - *y - *ht) * b.height(), *w * b.width(), *ht * b.height());
}

void ScreenGuidanceView::draw(Canvas& canvas) const {
  Rect b = bounds();
  for (const Json& h : highlights) {
    auto box = boxFor(h);
    if (!box) continue;
    Path outline;
    outline.addRoundedRect(*box, 8, 8);
    canvas.setFillColor(Color::systemBlue().withAlpha(0.12));
    canvas.fill(outline);
    canvas.setStrokeColor(Color::systemBlue());
    canvas.setLineWidth(3);
    canvas.stroke(outline);

    std::string label = graphemePrefix(jsonString(h, "label").value_or(""), kLabelCharacters);
    double textWidth = canvas.textWidth(label, kLabelFont, true);
    // The outer max wins, so a label wider than the view starts at the left edge.
    double pillX = std::max(0.0, std::min(box->minX(), b.width() - textWidth - 20));
    // The pill floats 6 points above the box, but near the view's top it is held down and overlaps
    // the box.
    double pillY = std::max(0.0, std::min(box->maxY() + 6, b.height() - 30));
    Path pill;
    pill.addRoundedRect(Rect(pillX, pillY, textWidth + 20, 26), 6, 6);
    canvas.setFillColor(Color::systemBlue());
    canvas.fill(pill);
    // The text's descent sits on the 6-point bottom inset.
    canvas.drawText(label, Point{pillX + 10, pillY + 6 + 3}, kLabelFont, true, Color::white());
  }
}

Canvas ScreenGuidanceView::render() const {
  Canvas canvas(bounds().size);
  draw(canvas);
  return canvas;
}

}  // namespace qv
