/*
 * Makes sample documents and pictures for tests and runs command-line tools on behalf of them.
 * Text is drawn with cairo, either into PDF pages or into packed RGB pictures, which can be turned
 * with storedFor and then written as PNG, JPEG or TIFF. Formats and metadata blocks without a
 * library here are put together as byte strings, with byteField fixing width and byte order, and
 * finished strings are saved by writeFile. The process runner starts a child, collects its output
 * until both pipes close, and then reaps it. Failures while drawing, encoding or saving are thrown
 * as exceptions.
 */
#include "tests/pagelift/fixtures.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace qv::test {
namespace {

constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// One FreeType face for the whole run; cairo keeps a reference to it in every font it makes.
cairo_font_face_t* dejaVu() {
  // The static runs its initialiser once, on first use; if that throws, the next call tries again.
  // The FreeType library and face are kept for the life of the process because cairo's font face
  // goes on using them.
  static cairo_font_face_t* face = [] {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("FreeType did not start");
    FT_Face ft = nullptr;
    if (FT_New_Face(library, kFontFile, 0, &ft) != 0) throw std::runtime_error(std::string("cannot load ") + kFontFile);
    return cairo_ft_font_face_create_for_ft_face(ft, 0);
  }();
  return face;
}

// Cairo keeps the first error inside the object and ignores later drawing, so one check after a
// run of calls covers the whole run.
void check(cairo_status_t status, const char* what) {
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(status));
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

}  // namespace

// Stacks the lines from a 40-point margin and grows the page if they do not fit. With size 10 and
// three lines the baselines are 50, 64 and 78, y ends at 92, and the page is at least 132 high.
PdfPage linesPage(const std::vector<std::string>& lines, double size) {
  PdfPage page;
  double y = 40 + size;
  for (const auto& line : lines) {
    page.runs.push_back({40, y, size, line});
    y += size * 1.4;
  }
  page.height = std::max(page.height, y + 40);
  return page;
}

void writePdf(const std::filesystem::path& file, const std::vector<PdfPage>& pages) {
  // Cairo wants a size when the surface is made. The first page's is used, or 595 × 842 when there
  // are no pages.
  double w = pages.empty() ? 595 : pages.front().width;
  double h = pages.empty() ? 842 : pages.front().height;
  Surface surface(cairo_pdf_surface_create(file.c_str(), w, h));
  check(cairo_surface_status(surface.get()), "pdf surface");
  Context cr(cairo_create(surface.get()));
  cairo_set_font_face(cr.get(), dejaVu());
  for (const auto& page : pages) {
    // The size has to be set before anything is drawn on the page, and it lets pages of different
    // sizes share a file.
    cairo_pdf_surface_set_size(surface.get(), page.width, page.height);
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    for (const auto& run : page.runs) {
      cairo_set_font_size(cr.get(), run.size);
      cairo_move_to(cr.get(), run.x, run.y);
      cairo_show_text(cr.get(), run.text.c_str());
    }
    cairo_show_page(cr.get());
  }
  check(cairo_status(cr.get()), "pdf drawing");
  cr.reset();
  // Finishing writes out the rest of the file, so write errors can still appear here; the status
  // is checked once more afterwards for that reason.
  cairo_surface_finish(surface.get());
  check(cairo_surface_status(surface.get()), "pdf file");
}

