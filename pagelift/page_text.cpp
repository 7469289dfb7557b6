#include "pagelift/page_text.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <stdexcept>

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

struct CharacterCounter::Icu {
  std::unique_ptr<icu::BreakIterator> it;
  UText text = UTEXT_INITIALIZER;
  ~Icu() { utext_close(&text); }
};

CharacterCounter::CharacterCounter() : icu_(std::make_unique<Icu>()) {
  UErrorCode status = U_ZERO_ERROR;
  icu_->it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
}

CharacterCounter::~CharacterCounter() = default;

size_t CharacterCounter::countWithIcu(std::string_view piece) {
  UErrorCode status = U_ZERO_ERROR;
  utext_openUTF8(&icu_->text, piece.data(), static_cast<int64_t>(piece.size()), &status);
  icu_->it->setText(&icu_->text, status);
  if (U_FAILURE(status)) return graphemeCount(piece);
  size_t n = 0;
  for (int32_t end = icu_->it->next(); end != icu::BreakIterator::DONE; end = icu_->it->next()) ++n;
  return n;
}

size_t CharacterCounter::count(std::string_view text) {
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  size_t total = 0;
  size_t start = 0;
  bool pieceAscii = true;
  auto finish = [&](size_t end) {
    // An ASCII piece between two boundaries is one character, or CR LF.
    total += pieceAscii ? 1 : countWithIcu(text.substr(start, end - start));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && ascii(text[i - 1]) && ascii(text[i]) && !(text[i - 1] == '\r' && text[i] == '\n')) {
      finish(i);
      start = i;
      pieceAscii = true;
    }
    if (!ascii(text[i])) pieceAscii = false;
  }
  if (start < text.size()) finish(text.size());
  return total;
}

size_t userCharacterCount(std::string_view text) { return CharacterCounter().count(text); }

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
