#pragma once
// One still picture of a display with a text description of it for the voice model: the
// display without our own windows, shrunk to 1800 pixels on its longer side, the user's
// circling stroke drawn on, as a JPEG data URL, and a summary with a read-only list of the
// labelled controls of the selected application's focused window.
//
// Stroke points, display frames and accessibility frames are global points with the origin
// at the top-left of the primary display and y growing downwards. Normalized values are
// fractions of a display frame measured from its top-left corner.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/base/result.h"
#include "native/platform/canvas.h"
#include "native/platform/geometry.h"
#include "native/platform/rgba_image.h"

namespace qv {

class Accessibility;
class Clock;
class Executor;
class PermissionSources;
class ScreenCapture;
class Screens;
class Workspace;

struct TovikScreenContext {
  std::string image;  // "data:image/jpeg;base64,…"
  std::string summary;
  friend bool operator==(const TovikScreenContext&, const TovikScreenContext&) = default;
};

enum class TovikScreenError { permission, display, encoding };

std::string errorDescription(TovikScreenError error);

// Why a capture gave no context: our own failure with its kind, or the platform's own
// description unchanged, without one.
struct TovikScreenFailure {
  std::optional<TovikScreenError> kind;
  std::string sentence;
};

// The end of one capture.
using TovikScreenOutcome = Result<TovikScreenContext, TovikScreenFailure>;

// What a capture uses. Everything must outlive the captures in flight; the platform's
// services live as long as the process.
struct TovikScreenServices {
  ScreenCapture& capture;
  PermissionSources& permissions;
  Accessibility& accessibility;
  Workspace& workspace;
  Screens& screens;
  Executor& main;
  const Clock& clock;
  int ownPid = 0;
};

namespace TovikScreen {

inline constexpr int kMaxSide = 1800;
inline constexpr int kJpegQuality = 82;

// Captures display `displayID` (the primary one when absent) without the windows listed in
// `excluding` and without any window of this process. Call on the main queue; `completion`
// runs once on the main queue, except for a missing screen recording permission, which it
// reports before this returns.
void capture(const TovikScreenServices& services, int32_t appPID, std::optional<uint32_t> displayID,
             const std::vector<int64_t>& excluding, const std::vector<Point>& mark, std::optional<Color> markColor,
             std::function<void(TovikScreenOutcome)> completion);

// The stroke's bounding box when it counts as a circled region (at least 24 points each way).
std::optional<Rect> markBounds(const std::vector<Point>& points);
// The image with the stroke drawn on it, or the image unchanged when there is nothing to draw.
RgbaImage drawMark(const std::vector<Point>& points, const RgbaImage& image, Rect display, Color color);
// The circled-region sentence ending in a line feed, or "" when the stroke circles nothing.
std::string markSummary(const std::vector<Point>& points, Rect display);
// The part of `frame` on the display as fractions of the display (origin and size).
std::optional<Rect> normalized(Rect frame, Rect display);
// The labelled controls of the application's focused window, as text; never fails. The
// walk's time budget is measured on `clock`.
std::string accessibilitySnapshot(Accessibility& accessibility, const Clock& clock, int pid, int ownPid, Rect display);
// The configured capture size of a display frame: one pixel per point up to 1800 points.
std::pair<int, int> captureSize(Rect display);

}  // namespace TovikScreen
}  // namespace qv
