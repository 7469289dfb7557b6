#pragma once
// Which way a picture is meant to be shown, from the orientation tag (0x0112) a camera writes
// in the EXIF block of JPEG, PNG and WebP files. The image library decodes the pixels as
// stored; the tag says how to turn them. TIFF files carry the tag in their own header, and
// the image library applies it while decoding.

#include <istream>
#include <string_view>

namespace qv::pagelift {

// Named after the side of the picture as shown where the stored first row lies, then the
// side where the stored first column lies.
enum class Orientation {
  topLeft = 1,  // as stored
  topRight,     // mirrored left to right
  bottomRight,  // turned half way
  bottomLeft,   // mirrored top to bottom
  leftTop,      // mirrored along the diagonal from the top left
  rightTop,     // needs a quarter turn clockwise
  rightBottom,  // mirrored along the other diagonal
  leftBottom,   // needs a quarter turn anticlockwise
};

// The orientation an EXIF block (a TIFF header and IFD0, as a JPEG's APP1 segment holds it
// after "Exif\0\0") gives; topLeft when the tag is absent or anything on the way to it does
// not read.
[[nodiscard]] Orientation exifOrientation(std::string_view tiff);

// The orientation of a JPEG (its first APP1 "Exif" segment before the scan), a PNG (its
// eXIf chunk before the image data) or a WebP (its EXIF chunk); topLeft for any other file
// and for a missing or malformed tag. Reads at most one EXIF block of 64 KiB into memory.
[[nodiscard]] Orientation imageOrientation(std::istream& in);

}  // namespace qv::pagelift
