// pagelift run as a process on fixtures drawn at test time, checked against the reference
// tools pdftotext and tesseract run on the same files.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/base/text.h"
#include "tests/pagelift/fixtures.h"
#include "tests/support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Long enough for a loaded machine, short enough that a run which blocks or decodes
// without bound fails the test instead of stalling the suite.
constexpr double kPromptSeconds = 30;

// How pagelift runs: the folder, where standard output goes (captured unless set), a limit,
// more environment.
struct RunOptions {
  fs::path cwd = {};
  int outputFd = -1;
  double timeoutSeconds = 0;
  std::vector<std::string> env = {};
};

// Whitespace runs become one space; ends are trimmed. The tools agree on words and their
// order, not on how many line breaks separate blocks.
std::string normalise(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = normalise(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Splits pagelift's PDF output into pages; fails the test when the form is wrong.
std::map<int, std::string> splitPages(const std::string& out) {
  std::map<int, std::string> pages;
  EXPECT_TRUE(!out.empty() && out.back() == '\n') << "no final newline";
  std::string body = out.substr(0, out.empty() ? 0 : out.size() - 1);
  const std::string open = "\n[Page ";
  if (body.empty()) return pages;
  EXPECT_EQ(body.rfind(open, 0), 0u) << "output does not start with a page marker";
  size_t pos = 0;
  while (pos < body.size()) {
    size_t close = body.find("]\n", pos + open.size());
    if (close == std::string::npos) {
      ADD_FAILURE() << "unterminated page marker";
      break;
    }
    int number = std::stoi(body.substr(pos + open.size(), close - pos - open.size()));
    size_t next = body.find(open, close + 2);
    if (next == std::string::npos) next = body.size();
    EXPECT_FALSE(pages.count(number)) << "page " << number << " twice";
    pages[number] = body.substr(close + 2, next - close - 2);
    pos = next;
  }
  return pages;
}

std::vector<int> keys(const std::map<int, std::string>& pages) {
  std::vector<int> out;
  for (const auto& [k, v] : pages) out.push_back(k);
  return out;
}

std::string zeroPagePdf() {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (std::string body : {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 3\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A lossless WebP in the extended layout with `exif` in an EXIF chunk after the image data,
// where the container puts it. The image library encodes the pixels.
void writeWebp(const fs::path& file, const RgbImage& image, const std::string& exif) {
  Pix* pix = pixCreate(image.width, image.height, 32);
  if (pix == nullptr) throw std::runtime_error("no picture for the WebP");
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* p = &image.rgb[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + x) * 3];
      pixSetRGBPixel(pix, x, y, p[0], p[1], p[2]);
    }
  }
  l_uint8* data = nullptr;
  size_t size = 0;
  int rc = pixWriteMemWebP(&data, &size, pix, 100, 1);
  pixDestroy(&pix);
  if (rc != 0 || size < 20) throw std::runtime_error("WebP encoding failed");
  std::string simple(reinterpret_cast<char*>(data), size);
  lept_free(data);
  // The extended layout: VP8X first, then the image chunk and the EXIF chunk.
  std::string body = riffChunk("VP8X", std::string(1, '\x08') + std::string(3, '\0') +  // flags: EXIF
                                           byteField(static_cast<uint32_t>(image.width - 1), 3) +
                                           byteField(static_cast<uint32_t>(image.height - 1), 3));
  body += simple.substr(12);
  body += riffChunk("EXIF", exif);
  writeFile(file, webpFile(body));
}

class Pagelift : public ::testing::Test {
 protected:
  void SetUp() override {
    pdftotext_ = findTool("pdftotext");
    tesseract_ = findTool("tesseract");
    ASSERT_FALSE(pdftotext_.empty()) << "pdftotext (poppler-utils) is needed";
    ASSERT_FALSE(tesseract_.empty()) << "tesseract is needed";
    fs::create_directory(dir_ / "sanitizer");
  }

  // Runs pagelift with `args`. Sanitizer reports go to files, since pagelift silences its
  // standard error; any report fails the test.
  ProcessResult pagelift(const std::vector<std::string>& args, const RunOptions& run = {}) {
    std::vector<std::string> argv = {QV_PAGELIFT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string log = (dir_ / "sanitizer" / "report").string();
    std::vector<std::string> env = {"ASAN_OPTIONS=log_path=" + log, "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + log};
    env.insert(env.end(), run.env.begin(), run.env.end());
    ProcessResult r = runProcess(argv, env, run.cwd, false, run.outputFd, run.timeoutSeconds);
    for (const auto& entry : fs::directory_iterator(dir_ / "sanitizer")) {
      ADD_FAILURE() << "sanitizer report:\n" << readText(entry.path());
      fs::remove(entry.path());
    }
    EXPECT_EQ(r.err, "") << "pagelift wrote to standard error";
    return r;
  }

  std::string pdftotextPage(const fs::path& file, int page) {
    std::string n = std::to_string(page);
    ProcessResult r = runProcess({pdftotext_.string(), "-q", "-f", n, "-l", n, file.string(), "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  ProcessResult tesseractCli(const fs::path& image) {
    // One thread, like pagelift: the same result without the worker team's busy-waiting.
    return runProcess({tesseract_.string(), image.string(), "stdout"}, {"OMP_THREAD_LIMIT=1"});
  }

  // Each page pagelift printed equals pdftotext's text of that page.
  void expectPagesMatchPdftotext(const fs::path& file, const std::map<int, std::string>& pages) {
    for (const auto& [number, text] : pages) {
      EXPECT_EQ(normalise(text), normalise(pdftotextPage(file, number))) << "page " << number;
    }
  }

  TempDir dir_;
  fs::path pdftotext_;
  fs::path tesseract_;
};

PdfPage twoColumnsDrawnOutOfOrder() {
  // Right column first, each column bottom up: raw content order is not reading order, and
  // a physical layout would interleave the columns line by line.
  PdfPage page;
  for (const char* side : {"Right", "Left"}) {
    double x = std::string(side) == "Left" ? 40 : 330;
    for (int line = 8; line >= 1; --line) {
      page.runs.push_back(
          {x, 80.0 + 16 * line, 12, std::string(side) + " column sentence number " + std::to_string(line)});
    }
  }
  return page;
}

TEST_F(Pagelift, PdfPagesMatchPdftotextAndPagesWithoutTextHaveNoMarker) {
  fs::path file = dir_ / "report.PDF";  // the extension counts in any case
  writePdf(file,
           {
               linesPage({"Quarterly figures for the northern region",
                          "Caf\u00e9 cr\u00e8me, na\u00efve fa\u00e7ade, Stra\u00dfe", "Totals: 1,024 units (up 12%)"}),
               PdfPage{},
               twoColumnsDrawnOutOfOrder(),
               linesPage({"Closing remarks", "End of report"}),
           });
  ProcessResult r = pagelift({file.string()});
  ASSERT_EQ(r.status, 0);
  auto pages = splitPages(r.out);
  EXPECT_THAT(keys(pages), ::testing::ElementsAre(1, 3, 4));
  expectPagesMatchPdftotext(file, pages);
  EXPECT_THAT(pages[1], ::testing::HasSubstr("Caf\u00e9 cr\u00e8me, na\u00efve fa\u00e7ade, Stra\u00dfe"));
  EXPECT_EQ(pdftotextPage(file, 2), "\f");

  // The columns page tells the layouts apart, so matching pdftotext's default is a real check.
  for (const char* mode : {"-layout", "-raw"}) {
    ProcessResult other = runProcess({pdftotext_.string(), "-q", mode, "-f", "3", "-l", "3", file.string(), "-"});
    EXPECT_NE(normalise(other.out), normalise(pages[3])) << mode;
  }
}

TEST_F(Pagelift, RelativePathAndExtraArguments) {
  writePdf(dir_ / "memo.pdf", {linesPage({"Short memo"})});
  ProcessResult r = pagelift({"memo.pdf", "ignored.png", "--help"}, {.cwd = dir_.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n[Page 1]\n" + std::string("Short memo") + "\n");
}

TEST_F(Pagelift, APdfLoadsOnlyTheLibrariesItsTextNeeds) {
  // Start-up is most of the time a short PDF takes. Latin text with accents and typographic
  // punctuation splits into characters without ICU; Georgian letters need it. Neither
  // needs the crypto, image or recognition libraries.
  struct Case {
    std::string name;
    std::string line;
    bool icu;
  } cases[] = {
      {"latin", "Caf\u00e9 cr\u00e8me \u2014 \u201Cna\u00efve\u201D fa\u00e7ade", false},
      {"georgian", "\u10E5\u10D0\u10E0\u10D7\u10E3\u10DA\u10D8", true},
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / (c.name + ".pdf");
    writePdf(file, {linesPage({c.line})});
    fs::path logs = dir_ / ("loaded-" + c.name);
    fs::create_directory(logs);
    // The dynamic loader writes the libraries it opens to LOG.<pid>.
    ProcessResult r =
        pagelift({file.string()}, {.env = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (logs / "ld").string()}});
    ASSERT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(normalise(splitPages(r.out)[1]), normalise(c.line)) << c.name;
    std::string loaded;
    for (const auto& entry : fs::directory_iterator(logs)) loaded += readText(entry.path());
    EXPECT_THAT(loaded, ::testing::HasSubstr("libpoppler.so")) << c.name;
    for (const char* unneeded : {"libcrypto", "libpoppler-cpp", "liblept", "libtesseract", "libicui18n"}) {
      EXPECT_THAT(loaded, ::testing::Not(::testing::HasSubstr(unneeded))) << c.name;
    }
    EXPECT_EQ(loaded.find("libicuuc") != std::string::npos, c.icu) << c.name;
  }
}

TEST_F(Pagelift, PdfWithoutPagesPrintsOneEmptyLine) {
  writeFile(dir_ / "empty.pdf", zeroPagePdf());
  ProcessResult r = pagelift({(dir_ / "empty.pdf").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
}

TEST_F(Pagelift, ReadsAtMost250Pages) {
  std::vector<PdfPage> doc;
  for (int i = 1; i <= 260; ++i) doc.push_back(linesPage({"Leaf " + std::to_string(i)}));
  fs::path file = dir_ / "long.pdf";
  writePdf(file, doc);
  ProcessResult r = pagelift({file.string()});
  ASSERT_EQ(r.status, 0);
  auto pages = splitPages(r.out);
  ASSERT_EQ(pages.size(), 250u);
  EXPECT_EQ(pages.begin()->first, 1);
  EXPECT_EQ(pages.rbegin()->first, 250);
  EXPECT_EQ(normalise(pages[250]), "Leaf 250");
  expectPagesMatchPdftotext(file, {{1, pages[1]}, {250, pages[250]}});
}

TEST_F(Pagelift, StopsAfterThePagePastTheCharacterCap) {
  // Fifteen pages of about 40,000 characters, mostly two-byte ones (poppler reads at most
  // 50,000 characters of a page). Counted as characters, twelve pages stay under 500,000
  // and page 13 passes it: pages 1 to 13 print, page 13 whole. Counted in bytes, reading
  // would stop after page 9.
  std::string line;
  while (graphemeCount(line) < 400) line += "\u00e9t\u00e9 ";
  std::vector<PdfPage> doc;
  for (int p = 1; p <= 15; ++p) {
    PdfPage page;
    page.width = 1000;
    page.height = 520;
    for (int i = 0; i < 100; ++i) page.runs.push_back({20, 20 + 4.6 * i, 4, line});
    doc.push_back(page);
  }
  fs::path file = dir_ / "dense.pdf";
  writePdf(file, doc);
  ProcessResult r = pagelift({file.string()});
  ASSERT_EQ(r.status, 0);
  auto pages = splitPages(r.out);
  std::vector<int> expected;
  for (int i = 1; i <= 13; ++i) expected.push_back(i);
  EXPECT_EQ(keys(pages), expected);
  EXPECT_LE(graphemeCount(r.out.substr(0, r.out.find("\n[Page 13]\n"))), 500'000u);
  EXPECT_GT(graphemeCount(r.out.substr(0, r.out.size() - 1)), 500'000u);
  EXPECT_GT(r.out.find("\n[Page 10]\n"), 500'000u) << "in bytes, nine pages should pass the cap";
  expectPagesMatchPdftotext(file, {{13, pages[13]}});
}

TEST_F(Pagelift, UnreadableFilesExitWithStatus2) {
  writePdf(dir_ / "real.pdf", {linesPage({"A real document"})});
  fs::copy_file(dir_ / "real.pdf", dir_ / "disguised.png");
  std::string garbage = "%PDF-1.7\n";
  for (int i = 0; i < 4000; ++i) garbage += static_cast<char>((i * 7919) % 251);
  writeFile(dir_ / "damaged.pdf", garbage);
  writeFile(dir_ / "notes.pdf", "just some notes, not a PDF\n");
  writeFile(dir_ / "notes.txt", "just some notes\n");
  struct Case {
    const char* name;
    bool pdfReferenceFails;  // pdftotext refuses it too
  } cases[] = {
      {"damaged.pdf", true},  {"notes.pdf", true},      {"missing.pdf", true}, {"notes.txt", false},
      {"missing.png", false}, {"disguised.png", false},  // a PDF under another extension is read as an image
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / c.name;
    ProcessResult r = pagelift({file.string()});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.pdfReferenceFails) {
      EXPECT_NE(runProcess({pdftotext_.string(), file.string(), "-"}).status, 0) << c.name;
    }
  }
}

TEST_F(Pagelift, NoPathExitsWithStatus1) {
  ProcessResult r = pagelift({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(Pagelift, ImageLinesMatchTesseract) {
  const std::vector<std::string> lines = {"Seven lanterns glow over the harbour", "Invoice number 4182 is due",
                                          "Meeting moved to Thursday"};
  struct Case {
    const char* name;
    ImageFormat format;
  } cases[] = {{"sign.png", ImageFormat::png}, {"sign.jpg", ImageFormat::jpeg}, {"scan", ImageFormat::png}};
  for (const auto& c : cases) {
    fs::path file = dir_ / c.name;
    writeTextImage(file, lines, c.format);
    ProcessResult r = pagelift({file.string()});
    ASSERT_EQ(r.status, 0) << c.name;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    std::vector<std::string> ours = nonEmptyLines(r.out);
    EXPECT_EQ(ours, nonEmptyLines(tesseractCli(file).out)) << c.name;
    EXPECT_EQ(ours, lines) << c.name;
    std::string joined;
    for (const auto& l : ours) joined += l + "\n";
    EXPECT_EQ(r.out, joined) << "one line per text line, nothing between";
  }
}

TEST_F(Pagelift, TaggedPicturesReadAsTheyAreShown) {
  // The same lines stored as a camera turned or mirrored them, with the tag that shows them
  // upright: every one reads as the upright picture.
  const std::vector<std::string> lines = {"Seven lanterns glow over the harbour", "Invoice number 4182 is due"};
  const RgbImage upright = drawTextImage(lines);
  enum Container { jpeg, jpegBigEndian, png, webp, tiff };
  struct Case {
    Container container;
    int orientation;
  } cases[] = {
      {jpeg, 2},
      {jpeg, 3},
      {jpeg, 4},
      {jpeg, 5},
      {jpeg, 6},
      {jpeg, 7},
      {jpeg, 8},
      {jpegBigEndian, 6},
      {png, 6},
      {png, 7},
      {webp, 8},
      {webp, 5},
      // The image library turns a TIFF by its own tag: pagelift must not turn it again.
      {tiff, 6},
  };
  for (const auto& c : cases) {
    static const char* const kNames[] = {"jpeg", "jpeg-mm", "png", "webp", "tiff"};
    std::string name = std::string(kNames[c.container]) + "-" + std::to_string(c.orientation);
    fs::path file = dir_ / name;
    RgbImage stored = storedFor(upright, c.orientation);
    std::string exif = exifBlock(c.orientation, c.container == jpegBigEndian);
    switch (c.container) {
      case jpeg:
      case jpegBigEndian:
        writeImage(file, stored, ImageFormat::jpeg, exif);
        break;
      case png:
        writeImage(file, stored, ImageFormat::png, exif);
        break;
      case webp:
        writeWebp(file, stored, exif);
        break;
      case tiff:
        writeTiff(file, stored, c.orientation);
        break;
    }
    ProcessResult r = pagelift({file.string()});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(nonEmptyLines(r.out), lines) << name;
  }
}

TEST_F(Pagelift, PicturesWithoutAUsableTagAreReadAsStored) {
  // Stored turned a quarter: without a tag that says so, or with one that does not read, the
  // picture is read as stored, as the recogniser's own program reads it.
  const std::vector<std::string> lines = {"Meeting moved to Thursday"};
  const RgbImage upright = drawTextImage(lines);
  const RgbImage turned = storedFor(upright, 6);
  std::string unknownValue = exifBlock(6);
  unknownValue[30] = 9;
  std::string cut = exifBlock(6).substr(0, 30);
  struct Case {
    const char* name;
    const RgbImage& pixels;
    std::string exif;
  } cases[] = {
      {"upright.jpg", upright, ""}, {"upright-tagged.jpg", upright, exifBlock(1)},
      {"turned.jpg", turned, ""},   {"unknown.jpg", turned, unknownValue},
      {"cut.png", turned, cut},
  };
  for (const auto& c : cases) {
    fs::path file = dir_ / c.name;
    writeImage(file, c.pixels, fs::path(c.name).extension() == ".png" ? ImageFormat::png : ImageFormat::jpeg, c.exif);
    ProcessResult r = pagelift({file.string()});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(nonEmptyLines(r.out), nonEmptyLines(tesseractCli(file).out)) << c.name;
    if (&c.pixels == &upright) {
      EXPECT_EQ(nonEmptyLines(r.out), lines) << c.name;
    }
  }
}

TEST_F(Pagelift, ImageWithoutTextPrintsOneEmptyLine) {
  // GIF and BMP have their sizes read apart from the other formats.
  writeBlankPng(dir_ / "blank.png", 400, 300);
  writeBlankGif(dir_ / "blank.gif", 400, 300);
  writeBlankBmp(dir_ / "blank.bmp", 400, 300);
  for (const char* name : {"blank.png", "blank.gif", "blank.bmp"}) {
    fs::path file = dir_ / name;
    ProcessResult r = pagelift({file.string()});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, "\n") << name;
    ProcessResult reference = tesseractCli(file);
    EXPECT_EQ(reference.status, 0) << name;
    EXPECT_EQ(normalise(reference.out), "") << name;
  }
}

TEST_F(Pagelift, FailedRecognitionExitsWithStatus3) {
  // Wider than the recogniser accepts (32,767 pixels): the image loads, recognition fails.
  fs::path file = dir_ / "banner.png";
  writeBlankPng(file, 40'000, 16);
  ProcessResult r = pagelift({file.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(tesseractCli(file).status, 0);
}

TEST_F(Pagelift, ImagesAboveTheSizeLimitAreRefusedBeforeDecoding) {
  // 59 bytes declaring a terapixel: the reader would take memory row by row without end.
  writePngHeader(dir_ / "huge.png", 1'000'000, 1'000'000);
  // Real pictures on either side of 100 megapixels: the larger one would load and be read.
  writeBlankPng(dir_ / "limit.png", 10'000, 10'000);
  writeBlankPng(dir_ / "over.png", 10'001, 10'000);
  // A quarter turn keeps the number of pixels: the limit holds for the picture as shown.
  writeBlankPng(dir_ / "limit-turned.png", 20'000, 5'000, exifBlock(6));
  writeBlankPng(dir_ / "over-turned.png", 10'000, 10'001, exifBlock(8));
  struct Case {
    const char* name;
    int status;
    const char* out;
  } cases[] = {{"huge.png", 2, ""},
               {"over.png", 2, ""},
               {"over-turned.png", 2, ""},
               {"limit.png", 0, "\n"},
               {"limit-turned.png", 0, "\n"}};
  for (const auto& c : cases) {
    ProcessResult r = pagelift({(dir_ / c.name).string()}, {.timeoutSeconds = c.status == 0 ? 0 : kPromptSeconds});
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST_F(Pagelift, OutputThatCannotBeWrittenExitsWithStatus4) {
  writePdf(dir_ / "memo.pdf", {linesPage({"Short memo"})});
  writeTextImage(dir_ / "sign.png", {"Meeting moved to Thursday"}, ImageFormat::png);
  for (const char* name : {"memo.pdf", "sign.png"}) {
    // A full disk.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ProcessResult r = pagelift({(dir_ / name).string()}, {.outputFd = full});
    ::close(full);
    EXPECT_EQ(r.status, 4) << name << " to /dev/full";

    // A reader that closed at once: the write fails with EPIPE instead of SIGPIPE ending
    // the process (status 128 + 13).
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[0]);
    r = pagelift({(dir_ / name).string()}, {.outputFd = pipeFds[1]});
    ::close(pipeFds[1]);
    EXPECT_EQ(r.status, 4) << name << " to a closed pipe";
  }
}

TEST_F(Pagelift, OnlyRegularFilesAreRead) {
  // FIFOs without a writer would block the open; devices would be read without end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.pdf").c_str(), 0600), 0);
  for (fs::path file : {dir_ / "fifo.png", dir_ / "fifo.pdf", fs::path("/dev/zero")}) {
    ProcessResult r = pagelift({file.string()}, {.timeoutSeconds = kPromptSeconds});
    EXPECT_FALSE(r.timedOut) << file;
    EXPECT_EQ(r.status, 2) << file;
    EXPECT_EQ(r.out, "") << file;
  }
}

}  // namespace
}  // namespace qv::test
