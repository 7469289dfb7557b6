/*
 * Loads the tesseract library at run time and turns an image into its lines of text. open() binds
 * the C functions into Library, creates a recogniser handle and loads the trained data, and gives
 * an object only when every step worked. Both lines() overloads set an image on that handle and
 * then call recognise(), which walks the result line by line. The image and its result live in the
 * one handle, so calls on the same object must not overlap.
 */
#include "native/recognition/text_recognition.h"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include "native/base/loaded_symbols.h"

#if !defined(QV_TESSDATA_DIR) || !defined(QV_TESSERACT_SONAME)
#error "the build names the recogniser library and the folder holding eng.traineddata"
#endif

// The recogniser's C interface is looked up by name; the declarations in its header give
// the exact types.

namespace qv {

namespace {
// A recogniser built with OpenMP would otherwise start a worker team whose busy-waiting
// costs far more than it gains on a loaded machine; with no active parallel level every
// parallel region runs on the calling thread.
void keepToOneThread() {
  void (*setMaxActiveLevels)(int) = nullptr;
  // RTLD_NOLOAD yields a handle only if the OpenMP runtime is already in the process, so a
  // recogniser built without it causes no extra load. The dlclose below gives back just the
  // reference taken here.
  if (void* omp = ::dlopen("libgomp.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    if (bindSymbol(omp, "omp_set_max_active_levels", setMaxActiveLevels)) setMaxActiveLevels(0);
    ::dlclose(omp);
  }
}
}  // namespace

struct TextRecognition::Library {
  decltype(&::TessBaseAPICreate) create = nullptr;
  decltype(&::TessBaseAPIDelete) destroy = nullptr;
  decltype(&::TessBaseAPIInit3) init = nullptr;
  decltype(&::TessBaseAPISetPageSegMode) setPageSegMode = nullptr;
  decltype(&::TessBaseAPISetImage) setImage = nullptr;
  decltype(&::TessBaseAPISetImage2) setImage2 = nullptr;
  decltype(&::TessBaseAPIRecognize) recognize = nullptr;
  decltype(&::TessBaseAPIGetIterator) getIterator = nullptr;
  decltype(&::TessResultIteratorGetUTF8Text) iteratorText = nullptr;
  decltype(&::TessResultIteratorNext) iteratorNext = nullptr;
  decltype(&::TessResultIteratorDelete) iteratorDelete = nullptr;
  decltype(&::TessDeleteText) deleteText = nullptr;

  bool open() {
    // RTLD_NOW makes unresolved symbols fail here, where open() can report it, instead of at a
    // later call. The handle is not closed, so the bound pointers stay valid.
    void* lib = ::dlopen(QV_TESSERACT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    // Must follow the dlopen above: the recogniser's own dependencies are what bring the OpenMP
    // runtime in.
    keepToOneThread();
    return bindSymbol(lib, "TessBaseAPICreate", create) && bindSymbol(lib, "TessBaseAPIDelete", destroy) &&
           bindSymbol(lib, "TessBaseAPIInit3", init) && bindSymbol(lib, "TessBaseAPISetPageSegMode", setPageSegMode) &&
           bindSymbol(lib, "TessBaseAPISetImage", setImage) && bindSymbol(lib, "TessBaseAPISetImage2", setImage2) &&
           bindSymbol(lib, "TessBaseAPIRecognize", recognize) &&
           bindSymbol(lib, "TessBaseAPIGetIterator", getIterator) &&
           bindSymbol(lib, "TessResultIteratorGetUTF8Text", iteratorText) &&
           bindSymbol(lib, "TessResultIteratorNext", iteratorNext) &&
           bindSymbol(lib, "TessResultIteratorDelete", iteratorDelete) && bindSymbol(lib, "TessDeleteText", deleteText);
  }
};

std::unique_ptr<TextRecognition> TextRecognition::open() {
  std::unique_ptr<TextRecognition> r(new TextRecognition());
  r->lib_ = std::make_unique<Library>();
  if (!r->lib_->open()) return nullptr;
  TessBaseAPI* api = r->lib_->create();
  if (api == nullptr) return nullptr;
  // Stored before init, so that when init fails the destructor still frees the handle.
  r->api_ = api;
  // The trained data's folder is fixed at build time, so no environment variable picks it.
  if (r->lib_->init(api, QV_TESSDATA_DIR, "eng") != 0) return nullptr;
  r->lib_->setPageSegMode(api, tesseract::PSM_AUTO);
  return r;
}

TextRecognition::~TextRecognition() {
  if (api_ != nullptr && lib_) lib_->destroy(static_cast<TessBaseAPI*>(api_));
}

std::optional<std::vector<std::string>> TextRecognition::lines(Pix* image) {
  if (image == nullptr) return std::nullopt;
  lib_->setImage2(static_cast<TessBaseAPI*>(api_), image);
  return recognise();
}

std::optional<std::vector<std::string>> TextRecognition::lines(const uint8_t* pixels, int width, int height,
                                                               int bytesPerPixel, int bytesPerLine) {
  // A row may be longer than its pixels but not shorter: 100 pixels of 3 bytes need bytesPerLine
  // of at least 300, and 304 is accepted as padding.
  if (pixels == nullptr || width <= 0 || height <= 0 || bytesPerLine < width * bytesPerPixel ||
      (bytesPerPixel != 1 && bytesPerPixel != 3 && bytesPerPixel != 4))
    return std::nullopt;
  lib_->setImage(static_cast<TessBaseAPI*>(api_), pixels, width, height, bytesPerPixel, bytesPerLine);
  return recognise();
}

std::optional<std::vector<std::string>> TextRecognition::recognise() {
  auto* api = static_cast<TessBaseAPI*>(api_);
  if (lib_->recognize(api, nullptr) != 0) return std::nullopt;
  std::vector<std::string> lines;
  TessResultIterator* it = lib_->getIterator(api);
  // No iterator counts as a page without text, so the result is an empty list and not a failure.
  if (it == nullptr) return lines;
  do {
    char* text = lib_->iteratorText(it, tesseract::RIL_TEXTLINE);
    // In a do-while loop, continue goes to the condition, so the iterator still moves to the next
    // line.
    if (text == nullptr) continue;
    std::string line = text;
    // The text belongs to the recogniser and must go back through its own function, once it has
    // been copied.
    lib_->deleteText(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  } while (lib_->iteratorNext(it, tesseract::RIL_TEXTLINE));
  lib_->iteratorDelete(it);
  return lines;
}

}  // namespace qv
