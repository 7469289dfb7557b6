#pragma once
// The companion's colours, the stored choice among them, and the drawn companion pointer:
// an arrow-shaped figure with eyes, and a badge that shows what the assistant is doing.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/companion/tovik_color_storage.h"
#include "native/platform/canvas.h"
#include "native/platform/windows.h"

namespace qv {

// The four-way reading of an assistant status text.
enum class TovikCompanionMode { idle, listening, thinking, speaking };

TovikCompanionMode tovikCompanionMode(std::string_view status);
// Listening and thinking animate.
bool animates(TovikCompanionMode mode);

namespace TovikPalette {
inline constexpr std::string_view defaultID = "purple";
// The 24-bit RGB of an id, or nothing outside the palette.
std::optional<uint32_t> rgb(std::string_view id);
// The id when it is a palette id (exact match); otherwise the default.
std::string normalized(const std::optional<std::string>& id);
// The colour of normalized(id), alpha 1.
Color color(const std::string& id);
}  // namespace TovikPalette

struct TovikColorPreference {
  static constexpr std::string_view key = "TovikColor";

  explicit TovikColorPreference(std::shared_ptr<TovikColorStorage> storage) : storage(std::move(storage)) {}
  // The stored id, or the default when nothing or an id outside the palette is stored.
  std::string colorID() const;
  // Stores a palette id; anything else stores nothing and returns false.
  bool select(const std::string& id) const;

  std::shared_ptr<TovikColorStorage> storage;
};

// The companion pointer. Not flipped: y grows upwards.
class TovikCursorView final : public View {
 public:
  explicit TovikCursorView(Rect frame = {}) : View(frame), bounds_(View::bounds()) {}

  const std::string& status() const { return status_; }
  void setStatus(std::string status);
  const std::string& colorID() const { return colorID_; }
  void setColorID(std::string id);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on) { reduceMotion_ = on; }
  double phase() const { return phase_; }
  // Redraws only while the mode animates and motion is not reduced.
  void setPhase(double phase);

  // The coordinate space the figure is drawn in; the composer shows the figure at half size
  // by giving a 22 x 24 frame bounds of 44 x 48.
  Rect drawingBounds() const { return bounds_; }
  void setDrawingBounds(Rect bounds) { bounds_ = bounds; }

  bool needsDisplay() const { return needsDisplay_; }
  // Draws the figure and badge into the canvas (whose size is the view's frame size).
  void draw(Canvas& canvas);
  Canvas render(double scale = 1);

  // The figure's outline in drawing coordinates.
  static Path outline();

 private:
  std::string status_ = "idle";
  std::string colorID_ = std::string(TovikPalette::defaultID);
  bool reduceMotion_ = false;
  double phase_ = 0;
  Rect bounds_;
  bool needsDisplay_ = true;
};

}  // namespace qv