RgbImage drawTextImage(const std::vector<std::string>& lines, double size) {
  // Measure first so the picture fits the text with a margin.
  double textWidth = 0;
  {
    // Measuring needs a context but no room to draw, so a single pixel is enough.
    Surface probe(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    Context cr(cairo_create(probe.get()));
    cairo_set_font_face(cr.get(), dejaVu());
    cairo_set_font_size(cr.get(), size);
    for (const auto& line : lines) {
      cairo_text_extents_t e;
      cairo_text_extents(cr.get(), line.c_str(), &e);
      // The advance, unlike the inked width, includes trailing spaces and side bearings.
      textWidth = std::max(textWidth, e.x_advance);
    }
  }
  const double margin = size;
  const double lineStep = size * 1.6;
  RgbImage image;
  image.width = static_cast<int>(std::ceil(textWidth + 2 * margin));
  // Size 20 and two lines give a step of 32 and a height of 64 + 40 = 104, with baselines at 40
  // and 72.
  image.height = static_cast<int>(std::ceil(lineStep * static_cast<double>(lines.size()) + 2 * margin));
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height));
  check(cairo_surface_status(surface.get()), "image surface");
  Context cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  cairo_set_source_rgb(cr.get(), 0, 0, 0);
  cairo_set_font_face(cr.get(), dejaVu());
  cairo_set_font_size(cr.get(), size);
  double y = margin + size;
  for (const auto& line : lines) {
    cairo_move_to(cr.get(), margin, y);
    cairo_show_text(cr.get(), line.c_str());
    y += lineStep;
  }
  check(cairo_status(cr.get()), "image drawing");
  // Cairo may hold back drawing, so the surface must be flushed before its memory is read
  // directly.
  cairo_surface_flush(surface.get());
  // RGB24 keeps each pixel as a native-endian 32-bit xRGB word.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Rows can be padded, so the source is stepped by the stride while the result is packed at three
  // bytes a pixel.
  int stride = cairo_image_surface_get_stride(surface.get());
  image.rgb.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
  for (int row = 0; row < image.height; ++row) {
    const auto* px = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(row) * stride);
    for (int col = 0; col < image.width; ++col) {
      size_t o = (static_cast<size_t>(row) * static_cast<size_t>(image.width) + static_cast<size_t>(col)) * 3;
      image.rgb[o] = static_cast<unsigned char>(px[col] >> 16);
      image.rgb[o + 1] = static_cast<unsigned char>(px[col] >> 8);
      image.rgb[o + 2] = static_cast<unsigned char>(px[col]);
    }
  }
  return image;
}

namespace {

// Writes a PNG through libpng: the header, an eXIf chunk when `exif` is set, then `rows`
// (which writes the image data) and the end.
template <typename Rows>
void writePng(const std::filesystem::path& file, uint32_t width, uint32_t height, int bitDepth, int colourType,
              const std::string& exif, Rows&& rows) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handlers given, libpng reports an error by jumping back to this point, including
  // errors raised inside rows. This branch releases both structs and the file before throwing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    throw std::runtime_error("png encoding failed");
  }
  png_init_io(png, f);
  // The writer's own limits would refuse the sizes a reader must cope with.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, width, height, bitDepth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The chunk goes between the header and the image data, because image data chunks must stay next
  // to one another. libpng adds the length and checksum.
  if (!exif.empty()) {
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("eXIf"), reinterpret_cast<png_const_bytep>(exif.data()),
                    exif.size());
  }
  // The callback must also write the end chunk, since destroying the write struct does not.
  rows(png);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk just now, so a failed close counts as a failed write.
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

void writeImage(const std::filesystem::path& file, const RgbImage& image, ImageFormat format, const std::string& exif) {
  if (format == ImageFormat::png) {
    writePng(file, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height), 8, PNG_COLOR_TYPE_RGB, exif,
             [&](png_structp png) {
               for (int row = 0; row < image.height; ++row) {
                 png_write_row(png, image.rgb.data() + static_cast<size_t>(row) * static_cast<size_t>(image.width) * 3);
               }
               png_write_end(png, nullptr);
             });
    return;
  }
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) throw std::runtime_error("TurboJPEG did not start");
  // A null buffer of size 0 makes TurboJPEG allocate the output, which must then be released with
  // tjFree, on the failure path too.
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  int rc =
      tjCompress2(tj, image.rgb.data(), image.width, 0, image.height, TJPF_RGB, &jpeg, &jpegSize, TJSAMP_444, 92, 0);
  tjDestroy(tj);
  if (rc != 0) {
    tjFree(jpeg);
    throw std::runtime_error("JPEG compression failed");
  }
  std::string bytes(reinterpret_cast<char*>(jpeg), jpegSize);
  tjFree(jpeg);
  // Offset 2 is right after the two-byte start-of-image marker, so the Exif segment comes ahead of
  // the other segments.
  if (!exif.empty()) bytes.insert(2, jpegExifSegment(exif));
  writeFile(file, bytes);
}

void writeTextImage(const std::filesystem::path& file, const std::vector<std::string>& lines, ImageFormat format,
                    double size) {
  writeImage(file, drawTextImage(lines, size), format);
}

