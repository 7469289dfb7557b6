#pragma once
// The geometry of a marked screen region: from the user's stroke to the region, the crop of
// the captured image, the output size and the mark drawn on a scaled copy.

#include <optional>
#include <string>
#include <vector>

#include "native/platform/geometry.h"
#include "native/platform/rgba_image.h"

namespace qv::ScreenRegion {

inline constexpr double kClickSide = 12;
inline constexpr double kClickWidth = 160;
inline constexpr double kClickHeight = 120;
inline constexpr double kMargin = 16;
inline constexpr int kLongestSide = 1800;

// Bounding box of the points (empty points give an empty rectangle).
Rect boundingBox(const std::vector<Point>& points);
// The region in screen-local points: the stroke's box, or a 160 x 120 box for a click,
// grown by the margin and clipped to the screen.
Rect region(const std::vector<Point>& points, Size screen);
// The region as whole pixels of an image of the given size, origin top-left.
Rect cropRect(Rect region, Size screen, int imageWidth, int imageHeight);
// The output image's size: the longer side at most 1800 pixels, never enlarged.
std::pair<int, int> outputSize(int imageWidth, int imageHeight);
// Whether the mark is drawn as the stroke itself (else as an ellipse in the region).
bool drawsStroke(const std::vector<Point>& points);
// The whole captured image scaled to width x height with the mark drawn on it; nothing when
// no bitmap of that size can be made.
std::optional<RgbaImage> markedImage(const RgbaImage& captured, const std::vector<Point>& points, Size screen,
                                     int width, int height);
// The part of the image inside `crop` (pixels, top-left origin), clipped to the image;
// nothing when they do not overlap.
std::optional<RgbaImage> crop(const RgbaImage& image, Rect crop);

}  // namespace qv::ScreenRegion
