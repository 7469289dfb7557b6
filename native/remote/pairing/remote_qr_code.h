#pragma once
// The pairing offer's payload as a QR code: a crisp black-on-white bitmap, and the view that
// shows it on a white rounded card, or a short text while there is no usable code.

#include <optional>
#include <string>
#include <string_view>

#include "native/platform/canvas.h"
#include "native/platform/geometry.h"
#include "native/platform/windows.h"
#include "native/platform/workspace.h"

typedef struct _cairo cairo_t;

namespace qv {

namespace RemoteQRCode {

inline constexpr size_t maxPayloadBytes = 1024;
// Widths beyond this are refused rather than allocated.
inline constexpr int maxPixels = 4096;

// A QR code (error correction level M) of the payload's UTF-8 bytes, upscaled by a whole factor
// with nearest-neighbour sampling to at least `pixels` wide; nothing for an empty payload, one
// of more than 1024 bytes, or a width beyond maxPixels. The symbol keeps a four-module light
// margin.
std::optional<RgbaImage> image(std::string_view payload, int pixels = 480);

}  // namespace RemoteQRCode

class RemoteQRView : public View {
 public:
  static constexpr double side = 232;
  static constexpr double cornerRadius = 14;
  static constexpr double inset = 14;

  explicit RemoteQRView(Rect frame = {});

  const std::optional<RgbaImage>& image() const { return image_; }
  void setImage(std::optional<RgbaImage> image);
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string text);
  bool dimmed() const { return dimmed_; }
  void setDimmed(bool dimmed);

  Size intrinsicContentSize() const { return Size{side, side}; }
  bool needsDisplay() const { return needsDisplay_; }

  // Draws the view's bounds into a cairo context whose user space is the view's, with y
  // growing downwards; clears needsDisplay.
  void draw(cairo_t* context);
  // The view drawn into a fresh transparent bitmap of bounds × scale pixels.
  RgbaImage render(double scale = 1);

 private:
  std::optional<RgbaImage> image_;
  std::string placeholder_;
  bool dimmed_ = false;
  bool needsDisplay_ = true;
};

}  // namespace qv
