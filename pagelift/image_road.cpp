#include <dlfcn.h>
#include <fcntl.h>
#include <leptonica/allheaders.h>

#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/loaded_symbols.h"
#include "native/recognition/text_recognition.h"
#include "pagelift/image_orientation.h"
#include "pagelift/image_size.h"
#include "pagelift/page_text.h"
#include "pagelift/roads.h"

#if !defined(QV_LEPTONICA_SONAME)
#error "the build names the image library"
#endif

// The image and recognition libraries (and the dozens of libraries they pull in) are opened
// only on this road, so reading a PDF does not pay for loading them. Leptonica's C interface
// is looked up by name; the declarations in its header give the exact types.

namespace qv::pagelift {
namespace {

// A file read as a stream, opened close-on-exec; one that cannot be opened reads as empty.
struct InputFile {
  explicit InputFile(const std::string& path)
      : buffer(::open(path.c_str(), O_RDONLY | O_CLOEXEC), std::ios::in | std::ios::binary) {}
  __gnu_cxx::stdio_filebuf<char> buffer;
  std::istream stream{&buffer};
};

struct Leptonica {
  decltype(&::setMsgSeverity) setMsgSeverity = nullptr;
  decltype(&::pixRead) pixRead = nullptr;
  decltype(&::pixDestroy) pixDestroy = nullptr;
  decltype(&::pixGetWidth) pixGetWidth = nullptr;
  decltype(&::pixGetHeight) pixGetHeight = nullptr;
  decltype(&::findFileFormat) findFileFormat = nullptr;
  decltype(&::pixReadHeader) pixReadHeader = nullptr;
  decltype(&::pixFlipLR) pixFlipLR = nullptr;
  decltype(&::pixFlipTB) pixFlipTB = nullptr;
  decltype(&::pixRotate90) pixRotate90 = nullptr;

  bool open() {
    void* lib = ::dlopen(QV_LEPTONICA_SONAME, RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr && bindSymbol(lib, "setMsgSeverity", setMsgSeverity) && bindSymbol(lib, "pixRead", pixRead) &&
           bindSymbol(lib, "pixDestroy", pixDestroy) && bindSymbol(lib, "pixGetWidth", pixGetWidth) &&
           bindSymbol(lib, "pixGetHeight", pixGetHeight) && bindSymbol(lib, "findFileFormat", findFileFormat) &&
           bindSymbol(lib, "pixReadHeader", pixReadHeader) && bindSymbol(lib, "pixFlipLR", pixFlipLR) &&
           bindSymbol(lib, "pixFlipTB", pixFlipTB) && bindSymbol(lib, "pixRotate90", pixRotate90);
  }
};

// The pixels reading the file would decode, found without decoding it; nullopt when the
// format is unknown or the header does not read, which pixRead would fail on too. pixRead
// picks its reader by the same format test. The header reader reads only headers, except
// for GIF and BMP, which it decodes whole: those two are measured here.
std::optional<uint64_t> declaredPixels(const Leptonica& lept, const std::string& path) {
  l_int32 format = IFF_UNKNOWN;
  if (lept.findFileFormat(path.c_str(), &format) != 0) return std::nullopt;
  if (format == IFF_GIF || format == IFF_BMP) {
    InputFile file(path);
    return format == IFF_GIF ? gifDecodedPixels(file.stream) : bmpPixels(file.stream);
  }
  l_int32 width = 0;
  l_int32 height = 0;
  if (lept.pixReadHeader(path.c_str(), nullptr, &width, &height, nullptr, nullptr, nullptr) != 0) return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

// What shows a stored picture as it is meant to be seen: flips first, then a quarter turn
// (1 clockwise, -1 anticlockwise), by orientation.
struct Turn {
  bool topToBottom;
  bool leftToRight;
  int quarter;
};
constexpr Turn kTurns[] = {
    {false, false, 0}, {false, true, 0},  {true, true, 0},  {true, false, 0},
    {false, true, -1}, {false, false, 1}, {false, true, 1}, {false, false, -1},
};

}  // namespace

int printImageText(const std::string& path) {
  Leptonica lept;
  if (!lept.open()) return kUnreadable;
  lept.setMsgSeverity(L_SEVERITY_NONE);
  std::optional<uint64_t> pixels = declaredPixels(lept, path);
  if (!pixels || *pixels > kMaxImagePixels) return kUnreadable;
  auto dropPix = [&](Pix* p) { lept.pixDestroy(&p); };
  std::unique_ptr<Pix, decltype(dropPix)> pix(lept.pixRead(path.c_str()), dropPix);
  if (!pix || lept.pixGetWidth(pix.get()) <= 0 || lept.pixGetHeight(pix.get()) <= 0) return kUnreadable;

  // Read as shown. A turn keeps the number of pixels, so the limit holds for the shown
  // picture too; the flips work in place, and the stored picture goes as soon as a quarter
  // turn has copied it.
  InputFile file(path);
  const Turn& turn = kTurns[static_cast<int>(imageOrientation(file.stream)) - 1];
  if (turn.topToBottom && lept.pixFlipTB(pix.get(), pix.get()) == nullptr) return kUnreadable;
  if (turn.leftToRight && lept.pixFlipLR(pix.get(), pix.get()) == nullptr) return kUnreadable;
  if (turn.quarter != 0) {
    pix.reset(lept.pixRotate90(pix.get(), turn.quarter));
    if (!pix) return kUnreadable;
  }

  auto recogniser = TextRecognition::open();
  if (!recogniser) return kRecognitionFailed;
  auto lines = recogniser->lines(pix.get());
  if (!lines) return kRecognitionFailed;
  return writeOut(printedForm(joinLines(*lines))) ? kPrinted : kOutputFailed;
}

}  // namespace qv::pagelift
