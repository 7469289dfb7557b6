/*
 * Checks and reshapes text that comes from a phone or the page. The functions keep no changing
 * state between calls, so they can be used in any order. The codes, ids and scope arrays are
 * accepted whole or refused whole, whereas phoneName() repairs its input and falls back to a fixed
 * name. The list in scopes() sets both which scopes are known and the order they are returned in.
 */
#include "native/remote/pairing/remote_pairing_policy.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv::RemotePairingPolicy {
namespace {

// I, L, O and U are absent, so typedCode() refuses a code containing one of them instead of
// mapping it to a similar digit.
constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool isQuote(char32_t c) {
  switch (c) {
    case 0x22:
    case 0x60:
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0xAB:
    case 0xBB:
    case 0x2039:
    case 0x203A:
      return true;
    default:
      return false;
  }
}

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The mask ignores the lowest bit and the plane, so it matches the last two code points of each
// plane: 0x1FFFF & 0xFFFE is 0xFFFE.
bool isNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Control, format, newline, unassigned or noncharacter code points and the double quotes.
bool isDropped(char32_t c) {
  // The range test comes first so that u_charType() is only asked about real code points.
  if (c > 0x10FFFF || isNewline(c) || isQuote(c) || isNoncharacter(c)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED || type == U_SURROGATE;
}

}  // namespace

std::string phoneName(std::string_view name) {
  std::string joined;
  bool pendingSpace = false;
  for (char32_t c : codePoints(name)) {
    // A tab is a control character but separates words like a space.
    if (c != U'\t' && isDropped(c)) continue;
    if (isWhiteSpace(c)) {
      // A space is written only when another kept character follows, which collapses runs and
      // drops both ends: "  Ann \t Lee " becomes "Ann Lee". A newline is dropped above without
      // leaving a space, so "Ann\nLee" becomes "AnnLee".
      pendingSpace = !joined.empty();
      continue;
    }
    if (pendingSpace) joined += ' ';
    pendingSpace = false;
    appendCodePoint(joined, c);
  }
  std::string cut = graphemePrefix(joined, maxNameLength);
  // Cutting to 40 graphemes can leave a space at the end, so the result is trimmed again. An empty
  // result becomes the fixed name.
  size_t b = cut.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string(unnamedPhone);
  size_t e = cut.find_last_not_of(" \t");
  return cut.substr(b, e - b + 1);
}

std::optional<std::string> comparisonCode(std::string_view code) {
  std::string digits;
  for (char c : code)
    if (c != ' ') digits += c;
  // Counts bytes, so digits outside ASCII fail here or in the loop below. "12 34 56" passes and
  // becomes "123 456".
  if (digits.size() != 6) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return digits.substr(0, 3) + " " + digits.substr(3);
}

std::optional<std::string> typedCode(std::string_view code) {
  std::string chars;
  for (char c : toUpper(code))
    if (c != '-' && c != ' ') chars += c;
  if (chars.size() != 12) return std::nullopt;
  for (char c : chars)
    if (crockford.find(c) == std::string_view::npos) return std::nullopt;
  return chars.substr(0, 4) + " " + chars.substr(4, 4) + " " + chars.substr(8);
}

std::optional<std::string> deviceID(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& id = value->get_ref<const std::string&>();
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return id;
}

const std::vector<std::string>& scopes() {
  static const std::vector<std::string> all = {"view",  "chat",        "approve",       "routines",
                                               "voice", "screen_view", "screen_control"};
  return all;
}

// A single unknown or non-string element refuses the whole array. Repeats are allowed up to twice
// the known count, which bounds the work, and the flags merge and sort them: ["chat", "view",
// "chat"] gives view, chat.
std::optional<std::vector<std::string>> scopes(const Json* value) {
  const auto& known = scopes();
  if (!value || !value->is_array() || value->size() > 2 * known.size()) return std::nullopt;
  std::vector<bool> present(known.size(), false);
  for (const Json& element : *value) {
    if (!element.is_string()) return std::nullopt;
    auto it = std::find(known.begin(), known.end(), element.get_ref<const std::string&>());
    if (it == known.end()) return std::nullopt;
    present[static_cast<size_t>(it - known.begin())] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < present.size(); ++i)
    if (present[i]) out.push_back(known[i]);
  return out;
}

std::vector<std::string> addedScopes(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  std::vector<std::string> out;
  for (const auto& s : to)
    if (std::find(from.begin(), from.end(), s) == from.end()) out.push_back(s);
  return out;
}

std::string scopeLabel(std::string_view scope) {
  if (scope == "view") return "see your Lorrins, their chats and tasks";
  if (scope == "chat") return "send tasks to your Lorrins";
  if (scope == "approve") return "approve your Lorrins' actions";
  if (scope == "routines") return "pause, resume and run routines";
  if (scope == "voice") return "use this Mac's Hey Lorrin voice";
  if (scope == "screen_view") return "see this Mac's screen while Desktop sharing is on";
  if (scope == "screen_control") return "control this Mac's pointer and keyboard while Desktop sharing is on";
  return std::string(scope);
}

std::string countdown(double seconds) {
  // Callers pass differences of two times; anything non-finite or absurd shows as 0:00 or is
  // held to a printable size.
  double up = std::isfinite(seconds) ? std::ceil(seconds) : 0;
  // The clamp must precede the cast, because converting an out-of-range double to an integer is
  // undefined. 59.2 rounds up to 60 and shows as "1:00"; -3 shows as "0:00".
  long long n = static_cast<long long>(std::clamp(up, 0.0, 1e12));
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld", n / 60, n % 60);
  return buffer;
}

}  // namespace qv::RemotePairingPolicy
