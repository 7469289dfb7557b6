#pragma once
// The text pagelift prints, kept apart from the PDF and recognition libraries so the rules
// (markers, caps, character counting, output form) can be checked without them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pagelift {

enum ExitStatus : int {
  kPrinted = 0,            // the text was printed, possibly empty
  kNoPath = 1,             // no file path argument
  kUnreadable = 2,         // the PDF did not open, or the image did not load or is too large;
                           // also anything but a regular file
  kRecognitionFailed = 3,  // text recognition did not run through
  kOutputFailed = 4,       // the text could not be written to standard output
};

inline constexpr int kMaxPages = 250;
inline constexpr size_t kMaxCharacters = 500'000;

// True when the last path component's extension, lower-cased, is "pdf". A leading dot
// starts a hidden name, not an extension.
bool isPdfPath(std::string_view path);

// True for code points that never join a neighbour which also stands alone into one
// user-perceived character, CR before LF aside: Latin, Greek and Cyrillic letters, most
// punctuation and symbols, CJK ideographs and others, but no mark, joiner or Hangul jamo.
bool standsAlone(char32_t cp);

// Counts user-perceived characters (extended grapheme clusters). A boundary always lies
// between two characters that stand alone, other than CR LF, so the text splits there and
// only the pieces holding other characters go through ICU's break iterator. ICU is loaded
// the first time such a piece comes, and the iterator is kept for reuse. Not for use from
// two threads at once.
class CharacterCounter {
 public:
  CharacterCounter();
  ~CharacterCounter();
  CharacterCounter(const CharacterCounter&) = delete;
  CharacterCounter& operator=(const CharacterCounter&) = delete;
  size_t count(std::string_view text);

 private:
  size_t countWithIcu(std::string_view piece);
  struct Icu;
  std::unique_ptr<Icu> icu_;
};

size_t userCharacterCount(std::string_view text);

// A page's text as pagelift prints it: the text the PDF library gives, up to its first NUL
// or its first byte that does not start well-formed UTF-8.
std::string_view printableText(std::string_view pageText);

// Builds the PDF output page by page.
class PdfTextBuilder {
 public:
  PdfTextBuilder();
  // Adds page `index` (0-based) when it has text; a page that could not be read or holds
  // no text passes std::nullopt or "". Returns false once the text has passed the
  // character cap: the caller reads no further page.
  bool addPage(int index, std::optional<std::string_view> pageText);
  const std::string& text() const { return text_; }
  // The text, moved out: the builder is spent.
  std::string takeText() { return std::move(text_); }
  size_t characterCount() const { return count_; }

 private:
  std::string text_;
  size_t count_ = 0;
  CharacterCounter counter_;
};

// What pagelift writes: the text and one final newline.
std::string printedForm(std::string text);
// Recognised lines joined with "\n".
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace qv::pagelift
