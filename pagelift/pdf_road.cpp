#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "pagelift/page_text.h"
#include "pagelift/roads.h"

namespace qv::pagelift {
namespace {

void ignorePopplerMessage(const std::string&, void*) {}

// The page's text in reading order (the layout pdftotext uses by default), or nothing when
// the page cannot be read. Poppler ends the page as pdftotext does, with line feeds and a
// form feed; they are dropped, since the next page marker starts with its own line feed.
std::optional<std::string> pageText(const poppler::document& doc, int index) {
  std::unique_ptr<poppler::page> page(doc.create_page(index));
  if (!page) return std::nullopt;
  poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.begin(), utf8.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
  return text;
}

}  // namespace

int printPdfText(const std::string& path) {
  poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  // A document that wants a password has no readable page.
  if (!doc || doc->is_locked()) return kUnreadable;
  PdfTextBuilder builder;
  int pages = std::min(doc->pages(), kMaxPages);
  for (int i = 0; i < pages; ++i) {
    if (!builder.addPage(i, pageText(*doc, i))) break;
  }
  return writeOut(printedForm(builder.text())) ? kPrinted : kOutputFailed;
}

}  // namespace qv::pagelift