// Does the reverse of what a reader does with the orientation tag: turning the result as the tag
// says gives the shown picture back. Orientation 1 is a plain copy; from 5 on, width and height
// change places.
RgbImage storedFor(const RgbImage& shown, int orientation) {
  if (orientation < 1 || orientation > 8) throw std::invalid_argument("orientation is 1 to 8");
  const int w = shown.width;
  const int h = shown.height;
  const bool across = orientation >= 5;  // the stored rows run down the shown picture
  RgbImage stored;
  stored.width = across ? h : w;
  stored.height = across ? w : h;
  stored.rgb.resize(shown.rgb.size());
  // The tag names the shown sides the stored first row and first column lie along: 6 (right,
  // top) puts stored row 0 down the shown right side and stored column 0 along the top. From
  // 5 on, stored rows are shown columns. Shown x counts from the right for 2, 3, 6 and 7,
  // shown y from the bottom for 3, 4, 7 and 8.
  const bool rightToLeft = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
  const bool bottomUp = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  // Finds, for each stored pixel, the shown pixel it comes from. With a shown picture 3 wide and 2
  // high and orientation 6, the stored one is 2 wide and 3 high; stored (row 0, column 0) takes
  // shown x 2, y 0, the top right corner, and column 1 takes the bottom right.
  for (int r = 0; r < stored.height; ++r) {
    for (int c = 0; c < stored.width; ++c) {
      int x = across ? r : c;
      int y = across ? c : r;
      if (rightToLeft) x = w - 1 - x;
      if (bottomUp) y = h - 1 - y;
      std::memcpy(
          &stored.rgb[(static_cast<size_t>(r) * static_cast<size_t>(stored.width) + static_cast<size_t>(c)) * 3],
          &shown.rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3], 3);
    }
  }
  return stored;
}

void writeBlankPng(const std::filesystem::path& file, int width, int height, const std::string& exif) {
  writePng(file, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1, PNG_COLOR_TYPE_GRAY, exif,
           [&](png_structp png) {
             // At one bit a pixel a row takes the width divided by 8, rounded up: 10 pixels need 2
             // bytes. Set bits are white, and one row buffer serves the full height, so tall
             // pictures need little memory.
             std::vector<png_byte> row(static_cast<size_t>(width + 7) / 8, 0xFF);
             for (int i = 0; i < height; ++i) png_write_row(png, row.data());
             png_write_end(png, nullptr);
           });
}

// Splits a number into bytes of fixed order: 0x0102 in two bytes is 02 01 little-endian and 01 02
// big-endian. Bits above the requested width are dropped without an error. At most 4 bytes may be
// asked for, since a 32-bit value cannot be shifted by 32.
std::string byteField(uint32_t value, int bytes, bool bigEndian) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i)
    out[static_cast<size_t>(bigEndian ? bytes - 1 - i : i)] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string jpegSegment(unsigned char marker, const std::string& payload) {
  // The length field counts its own two bytes but not the marker, so a 5-byte payload gives 7 and
  // the largest payload is 65533 bytes.
  const size_t length = payload.size() + 2;
  if (length > 0xFFFF) throw std::runtime_error("too long for a JPEG segment");
  return std::string{'\xFF', static_cast<char>(marker)} + byteField(static_cast<uint32_t>(length), 2, true) + payload;
}

// The explicit count of 6 keeps both zero bytes; without it the string would stop at the first.
// They use up part of the segment, leaving 65527 bytes for the block itself.
std::string jpegExifSegment(const std::string& exif) { return jpegSegment(0xE1, std::string("Exif\0\0", 6) + exif); }

// Chunks are padded to an even length, but the size field holds the unpadded one. Three bytes of
// data give a size of 3, one zero byte after them, and 12 bytes in total.
std::string riffChunk(const std::string& type, const std::string& data) {
  return type + byteField(static_cast<uint32_t>(data.size()), 4) + data + std::string(data.size() % 2, '\0');
}

std::string webpFile(const std::string& chunks) {
  // The size covers the four letters WEBP and the chunks but not the first 8 bytes. Chunks of 12
  // bytes give a size of 16 and a file of 24.
  return "RIFF" + byteField(static_cast<uint32_t>(chunks.size() + 4), 4) + "WEBP" + chunks;
}

namespace {
std::string le16(uint32_t v) { return byteField(v, 2); }
std::string le32(uint32_t v) { return byteField(v, 4); }
}  // namespace

