/*
 * Checks a draft insertion, an approval's age and a pair of labels, and builds a proposed action
 * with its JSON form. The checks keep no state between calls and report a refusal through their
 * return value, an empty optional or false. A proposal fixes its id and creation time when built,
 * and the expiry in its JSON is derived from that time.
 */
#include "native/automation/screen_safety.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "native/base/executor.h"
#include "native/base/json.h"
#include "native/base/text.h"
#include "native/base/uuid.h"

namespace qv {

namespace NativeScreenSafety {

const std::vector<std::string>& prohibited() {
  static const std::vector<std::string> list = {
      "com.apple.Terminal",          "com.googlecode.iterm2",   "com.apple.keychainaccess",
      "com.apple.systempreferences", "com.apple.ScriptEditor2", "com.apple.Automator",
  };
  return list;
}

namespace {
// Counted in UTF-8 bytes, whereas the range passed to inserting is counted in UTF-16 units.
constexpr size_t kMaxDraftBytes = 12'000;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// True when a cut at `at` falls between a high and a low surrogate.
bool splitsPair(const std::u16string& s, size_t at) {
  return at > 0 && at < s.size() && isHigh(s[at - 1]) && isLow(s[at]);
}

// Decomposed, without combining marks, case-folded.
icu::UnicodeString foldedLabel(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // If ICU fails, labels are still compared by case folding, but accents then count as
  // differences.
  if (U_FAILURE(status)) return source.foldCase();
  icu::UnicodeString decomposed = nfd->normalize(source, status);
  if (U_FAILURE(status)) return source.foldCase();
  icu::UnicodeString out;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // Decomposition has split an accented letter into base and mark, so dropping the marks leaves
    // the base: "É" becomes E plus U+0301, then "e".
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
    i += U16_LENGTH(c);
  }
  return out.foldCase();
}
}  // namespace

std::optional<std::string> inserting(std::string_view draft, std::string_view current, int64_t location,
                                     int64_t length) {
  if (draft.empty() || draft.size() > kMaxDraftBytes) return std::nullopt;
  if (draft.find('\0') != std::string_view::npos) return std::nullopt;
  if (location < 0 || length < 0) return std::nullopt;
  std::u16string value = toUtf16(current);
  auto units = static_cast<int64_t>(value.size());
  // Subtracting avoids the overflow that location + length could hit with a huge length. With 4
  // units, location 4 and length 0 is accepted and appends.
  if (location > units || units - location < length) return std::nullopt;
  auto start = static_cast<size_t>(location), end = static_cast<size_t>(location + length);
  if (splitsPair(value, start) || splitsPair(value, end)) return std::nullopt;
  // With current "abcd", location 1, length 2 and draft "X", this gives "a" + "X" + "d".
  return toUtf8(value.substr(0, start)) + std::string(draft) + toUtf8(value.substr(end));
}

bool fresh(double created, double now, double lifetime) {
  double age = now - created;
  // A negative age, as after the wall clock is set back, is refused. With the default lifetime, an
  // age of exactly 30 still passes.
  return age >= 0 && age <= lifetime;
}

bool labelsMatch(std::string_view a, std::string_view b) { return foldedLabel(a) == foldedLabel(b); }

}  // namespace NativeScreenSafety

NativeScreenProposal::NativeScreenProposal(Fields fields, const Clock& clock)
    : id_(Uuid::random().upper()), created_(clock.now()), fields_(std::move(fields)) {}

Json NativeScreenProposal::payload() const {
  std::string detail =
      fields_.action == "insert_draft"
          ? "Insert this text into the selected field. Nothing will be submitted. Review any selected text that will "
            "be replaced."
          : "Press \u201C" + fields_.target + "\u201D once in " + fields_.appName +
                ". Review this exact action before approving.";
  return {
      {"id", id_},
      {"agent_id", fields_.agentID},
      {"run_id", fields_.runID},
      {"app", {{"pid", fields_.pid}, {"name", fields_.appName}, {"bundle", fields_.bundle}}},
      {"action", fields_.action},
      {"target", fields_.target},
      {"text", fields_.text},
      {"expires_at", created_ + 30.0},
      {"detail", detail},
      {"sensitive", true},
      {"status", "awaiting-permission"},
  };
}

}  // namespace qv
