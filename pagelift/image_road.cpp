#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/capi.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pagelift/image_size.h"
#include "pagelift/page_text.h"
#include "pagelift/roads.h"

#if !defined(QV_TESSDATA_DIR) || !defined(QV_TESSERACT_SONAME) || !defined(QV_LEPTONICA_SONAME)
#error "the build names the recognition libraries and the folder holding eng.traineddata"
#endif

// The recognition libraries (and the dozens of libraries they pull in) are opened only on
// this road, so reading a PDF does not pay for loading them. Their C interfaces are looked
// up by name; the declarations in their headers give the exact types.

namespace qv::pagelift {
namespace {

template <class F>
bool bind(void* library, const char* name, F*& fn) {
  fn = reinterpret_cast<F*>(::dlsym(library, name));
  return fn != nullptr;
}

struct Leptonica {
  decltype(&::setMsgSeverity) setMsgSeverity = nullptr;
  decltype(&::pixRead) pixRead = nullptr;
  decltype(&::pixDestroy) pixDestroy = nullptr;
  decltype(&::pixGetWidth) pixGetWidth = nullptr;
  decltype(&::pixGetHeight) pixGetHeight = nullptr;
  decltype(&::findFileFormat) findFileFormat = nullptr;
  decltype(&::pixReadHeader) pixReadHeader = nullptr;

  bool open() {
    void* lib = ::dlopen(QV_LEPTONICA_SONAME, RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr && bind(lib, "setMsgSeverity", setMsgSeverity) && bind(lib, "pixRead", pixRead) &&
           bind(lib, "pixDestroy", pixDestroy) && bind(lib, "pixGetWidth", pixGetWidth) &&
           bind(lib, "pixGetHeight", pixGetHeight) && bind(lib, "findFileFormat", findFileFormat) &&
           bind(lib, "pixReadHeader", pixReadHeader);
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
    std::ifstream in(path, std::ios::binary);
    return format == IFF_GIF ? gifDecodedPixels(in) : bmpPixels(in);
  }
  l_int32 width = 0;
  l_int32 height = 0;
  if (lept.pixReadHeader(path.c_str(), nullptr, &width, &height, nullptr, nullptr, nullptr) != 0) return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

struct Tesseract {
  decltype(&::TessBaseAPICreate) create = nullptr;
  decltype(&::TessBaseAPIDelete) destroy = nullptr;
  decltype(&::TessBaseAPIInit3) init = nullptr;
  decltype(&::TessBaseAPISetPageSegMode) setPageSegMode = nullptr;
  decltype(&::TessBaseAPISetImage2) setImage = nullptr;
  decltype(&::TessBaseAPIRecognize) recognize = nullptr;
  decltype(&::TessBaseAPIGetIterator) getIterator = nullptr;
  decltype(&::TessResultIteratorGetUTF8Text) iteratorText = nullptr;
  decltype(&::TessResultIteratorNext) iteratorNext = nullptr;
  decltype(&::TessResultIteratorDelete) iteratorDelete = nullptr;
  decltype(&::TessDeleteText) deleteText = nullptr;

  bool open() {
    void* lib = ::dlopen(QV_TESSERACT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    keepToOneThread();
    return bind(lib, "TessBaseAPICreate", create) && bind(lib, "TessBaseAPIDelete", destroy) &&
           bind(lib, "TessBaseAPIInit3", init) && bind(lib, "TessBaseAPISetPageSegMode", setPageSegMode) &&
           bind(lib, "TessBaseAPISetImage2", setImage) && bind(lib, "TessBaseAPIRecognize", recognize) &&
           bind(lib, "TessBaseAPIGetIterator", getIterator) &&
           bind(lib, "TessResultIteratorGetUTF8Text", iteratorText) &&
           bind(lib, "TessResultIteratorNext", iteratorNext) && bind(lib, "TessResultIteratorDelete", iteratorDelete) &&
           bind(lib, "TessDeleteText", deleteText);
  }

  // pagelift runs on one thread. A recogniser built with OpenMP would otherwise start a
  // worker team whose busy-waiting costs far more than it gains on a loaded machine; with
  // no active parallel level every parallel region runs on the calling thread.
  static void keepToOneThread() {
    void (*setMaxActiveLevels)(int) = nullptr;
    if (void* omp = ::dlopen("libgomp.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      if (bind(omp, "omp_set_max_active_levels", setMaxActiveLevels)) setMaxActiveLevels(0);
      ::dlclose(omp);
    }
  }
};

// One line per text line the recogniser found, in its reading order.
std::vector<std::string> recognisedLines(const Tesseract& tess, TessBaseAPI* api) {
  std::vector<std::string> lines;
  TessResultIterator* it = tess.getIterator(api);
  if (it == nullptr) return lines;
  do {
    char* text = tess.iteratorText(it, tesseract::RIL_TEXTLINE);
    if (text == nullptr) continue;
    std::string line = text;
    tess.deleteText(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  } while (tess.iteratorNext(it, tesseract::RIL_TEXTLINE));
  tess.iteratorDelete(it);
  return lines;
}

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

  Tesseract tess;
  if (!tess.open()) return kRecognitionFailed;
  std::unique_ptr<TessBaseAPI, decltype(tess.destroy)> api(tess.create(), tess.destroy);
  // The trained data's folder is fixed at build time, so no environment variable picks it.
  if (!api || tess.init(api.get(), QV_TESSDATA_DIR, "eng") != 0) return kRecognitionFailed;
  // Whole-page layout analysis: every text region is found and read in reading order.
  tess.setPageSegMode(api.get(), tesseract::PSM_AUTO);
  tess.setImage(api.get(), pix.get());
  if (tess.recognize(api.get(), nullptr) != 0) return kRecognitionFailed;
  return writeOut(printedForm(joinLines(recognisedLines(tess, api.get())))) ? kPrinted : kOutputFailed;
}

}  // namespace qv::pagelift
