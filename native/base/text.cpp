/*
 * Converts between UTF-8, UTF-16 and code points and builds trimming, case mapping, grapheme
 * counting and regular expressions on those conversions. ICU's break iterator and matcher work on
 * UTF-16, so text is first turned into an ICU string, and results that are text come back as
 * UTF-8. Whitespace handling goes through code point vectors instead. Apart from the validity
 * check, malformed input is replaced with U+FFFD rather than reported.
 */
#include "native/base/text.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace qv {

namespace {
icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}
std::string fromUnicode(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}
}  // namespace

bool isValidUtf8(std::string_view text) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    // U8_NEXT moves `i` past the sequence it read and sets `c` negative when that sequence is
    // ill-formed.
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::u16string toUtf16(std::string_view text) {
  icu::UnicodeString u = toUnicode(text);
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

// An unpaired surrogate has no UTF-8 form and comes out as U+FFFD.
std::string toUtf8(std::u16string_view text) {
  icu::UnicodeString u(text.data(), static_cast<int32_t>(text.size()));
  return fromUnicode(u);
}

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

void appendCodePoint(std::string& out, char32_t cp) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(cp), err);
  // Set for surrogates and for values above 0x10FFFF; the bytes appended instead are U+FFFD in
  // UTF-8.
  if (err) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
}

std::string fromCodePoints(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) appendCodePoint(out, c);
  return out;
}

namespace {
// Calls f(start, end) in UTF-16 offsets for each grapheme cluster until f returns false.
template <class F>
void forEachGrapheme(const icu::UnicodeString& u, F f) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the boundaries independent of the user's language settings.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
  // The iterator keeps a reference to `u`, so the string must stay alive and unchanged until the
  // loop ends.
  it->setText(u);
  int32_t start = it->first();
  // Each boundary ends one cluster and starts the next. Empty text has no second boundary, so `f`
  // is not called.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (!f(start, end)) return;
  }
}
}  // namespace

size_t graphemeCount(std::string_view text) {
  size_t n = 0;
  forEachGrapheme(toUnicode(text), [&](int32_t, int32_t) {
    ++n;
    return true;
  });
  return n;
}

std::string graphemePrefix(std::string_view text, size_t count) {
  icu::UnicodeString u = toUnicode(text);
  int32_t cut = 0;
  size_t n = 0;
  forEachGrapheme(u, [&](int32_t, int32_t end) {
    // Tested before counting, so a `count` of 0 leaves `cut` at 0 and gives an empty string. With
    // "e", U+0301, "x" and a count of 1, the first cluster sets `cut` to 2 and the second call
    // stops.
    if (n == count) return false;
    ++n;
    cut = end;
    return true;
  });
  return fromUnicode(u.tempSubString(0, cut));
}

bool isWhiteSpace(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

std::string trimWhitespace(std::string_view text) {
  auto cps = codePoints(text);
  size_t b = 0, e = cps.size();
  while (b < e && isWhiteSpace(cps[b])) ++b;
  while (e > b && isWhiteSpace(cps[e - 1])) --e;
  return fromCodePoints(std::vector<char32_t>(cps.begin() + static_cast<long>(b), cps.begin() + static_cast<long>(e)));
}

std::string joinWords(std::string_view text) {
  std::string joined;
  bool gap = false;
  for (char32_t cp : codePoints(text)) {
    if (isWhiteSpace(cp)) {
      // Whitespace only marks a gap, and only after a word, so leading runs add nothing. The space
      // is written when the next word begins, so a trailing run is dropped: "  a \t b " gives "a
      // b".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    appendCodePoint(joined, cp);
  }
  return joined;
}

// Full case folding can change the length: "ß" becomes "ss".
std::string caseFold(std::string_view text) { return fromUnicode(toUnicode(text).foldCase()); }
std::string toLower(std::string_view text) { return fromUnicode(toUnicode(text).toLower(icu::Locale::getRoot())); }
std::string toUpper(std::string_view text) { return fromUnicode(toUnicode(text).toUpper(icu::Locale::getRoot())); }

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe;
  uint32_t f = (flags & CaseInsensitive) ? UREGEX_CASE_INSENSITIVE : 0;
  impl_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), f, pe, status));
  if (U_FAILURE(status)) throw std::invalid_argument("bad regular expression: " + std::string(pattern));
}
// Defaulted here, where Impl is complete, because the header only declares it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {
// An ICU error while matching, such as backtracking that outgrows its stack limit, answers false
// just as a plain mismatch does.
bool runMatcher(const icu::RegexPattern& pattern, std::string_view text, bool whole) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string instead of copying it, so it needs a name and must outlive
  // `m`.
  icu::UnicodeString u = toUnicode(text);
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(u, status));
  if (U_FAILURE(status)) return false;
  bool ok = whole ? m->matches(status) : m->find(status);
  return U_SUCCESS(status) && ok;
}
}  // namespace

bool Regex::fullMatch(std::string_view text) const { return runMatcher(*impl_->pattern, text, true); }
bool Regex::find(std::string_view text) const { return runMatcher(*impl_->pattern, text, false); }

// Compiles the pattern on each call; a caller that matches repeatedly should keep a Regex.
bool fullMatch(std::string_view pattern, std::string_view text, unsigned flags) {
  return Regex(pattern, flags).fullMatch(text);
}

std::string isoTimestamp(double seconds) {
  // floor rather than a plain cast, which rounds toward zero: -0.5 must become -1, giving
  // 1969-12-31T23:59:59Z, not the first second of 1970.
  std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace qv
