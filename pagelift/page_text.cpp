#include "pagelift/page_text.h"

#include <algorithm>

#include "native/base/text.h"

namespace qv::pagelift {

bool isPdfPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return toLower(name.substr(dot + 1)) == "pdf";
}

size_t userCharacterCount(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return graphemeCount(text);
  size_t count = text.size();
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\n' && text[i - 1] == '\r') --count;
  }
  return count;
}

bool PdfTextBuilder::addPage(int index, std::optional<std::string_view> pageText) {
  if (pageText && !pageText->empty()) {
    std::string marker = "\n[Page " + std::to_string(index + 1) + "]\n";
    // Counting piece by piece equals counting the whole: a character never spans the
    // marker's line feeds, except a CR left at the end of the previous page, which joins
    // the marker's first LF.
    if (!text_.empty() && text_.back() == '\r') --count_;
    count_ += marker.size() + userCharacterCount(*pageText);
    text_ += marker;
    text_ += *pageText;
  }
  return count_ <= kMaxCharacters;
}

std::string printedForm(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out += text;
  out += '\n';
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace qv::pagelift
