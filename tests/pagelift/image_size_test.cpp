#include "pagelift/image_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace qv::pagelift {
namespace {

std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Header and logical screen; a global table of two colours when `table` is set.
std::string gifHead(bool table) {
  std::string s = "GIF89a" + le16(10) + le16(10) + std::string(1, table ? '\x80' : '\0') + std::string(2, '\0');
  if (table) s += std::string(6, '\xFF');
  return s;
}

// An image record with compressed data of `dataBytes` in sub-blocks of at most 255 bytes; a
// local table of four colours when `table` is set.
std::string gifFrame(uint32_t w, uint32_t h, size_t dataBytes = 300, bool table = false) {
  // Appended in steps: GCC 12 at -O3 misreads the temporary of a chained join as an overflow.
  std::string s = "\x2C";
  for (uint32_t field : {0u, 0u, w, h}) s += le16(field);
  s += table ? '\x81' : '\0';
  if (table) s += std::string(12, '\x01');
  s += '\x02';  // LZW code size
  while (dataBytes > 0) {
    size_t n = std::min<size_t>(dataBytes, 255);
    s += static_cast<char>(n);
    s += std::string(n, '\x2C');  // bytes that would read as records if not skipped
    dataBytes -= n;
  }
  return s + '\0';
}

// A graphic control extension and a comment of two sub-blocks.
const std::string kExtensions = std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8) +
                                "\x21\xFE\x03"
                                "abc"
                                "\x02"
                                "de" +
                                std::string(1, '\0');
const std::string kTrailer = "\x3B";

std::optional<uint64_t> gif(const std::string& bytes) {
  std::istringstream in(bytes);
  return gifDecodedPixels(in);
}

TEST(PageliftImageSize, GifCountsEveryFrameTheDecoderReads) {
  std::string twoFrames = gifHead(true) + gifFrame(10'000, 8'000) + kExtensions + gifFrame(10'000, 8'000, 600, true);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<uint64_t> pixels;
  } cases[] = {
      {"one frame", gifHead(true) + gifFrame(640, 480) + kTrailer, 640 * 480},
      {"no global table, empty data", gifHead(false) + gifFrame(3, 7, 0) + kTrailer, 21},
      {"frames add up past the limit though each is under it", twoFrames + kTrailer, 160'000'000},
      {"largest frame, no 32-bit overflow", gifHead(false) + gifFrame(65'535, 65'535) + kTrailer,
       uint64_t{65'535} * 65'535},
      {"nothing after the trailer", gifHead(true) + gifFrame(5, 5) + kTrailer + gifFrame(9'000, 9'000), 25},
      {"an unknown record ends the walk", gifHead(true) + gifFrame(5, 5) + "?" + gifFrame(9'000, 9'000), 25},
      {"a frame cut short still counts", twoFrames.substr(0, twoFrames.size() - 100), 160'000'000},
      {"header only", gifHead(true), 0},
      {"GIF87a", "GIF87a" + gifHead(false).substr(6) + gifFrame(2, 2) + kTrailer, 4},
      {"not a GIF", "GIF90a" + gifHead(false).substr(6) + gifFrame(2, 2), std::nullopt},
      {"too short", "GIF89a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gif(c.bytes), c.pixels) << c.what;
}

TEST(PageliftImageSize, BmpWidthTimesHeight) {
  auto bmp = [](int32_t w, int32_t h) {
    return "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(static_cast<uint32_t>(w)) +
           le32(static_cast<uint32_t>(h)) + le16(1) + le16(24);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<uint64_t> pixels;
  } cases[] = {
      {"bottom up", bmp(640, 480), 640 * 480},
      {"top down", bmp(640, -480), 640 * 480},
      {"huge", bmp(1'000'000, -1'000'000), uint64_t{1'000'000'000'000}},
      {"most negative height", bmp(2, INT32_MIN), uint64_t{1} << 32},
      {"cut before the height", bmp(640, 480).substr(0, 25), std::nullopt},
      {"not a BMP", "BA" + bmp(640, 480).substr(2), std::nullopt},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    EXPECT_EQ(bmpPixels(in), c.pixels) << c.what;
  }
}

}  // namespace
}  // namespace qv::pagelift
