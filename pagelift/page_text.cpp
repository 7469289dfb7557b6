#include "pagelift/page_text.h"

#include <dlfcn.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "native/base/ascii.h"
#include "native/base/loaded_symbols.h"

#if !defined(QV_ICUUC_SONAME)
#error "the build names ICU's common library"
#endif

namespace qv::pagelift {

bool isPdfPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // ASCII folding is enough: no other character lower-cases to p, d or f.
  std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && ascii::toLower(ext[0]) == 'p' && ascii::toLower(ext[1]) == 'd' &&
         ascii::toLower(ext[2]) == 'f';
}

bool standsAlone(char32_t cp) {
  // Latin, Greek, Cyrillic, punctuation and symbols, kana, CJK ideographs and full-width
  // forms without their combining marks; a test checks every one against ICU's data.
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range ranges[] = {
      {0x0000, 0x02FF}, {0x0370, 0x0482}, {0x048A, 0x0590}, {0x05D0, 0x05EA}, {0x0620, 0x064A},
      {0x1E00, 0x1FFF}, {0x2010, 0x20CF}, {0x2100, 0x2BFF}, {0x3000, 0x3029}, {0x3030, 0x3098},
      {0x309B, 0x30FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xFB00, 0xFB06}, {0xFF01, 0xFF9D},
  };
  for (const Range& r : ranges) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

namespace {

// One well-formed UTF-8 sequence at the start of `s`: its code point and length; a byte
// that starts no well-formed sequence comes back alone, as nullopt code point.
struct Unit {
  std::optional<char32_t> cp;
  size_t size = 1;
};

[[nodiscard]] Unit decodeUnit(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t size = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {};
  }
  if (s.size() < size) return {};
  for (size_t i = 1; i < size; ++i) {
    unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, size};
}

size_t unitCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += decodeUnit(text.substr(i)).size) ++n;
  return n;
}

}  // namespace

// Run-time names of ICU's C functions carry its version, as its headers spell them.
#define QV_ICU_NAME(fn) QV_ICU_QUOTE(fn)
#define QV_ICU_QUOTE(fn) #fn

// ICU's character breaks, opened the first time a text needs them: most PDF text never
// does, and loading ICU costs more than reading a short PDF.
struct IcuBreaks {
  decltype(&::ubrk_open) open = nullptr;
  decltype(&::ubrk_setUText) setUText = nullptr;
  decltype(&::ubrk_next) next = nullptr;
  decltype(&::ubrk_close) close = nullptr;
  decltype(&::utext_openUTF8) openUtf8 = nullptr;
  decltype(&::utext_close) closeText = nullptr;

  // Nothing when ICU does not load.
  static const IcuBreaks* get() {
    static const std::optional<IcuBreaks> loaded = load();
    return loaded ? &*loaded : nullptr;
  }

 private:
  static std::optional<IcuBreaks> load() {
    void* lib = ::dlopen(QV_ICUUC_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::nullopt;
    IcuBreaks icu;
    if (!bindSymbol(lib, QV_ICU_NAME(ubrk_open), icu.open) ||
        !bindSymbol(lib, QV_ICU_NAME(ubrk_setUText), icu.setUText) ||
        !bindSymbol(lib, QV_ICU_NAME(ubrk_next), icu.next) || !bindSymbol(lib, QV_ICU_NAME(ubrk_close), icu.close) ||
        !bindSymbol(lib, QV_ICU_NAME(utext_openUTF8), icu.openUtf8) ||
        !bindSymbol(lib, QV_ICU_NAME(utext_close), icu.closeText)) {
      return std::nullopt;
    }
    return icu;
  }
};

struct CharacterCounter::Icu {
  const IcuBreaks* lib = nullptr;
  UBreakIterator* it = nullptr;
  UText text = UTEXT_INITIALIZER;
  ~Icu() {
    if (lib == nullptr) return;
    lib->closeText(&text);
    if (it != nullptr) lib->close(it);
  }
};

CharacterCounter::CharacterCounter() = default;
CharacterCounter::~CharacterCounter() = default;

size_t CharacterCounter::countWithIcu(std::string_view piece) {
  if (!icu_) {
    icu_ = std::make_unique<Icu>();
    icu_->lib = IcuBreaks::get();
    UErrorCode status = U_ZERO_ERROR;
    if (icu_->lib != nullptr) icu_->it = icu_->lib->open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) icu_->it = nullptr;
  }
  // Without ICU, which the system always has, each code point counts as one character.
  if (icu_->it == nullptr) return unitCount(piece);
  const IcuBreaks& lib = *icu_->lib;
  UErrorCode status = U_ZERO_ERROR;
  lib.openUtf8(&icu_->text, piece.data(), static_cast<int64_t>(piece.size()), &status);
  lib.setUText(icu_->it, &icu_->text, &status);
  if (U_FAILURE(status)) return unitCount(piece);
  size_t n = 0;
  for (int32_t end = lib.next(icu_->it); end != UBRK_DONE; end = lib.next(icu_->it)) ++n;
  return n;
}

size_t CharacterCounter::count(std::string_view text) {
  size_t total = 0;
  size_t start = 0;
  bool pieceAlone = true;  // the piece holds only characters that stand alone
  bool prevAlone = false;
  bool prevCr = false;
  auto finish = [&](size_t end) {
    // Such a piece between two boundaries is one character, or CR LF.
    total += pieceAlone ? 1 : countWithIcu(text.substr(start, end - start));
  };
  for (size_t i = 0; i < text.size();) {
    auto first = static_cast<unsigned char>(text[i]);
    Unit unit = first < 0x80 ? Unit{first, 1} : decodeUnit(text.substr(i));
    bool alone = first < 0x80 || (unit.cp && standsAlone(*unit.cp));
    if (i > 0 && prevAlone && alone && !(prevCr && *unit.cp == U'\n')) {
      finish(i);
      start = i;
      pieceAlone = true;
    }
    if (!alone) pieceAlone = false;
    prevAlone = alone;
    prevCr = unit.cp == U'\r';
    i += unit.size;
  }
  if (start < text.size()) finish(text.size());
  return total;
}

std::string_view printableText(std::string_view pageText) {
  size_t end = 0;
  while (end < pageText.size() && pageText[end] != '\0') {
    Unit unit = decodeUnit(pageText.substr(end));
    if (!unit.cp) break;
    end += unit.size;
  }
  return pageText.substr(0, end);
}

size_t userCharacterCount(std::string_view text) { return CharacterCounter().count(text); }

// Room for the text up to the cap at four bytes a character, taken once. Address space
// that is never written costs nothing, while growing by copies would write the text's
// memory two or three times over.
PdfTextBuilder::PdfTextBuilder() { text_.reserve(4 * kMaxCharacters); }

bool PdfTextBuilder::addPage(int index, std::optional<std::string_view> pageText) {
  if (pageText && !pageText->empty()) {
    std::string marker = "\n[Page " + std::to_string(index + 1) + "]\n";
    // Counting piece by piece equals counting the whole: a character never spans the
    // marker's line feeds, except a CR left at the end of the previous page, which joins
    // the marker's first LF.
    if (!text_.empty() && text_.back() == '\r') --count_;
    count_ += marker.size() + counter_.count(*pageText);
    text_ += marker;
    text_ += *pageText;
  }
  return count_ <= kMaxCharacters;
}

std::string printedForm(std::string text) {
  text += '\n';
  return text;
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
