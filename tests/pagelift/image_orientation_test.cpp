/*
 * Builds small EXIF blocks and image containers in memory and checks which orientation is read
 * from them. One test passes damaged or unusual blocks straight to the block parser. Another wraps
 * valid blocks in JPEG, PNG and WebP bytes and goes through the stream reader, so it covers
 * finding the block as well as parsing it. Anything unusable must come back as `topLeft`, the
 * no-turn value. The constants hold only enough structure for a walk over segments or chunks, not
 * decodable pictures.
 */
#include "pagelift/image_orientation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "tests/pagelift/fixtures.h"

namespace qv::pagelift {
namespace {

using test::byteField;
using test::exifBlock;
using test::jpegExifSegment;
using test::jpegSegment;
using test::riffChunk;
using test::webpFile;

// The explicit length keeps the zero bytes; a plain literal would end at the first one.
const std::string kJfif = jpegSegment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
// After the scan header come two bytes of scan data and the end marker, so whatever a case appends
// lies behind the end of the image.
const std::string kScan = jpegSegment(0xDA, std::string("\x01\x01\0\0\x3F\0", 6)) + "\x12\x34\xFF\xD9";

// A PNG chunk with a checksum of zeros, which the reader does not check.
std::string chunk(const std::string& type, const std::string& data) {
  // The length counts `data` alone, not the type or checksum: 2 bytes of data give 0, 0, 0, 2 and
  // a chunk of 14 bytes.
  return byteField(static_cast<uint32_t>(data.size()), 4, true) + type + data + std::string(4, '\0');
}
const std::string kPngSignature = "\x89PNG\r\n\x1A\n";
const std::string kHeader = chunk("IHDR", std::string(13, '\x01'));
const std::string kData = chunk("IDAT", "\x78\x9C");

// 25 bytes is odd, so `riffChunk` adds a pad byte that the length leaves out. A reader that
// ignores the padding lands one byte early and misses the EXIF chunk behind it.
const std::string kLossless = riffChunk("VP8L", std::string(25, '\x2F'));

Orientation of(const std::string& file) {
  std::istringstream in(file);
  return imageOrientation(in);
}

TEST(PageliftImageOrientation, EveryTagValueInEitherByteOrder) {
  for (int value = 1; value <= 8; ++value) {
    for (bool big : {false, true}) {
      EXPECT_EQ(exifOrientation(exifBlock(value, big)), static_cast<Orientation>(value)) << value << " big " << big;
    }
  }
}

TEST(PageliftImageOrientation, AMalformedOrAbsentTagMeansNoTurn) {
  // exifBlock: header to 8, IFD0's count at 8, the Make entry at 10, the orientation entry at
  // 22 (type at 24, count at 26, value at 30), no next IFD at 34, the Make text at 38.
  auto patched = [](size_t at, std::string bytes, bool big = false) {
    // Starts from 6, a real turn, so a reader that overlooks the damage returns something other
    // than `topLeft` and the case fails.
    std::string block = exifBlock(6, big);
    // Overwrites as many bytes as it inserts, so the later offsets hold. Little-endian, one byte
    // at 30 turns 6 into 9; big-endian, the low byte is at 31, so that case patches two.
    block.replace(at, bytes.size(), bytes);
    return block;
  };
  // Cutting at 33 drops just the last byte of the orientation entry (22 to 33): its value is still
  // there, but the entry is incomplete. The offset of all FF bytes catches a bounds check done in
  // 32 bits, where adding 2 wraps round to 1.
  struct Case {
    const char* name;
    std::string block;
  } cases[] = {
      {"empty", ""},
      {"header only", exifBlock(6).substr(0, 8)},
      {"entries cut short", exifBlock(6).substr(0, 33)},
      {"unknown byte order", patched(0, "IM")},
      {"not 42", patched(2, std::string("\x2B\0", 2))},
      {"IFD inside the header", patched(4, std::string("\x04\0\0\0", 4))},
      {"IFD past the end", patched(4, std::string("\xF0\0\0\0", 4))},
      {"IFD offset overflowing", patched(4, "\xFF\xFF\xFF\xFF")},
      {"more entries than bytes", patched(8, "\xFF\xFF")},
      {"tag absent", patched(22, std::string("\x13\x01", 2))},
      {"value 0", patched(30, std::string("\0", 1))},
      {"value 9", patched(30, "\x09")},
      {"value 9, big-endian", patched(30, std::string("\0\x09", 2), true)},
      {"a LONG", patched(24, std::string("\x04\0", 2))},
      {"two values", patched(26, std::string("\x02\0\0\0", 4))},
      {"with the JPEG segment's prefix", std::string("Exif\0\0", 6) + exifBlock(6)},
  };
  for (const auto& c : cases) EXPECT_EQ(exifOrientation(c.block), Orientation::topLeft) << c.name;
  // The first orientation entry counts: Make's tag rewritten as a second one, valued 3.
  EXPECT_EQ(exifOrientation(patched(10, std::string("\x12\x01\x03\0\x01\0\0\0\x03\0\0\0", 12))),
            Orientation::bottomRight);
}

TEST(PageliftImageOrientation, FoundWhereEachContainerKeepsIt) {
  const std::string block = exifBlock(6);
  // XMP shares marker 0xE1 with EXIF, so the reader has to look at the prefix and move on to the
  // next segment.
  const std::string xmp = jpegSegment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  // The JPEG cut at 30 bytes leaves 20 of the block, after 4 bytes of marker and length and 6 of
  // prefix, so it ends before the orientation entry at 22. A segment length includes its own two
  // bytes, which makes 1 impossible.
  struct Case {
    const char* name;
    std::string file;
    Orientation expected;
  } cases[] = {
      {"jpeg, right after the start", "\xFF\xD8" + jpegExifSegment(block) + kJfif + kScan, Orientation::rightTop},
      {"jpeg, after JFIF and XMP, fill bytes before a marker",
       "\xFF\xD8" + kJfif + xmp + "\xFF\xFF" + jpegExifSegment(exifBlock(8, true)) + kScan, Orientation::leftBottom},
      {"jpeg, the first Exif segment counts",
       "\xFF\xD8" + jpegExifSegment(exifBlock(3)) + jpegExifSegment(block) + kScan, Orientation::bottomRight},
      {"jpeg, after the scan", "\xFF\xD8" + kJfif + kScan + jpegExifSegment(block), Orientation::topLeft},
      {"jpeg, segment cut short", "\xFF\xD8" + jpegExifSegment(block).substr(0, 30), Orientation::topLeft},
      {"jpeg, a length below 2", std::string("\xFF\xD8\xFF\xE0\0\x01", 6) + jpegExifSegment(block),
       Orientation::topLeft},
      {"jpeg, no marker", "\xFF\xD8" + kJfif + std::string(1, '\0') + jpegExifSegment(block), Orientation::topLeft},
      {"png, before the data", kPngSignature + kHeader + chunk("eXIf", block) + kData + chunk("IEND", ""),
       Orientation::rightTop},
      {"png, after the data", kPngSignature + kHeader + kData + chunk("eXIf", block) + chunk("IEND", ""),
       Orientation::topLeft},
      {"png, chunk cut short", kPngSignature + kHeader + chunk("eXIf", block).substr(0, 20), Orientation::topLeft},
      {"webp, after the data",
       webpFile(riffChunk("VP8X", std::string(10, '\0')) + kLossless + riffChunk("EXIF", block)),
       Orientation::rightTop},
      {"webp, with the JPEG segment's prefix",
       webpFile(kLossless + riffChunk("EXIF", std::string("Exif\0\0", 6) + exifBlock(5, true))), Orientation::leftTop},
      {"webp, past the RIFF length", webpFile(kLossless) + riffChunk("EXIF", block), Orientation::topLeft},
      // TIFF carries the tag in its own header, which the image library applies.
      {"tiff", exifBlock(6), Orientation::topLeft},
      {"gif", "GIF89a" + jpegExifSegment(block), Orientation::topLeft},
      {"empty", "", Orientation::topLeft},
  };
  for (const auto& c : cases) EXPECT_EQ(of(c.file), c.expected) << c.name;
}

}  // namespace
}  // namespace qv::pagelift
