#pragma once
// Fixture files for pagelift, drawn at run time with cairo in a DejaVu font: PDFs with text
// where we choose it, and PNG or JPEG pictures of text lines. Also a small process runner and
// a lookup of reference tools. Used by the tests and the benchmark, so no GoogleTest here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// One piece of text at a point (PDF points, origin top left, y at the baseline).
struct TextRun {
  double x = 0;
  double y = 0;
  double size = 12;
  std::string text;
};

// A page in drawing order; no runs gives a page without text.
struct PdfPage {
  double width = 595;
  double height = 842;
  std::vector<TextRun> runs;
};

// A page with the lines stacked from the top left margin.
PdfPage linesPage(const std::vector<std::string>& lines, double size = 12);
// Throws std::runtime_error when cairo fails.
void writePdf(const std::filesystem::path& file, const std::vector<PdfPage>& pages);

// A picture as 8-bit RGB, rows top first.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

// Black lines of text on white, drawn at `size` pixels; the picture fits the text.
RgbImage drawTextImage(const std::vector<std::string>& lines, double size = 40);
enum class ImageFormat { png, jpeg };
// `exif`, when set, is an EXIF block stored where a camera puts it: in a JPEG's APP1 segment
// after "Exif\0\0", right after the start marker, or in a PNG's eXIf chunk before the image
// data.
void writeImage(const std::filesystem::path& file, const RgbImage& image, ImageFormat format,
                const std::string& exif = {});
void writeTextImage(const std::filesystem::path& file, const std::vector<std::string>& lines, ImageFormat format,
                    double size = 40);
// An uncompressed RGB TIFF with the orientation tag in its own header.
void writeTiff(const std::filesystem::path& file, const RgbImage& image, int orientation);

// The pixels as a camera stores `shown` under an orientation tag (1 to 8): showing them by
// that tag gives `shown` back.
RgbImage storedFor(const RgbImage& shown, int orientation);
// An EXIF block as a camera writes it: a TIFF header in either byte order and IFD0 at offset
// 8 holding a Make entry (pointing past the IFD) and then the orientation entry, at offset 22.
std::string exifBlock(int orientation, bool bigEndian = false);

// A 1-bit PNG of the given size, all white; `exif` as for writeImage.
void writeBlankPng(const std::filesystem::path& file, int width, int height, const std::string& exif = {});
// All-white pictures in the other formats the image reader takes: a GIF of one frame with a
// two-colour table and a 24-bit BMP.
void writeBlankGif(const std::filesystem::path& file, int width, int height);
void writeBlankBmp(const std::filesystem::path& file, int width, int height);
// A PNG that declares an 8-bit grey picture of the given size but holds two bytes of pixel
// data: the signature, the header, the data and the end chunk, each with its checksum.
void writePngHeader(const std::filesystem::path& file, uint32_t width, uint32_t height);

// `value` as `bytes` bytes, the least significant first unless `bigEndian`.
std::string byteField(uint32_t value, int bytes, bool bigEndian = false);
// A JPEG marker segment: the marker, its length and `payload`. Throws std::runtime_error when
// the payload does not fit.
std::string jpegSegment(unsigned char marker, const std::string& payload);
// The APP1 segment that holds an EXIF block: "Exif\0\0", then the block.
std::string jpegExifSegment(const std::string& exif);
// A RIFF chunk, as WebP files hold them: the type, the length and `data`, padded to even.
std::string riffChunk(const std::string& type, const std::string& data);
// A WebP file around `chunks`: "RIFF", the length of what follows, "WEBP" and the chunks.
std::string webpFile(const std::string& chunks);

void writeFile(const std::filesystem::path& file, const std::string& bytes);
std::string readText(const std::filesystem::path& file);

// Absolute path of a program on PATH (then /usr/bin); empty when not found.
std::filesystem::path findTool(const std::string& name);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out;
  std::string err;
};
// Runs argv[0] (an absolute path) without a shell, with `env` added to the environment and
// stdout and stderr captured; the child starts with SIGPIPE at its default action. `cwd`
// empty keeps the current folder. Output goes to `/dev/null` when `discardOutput` is set, or
// to `outputFd` when that is not -1. With `timeoutSeconds` above 0 the child is killed
// (SIGKILL) when it runs longer, and `timedOut` is set.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::filesystem::path& cwd = {}, bool discardOutput = false, int outputFd = -1,
                         double timeoutSeconds = 0);

}  // namespace qv::test