void writeBlankGif(const std::filesystem::path& file, int width, int height) {
  // The format stores both dimensions in 16 bits, so larger values would lose their upper bits
  // here.
  std::string gif = "GIF89a" + le16(static_cast<uint32_t>(width)) + le16(static_cast<uint32_t>(height));
  gif += std::string("\x80\x00\x00", 3);              // a global table of two colours
  gif += std::string("\xFF\xFF\xFF\x00\x00\x00", 6);  // white, black
  // One image at the origin, the size of the screen, no table of its own.
  for (const std::string& part : {std::string("\x2C"), le16(0), le16(0), le16(static_cast<uint32_t>(width)),
                                  le16(static_cast<uint32_t>(height)), std::string(1, '\0')}) {
    gif += part;
  }
  // LZW without compression: with a code size of 7 every code is one byte as long as a clear
  // code comes before the table grows to 256 entries. Code 128 clears, 129 ends.
  constexpr int kCodeSize = 7;
  constexpr char kClear = static_cast<char>(128);
  constexpr char kEnd = static_cast<char>(129);
  std::string codes;
  size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < pixels; ++i) {
    // After a clear the next free table entry is 130. A run of 100 pixels adds at most 99 entries,
    // up to 228, so the table stays below 256 and codes stay 8 bits wide.
    if (i % 100 == 0) codes += kClear;
    codes += '\0';  // white
  }
  codes += kEnd;
  gif += static_cast<char>(kCodeSize);
  // Data blocks start with a one-byte length, so they hold at most 255 bytes. For 300 pixels there
  // are 300 codes, 3 clears and an end code, 304 bytes, split into 255 and 49.
  for (size_t at = 0; at < codes.size(); at += 255) {
    std::string block = codes.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  // An empty block ends the image data, and the byte after it ends the file.
  gif += '\0';
  gif += '\x3B';
  writeFile(file, gif);
}

void writeBlankBmp(const std::filesystem::path& file, int width, int height) {
  // Rows are padded to a multiple of 4 bytes: a width of 10 needs 30 and takes 32.
  uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) / 4 * 4;
  uint32_t dataBytes = rowBytes * static_cast<uint32_t>(height);
  // Pixels begin at 54, after a 14-byte file header and a 40-byte information header. The first
  // number is the size of the whole file.
  std::string bmp = "BM" + le32(54 + dataBytes) + le32(0) + le32(54);
  bmp += le32(40) + le32(static_cast<uint32_t>(width)) + le32(static_cast<uint32_t>(height)) + le16(1) + le16(24);
  bmp += le32(0) + le32(dataBytes) + le32(2835) + le32(2835) + le32(0) + le32(0);
  // Filling padding and pixels alike with 0xFF gives white throughout, so the order of the rows
  // makes no difference.
  bmp += std::string(dataBytes, '\xFF');
  writeFile(file, bmp);
}

namespace {
// One IFD entry: tag, type, count and the value field (a SHORT sits in its first two bytes).
std::string ifdEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value, bool bigEndian) {
  // A single SHORT needs its own case because of big-endian files: 6 must be stored as 00 06 00
  // 00, while a four-byte field would give 00 00 00 06. Values that do not fit in four bytes are
  // passed in as offsets.
  std::string field =
      type == 3 && count == 1 ? byteField(value, 2, bigEndian) + std::string(2, '\0') : byteField(value, 4, bigEndian);
  return byteField(tag, 2, bigEndian) + byteField(type, 2, bigEndian) + byteField(count, 4, bigEndian) + field;
}
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
}  // namespace

std::string exifBlock(int orientation, bool bigEndian) {
  // The count of 7 includes the terminating zero that an ASCII value needs. At that length it
  // cannot sit in the entry, so it follows the directory.
  const std::string make("Camera", 7);
  std::string block = (bigEndian ? "MM" : "II") + byteField(42, 2, bigEndian) + byteField(8, 4, bigEndian);
  block += byteField(2, 2, bigEndian);
  // The offset counts from the start of the block: 8 for the header, 2 for the entry count, 24 for
  // two entries and 4 for the next-directory link, which makes 38. Adding an entry means changing
  // this sum and the count above.
  block += ifdEntry(0x010F, kAscii, static_cast<uint32_t>(make.size()), 8 + 2 + 2 * 12 + 4, bigEndian);
  block += ifdEntry(0x0112, kShort, 1, static_cast<uint32_t>(orientation), bigEndian);
  block += byteField(0, 4, bigEndian);  // no next IFD
  return block + make;
}

