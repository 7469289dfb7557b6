// Poppler's own interface, without a wrapper library on top: one library less to load and
// relocate at start, which is most of the time a short PDF takes.
#include <poppler/Catalog.h>
#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/TextOutputDev.h>
#include <poppler/goo/GooString.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pagelift/page_text.h"
#include "pagelift/roads.h"

namespace qv::pagelift {
namespace {

void ignorePopplerMessage(ErrorCategory, Goffset, const char*) {}

void appendText(void* out, const char* text, int length) {
  static_cast<std::string*>(out)->append(text, static_cast<size_t>(length));
}

// The page's text in reading order (the layout pdftotext uses by default), or nothing when
// the page cannot be read. Poppler ends the page as pdftotext does, with line feeds and a
// form feed; they are dropped, since the next page marker starts with its own line feed.
// The text lives in `buffer`, reused from page to page.
std::optional<std::string_view> pageText(PDFDoc& doc, int index, std::string& buffer) {
  if (doc.getCatalog()->getPage(index + 1) == nullptr) return std::nullopt;
  buffer.clear();
  {
    TextOutputDev out(appendText, &buffer, /*physLayoutA=*/false, /*fixedPitchA=*/0, /*rawOrderA=*/false,
                      /*discardDiagA=*/false);
    doc.displayPage(&out, index + 1, 72, 72, 0, /*useMediaBox=*/false, /*crop=*/true, /*printing=*/false);
  }
  std::string_view text = printableText(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.remove_suffix(1);
  return text;
}

}  // namespace

int printPdfText(const std::string& path) {
  globalParams = std::make_unique<GlobalParams>();
  setErrorCallback(ignorePopplerMessage);
  // Empty owner and user passwords: a document that wants a real one has no readable page.
  PDFDoc doc(std::make_unique<GooString>(path), GooString(""), GooString(""));
  if (!doc.isOk()) return kUnreadable;
  PdfTextBuilder builder;
  std::string buffer;
  int pages = std::min(doc.getNumPages(), kMaxPages);
  for (int i = 0; i < pages; ++i) {
    if (!builder.addPage(i, pageText(doc, i, buffer))) break;
  }
  return writeOut(printedForm(builder.takeText())) ? kPrinted : kOutputFailed;
}

}  // namespace qv::pagelift
