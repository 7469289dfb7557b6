#pragma once
// Labelled highlight rectangles over a whole screen, given as fractions of the view's size
// measured from its top-left corner.

#include <vector>

#include "native/base/json_fwd.h"
#include "native/platform/canvas.h"
#include "native/platform/windows.h"

namespace qv {

class ScreenGuidanceView final : public View {
 public:
  explicit ScreenGuidanceView(Rect frame) : View(frame) {}

  // Objects with "x", "y", "width", "height" (numbers) and an optional "label" text; the
  // ones that do not lie inside the view are skipped when drawing.
  std::vector<Json> highlights;

  // The rectangle an entry is drawn as, in view coordinates; nothing when it is skipped.
  std::optional<Rect> boxFor(const Json& highlight) const;
  void draw(Canvas& canvas) const;
  // The view drawn into a new transparent canvas of its size.
  Canvas render() const;
};

}  // namespace qv