void writeTiff(const std::filesystem::path& file, const RgbImage& image, int orientation) {
  const uint32_t w = static_cast<uint32_t>(image.width);
  const uint32_t h = static_cast<uint32_t>(image.height);
  // Must match the number of rows in the table below, because the offsets are worked out from it:
  // the bit depths start at 8 + 2 + 132 + 4 = 146 and the pixels at 152.
  constexpr uint32_t kEntries = 11;
  constexpr uint32_t kBitsAt = 8 + 2 + kEntries * 12 + 4;
  constexpr uint32_t kPixelsAt = kBitsAt + 6;
  std::string tiff = "II" + le16(42) + le32(8) + le16(kEntries);
  // Entries must be in ascending tag order, so a new one belongs at its sorted place, not at the
  // end.
  for (const auto& [tag, type, count, value] :
       std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t, uint32_t>>{
           {256, kLong, 1, w},                                    // width
           {257, kLong, 1, h},                                    // height
           {258, kShort, 3, kBitsAt},                             // 8 bits per sample
           {259, kShort, 1, 1},                                   // no compression
           {262, kShort, 1, 2},                                   // RGB
           {273, kLong, 1, kPixelsAt},                            // the one strip
           {274, kShort, 1, static_cast<uint32_t>(orientation)},  // orientation
           {277, kShort, 1, 3},                                   // samples per pixel
           {278, kLong, 1, h},                                    // rows per strip
           {279, kLong, 1, static_cast<uint32_t>(image.rgb.size())},
           {284, kShort, 1, 1},  // samples interleaved
       }) {
    tiff += ifdEntry(tag, type, count, value, false);
  }
  // The zero link ends the directory. The three bit depths come next because their 6 bytes do not
  // fit in an entry's value field, and they must land exactly at kBitsAt.
  tiff += le32(0) + le16(8) + le16(8) + le16(8);
  tiff.append(reinterpret_cast<const char*>(image.rgb.data()), image.rgb.size());
  writeFile(file, tiff);
}

void writePngHeader(const std::filesystem::path& file, uint32_t width, uint32_t height) {
  // The header claims the given size while the file holds two bytes of image data, so huge
  // dimensions cost next to nothing on disk. Writing raw chunks avoids having to supply rows to
  // match.
  writePng(file, width, height, 8, PNG_COLOR_TYPE_GRAY, {}, [](png_structp png) {
    // The start of a compressed stream, so a reader gets past the header to the pixels.
    const png_byte data[] = {0x78, 0x9c};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), data, sizeof data);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  });
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state too, so this one check covers opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened gives an empty string, not an exception, so callers cannot tell it
// from an empty file.
std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searches PATH in order and then /usr/bin. Empty and relative entries are skipped, so the result
// does not depend on the current directory; an empty path means that nothing was found.
std::filesystem::path findTool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Starts the program with redirected output, reads its pipes until both are closed, then waits for
// it. A failed start throws, while a failing program is reported through the status. The env
// entries are added to this process's environment and replace those of the same name.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::filesystem::path& cwd, bool discardOutput, int outputFd, double timeoutSeconds) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // Comparing with the equals sign included keeps longer names apart: a given LANGUAGE does not
    // drop an inherited LANG.
    bool replaced =
        std::any_of(env.begin(), env.end(), [&](const std::string& x) { return x.rfind(key + "=", 0) == 0; });
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // The pointers are taken once the list is complete, since adding more strings could move the
  // earlier ones and leave the pointers dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps the raw pipe ends out of started programs, while the copies made on
  // descriptors 1 and 2 survive. A stray write end held elsewhere would keep the pipe from
  // reaching its end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A given descriptor takes precedence over discarding. In both of those cases the child has no
  // write end of the output pipe, so that pipe ends at once and the captured output stays empty.
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  } else if (discardOutput) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Whatever this process does with SIGPIPE, the child gets the default a shell gives it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // This call does not search PATH, so argv[0] must be a path, such as one from findTool. It
  // returns the error number instead of setting errno.
  int rc = posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  ProcessResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the pipes that have not ended. A pipe ends when no process holds its write end, which
  // is why this process closes its own copies right after the spawn.
  int open = 2;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // Both pipes are served in one loop. Reading one to its end first could hang, with the child
  // blocked on the other once its buffer was full.
  while (open > 0) {
    // Minus one waits without limit. It applies when the timeout is zero or negative, and again
    // after the kill, when just the remaining output is awaited.
    int waitMs = -1;
    if (timeoutSeconds > 0 && !result.timedOut) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Killing the child closes its ends of the pipes, so the loop then ends.
        ::kill(pid, SIGKILL);
        result.timedOut = true;
      } else {
        // Converting to milliseconds rounds down, so 5.7 ms left becomes 5; adding 1 makes the
        // wait end after the deadline rather than just before it. The cap of a minute keeps the
        // value within int, and the loop simply comes round again.
        waitMs = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      }
    }
    int ready = ::poll(fds, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents without being asked for, and the read then reports the end of the
      // pipe. After a wait that timed out both are zero, so the loop goes back to check the
      // deadline.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // Poll ignores negative descriptors, so a finished pipe can keep its place in the array.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number. A child
  // killed at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace qv::test
