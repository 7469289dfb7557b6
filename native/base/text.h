#pragma once
// Unicode text helpers over ICU. Strings are UTF-8; invalid sequences read as U+FFFD.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

bool isValidUtf8(std::string_view text);
std::u16string toUtf16(std::string_view text);
std::string toUtf8(std::u16string_view text);
std::vector<char32_t> codePoints(std::string_view text);
std::string fromCodePoints(const std::vector<char32_t>& cps);
void appendCodePoint(std::string& out, char32_t cp);

// User-perceived characters (extended grapheme clusters).
size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters.
std::string graphemePrefix(std::string_view text, size_t count);

// Unicode White_Space property.
bool isWhiteSpace(char32_t cp);
// Removes White_Space code points from both ends.
std::string trimWhitespace(std::string_view text);
// The words between runs of White_Space, joined with single spaces.
std::string joinWords(std::string_view text);

std::string caseFold(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// A compiled ICU regular expression. fullMatch is anchored at both ends of the text.
// Thread-safe to share; each match makes its own matcher.
class Regex {
 public:
  enum Flags : unsigned { None = 0, CaseInsensitive = 1 };
  // Throws std::invalid_argument for a bad pattern (a programming error).
  explicit Regex(std::string_view pattern, unsigned flags = None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  bool fullMatch(std::string_view text) const;
  // True when the pattern matches anywhere in the text.
  bool find(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-off whole-string match.
bool fullMatch(std::string_view pattern, std::string_view text, unsigned flags = Regex::None);

// `seconds` since 1970 as "2024-05-01T12:34:56Z": UTC, whole seconds (rounded down).
std::string isoTimestamp(double seconds);

}  // namespace qv
