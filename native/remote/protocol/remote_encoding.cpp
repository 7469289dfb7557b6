// Text encodings and canonical JSON of the phone link.

#include <algorithm>
#include <cmath>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/base/uuid.h"
#include "native/remote/protocol/remote_crypto.h"

namespace qv::RemoteCrypto {

namespace {

// Decodes one UTF-8 sequence at `i`; an invalid one reads as U+FFFD of one byte.
// `valid` is cleared when that happens.
char32_t nextCodePoint(std::string_view s, size_t& i, bool& valid) {
  auto b = static_cast<unsigned char>(s[i]);
  auto bad = [&]() -> char32_t {
    valid = false;
    ++i;
    return 0xFFFD;
  };
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len;
  // `min` is the smallest code point that needs this length, so the check after the loop can
  // refuse overlong forms: C0 80 decodes to 0, below 0x80.
  char32_t cp, min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  // Must come before the loop, which reads up to `len - 1` bytes past `i`. A refused sequence
  // advances `i` by one byte only, so the bytes after a bad lead are decoded afresh and a valid
  // character there is kept.
  if (i + len > s.size()) return bad();
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return bad();
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  i += len;
  return cp;
}

// Relies on the flag and not on the returned value, so a U+FFFD properly encoded in the text
// counts as valid. Empty text is valid.
bool validUtf8(std::string_view s) {
  bool valid = true;
  for (size_t i = 0; i < s.size() && valid;) nextCodePoint(s, i, valid);
  return valid;
}

// Up to this magnitude a double holds each integer exactly; beyond it neighbouring integers start
// to share one double, so the digits written could differ from the number meant.
constexpr double kMaxSafe = 9007199254740991.0;

// `depth` counts the arrays and objects around `v`; deeper values have no canonical form,
// which also bounds the recursion.
bool writeCanonical(const Json& v, std::string& out, size_t depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // `quote` would turn bad bytes into U+FFFD, and two different strings could then share one
      // canonical text, so refuse them first.
      if (!validUtf8(s)) return false;
      out += quote(s);
      return true;
    }
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer: {
      int64_t n = v.get<int64_t>();
      if (n > 9007199254740991LL || n < -9007199254740991LL) return false;
      out += std::to_string(n);
      return true;
    }
    case Json::value_t::number_unsigned: {
      uint64_t n = v.get<uint64_t>();
      if (n > 9007199254740991ULL) return false;
      out += std::to_string(n);
      return true;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // The range test also protects the cast below, since converting a double outside int64_t's
      // range is undefined. 5.0 is written as 5, while 0.5 and NaN are refused.
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxSafe) return false;
      out += std::to_string(static_cast<int64_t>(d) + 0);  // -0.0 becomes 0
      return true;
    }
    case Json::value_t::array: {
      // The outermost container has depth 0, so 128 nested containers pass and the 129th is
      // refused. Scalars are not counted.
      if (depth >= canonicalMaxDepth) return false;
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // A refusal leaves half-written text in `out`; canonicalJSON drops it and returns nullopt.
        if (!writeCanonical(e, out, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      if (depth >= canonicalMaxDepth) return false;
      // Holds pointers into `v`, which stays unchanged while they are in use, so that sorting
      // moves no strings.
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Checked before sorting because utf16Less reads every bad byte as U+FFFD and could take
        // two different keys for equal.
        if (!validUtf8(it.key())) return false;
        keys.push_back(&it.key());
      }
      // The map keeps UTF-8 byte order, which differs from UTF-16 order only for keys holding
      // characters above U+FFFF; sort whenever such a key is present.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return utf16Less(*a, *b); });
      out += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += ',';
        first = false;
        out += quote(*k);
        out += ':';
        if (!writeCanonical(v.at(*k), out, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    default:  // binary, discarded
      return false;
  }
}

// The symbol's value is its position in the alphabet: 'A' gives 10 and 'Z' gives 31. Lower-case
// letters give -1, so normalizeCode upper-cases first.
int crockfordValue(char c) {
  auto p = crockfordAlphabet.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// Line breaks are not included, so emailHint does not trim them.
bool horizontalSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and empty text gives one empty piece. The
// result therefore has at least one element, which emailHint needs for `front()` and `back()`.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

std::optional<Bytes> unb64url(std::string_view text, std::optional<size_t> length, size_t max) {
  // `max` limits the encoded text, before any decoding work, whereas `length` below is compared
  // with the decoded bytes.
  if (text.empty() || text.size() > max) return std::nullopt;
  auto out = base64UrlDecode(text);
  if (!out || (length && out->size() != *length)) return std::nullopt;
  return out;
}

std::string hex(std::span<const uint8_t> bytes) { return hexEncode(bytes); }

std::string newID() { return Uuid::random().lower(); }

// Checks the form only; the version and variant digits may hold any hexadecimal value.
bool isUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool utf16Less(std::string_view a, std::string_view b) {
  // Compare by UTF-16 code units: characters above U+FFFF become surrogates (D800-DFFF),
  // which sort below U+E000-U+FFFF.
  auto unitKey = [](char32_t cp) -> uint32_t { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
  size_t i = 0, j = 0;
  // The flags are required by nextCodePoint but not read here: invalid bytes simply compare as
  // U+FFFD.
  bool va = true, vb = true;
  while (i < a.size() && j < b.size()) {
    char32_t ca = nextCodePoint(a, i, va), cb = nextCodePoint(b, j, vb);
    if (ca == cb) continue;
    // U+1F600 gets the key 0xD83D (0xD800 + 0x3D) and so sorts before U+E000, although its code
    // point is larger.
    uint32_t ka = unitKey(ca), kb = unitKey(cb);
    if (ka != kb) return ka < kb;
    // Same high surrogate: the low surrogates order like the code points.
    return ca < cb;
  }
  // With all compared characters equal, the shorter text comes first. Equal texts give false, as
  // std::sort requires of a strict ordering.
  return i == a.size() && j < b.size();
}

std::string quote(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  bool valid = true;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = nextCodePoint(text, i, valid);
    switch (cp) {
      case 0x22:
        out += "\\\"";
        break;
      case 0x5C:
        out += "\\\\";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x0C:
        out += "\\f";
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += digits[cp >> 4];
          out += digits[cp & 15];
        } else if (cp == 0xFFFD && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> canonicalJSON(const Json& value) {
  std::string out;
  if (!writeCanonical(value, out, 0)) return std::nullopt;
  return out;
}

std::optional<Bytes> canonicalData(const Json& value) {
  auto text = canonicalJSON(value);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

std::optional<std::string> crockford40(std::span<const uint8_t> bytes) {
  if (bytes.size() != 5) return std::nullopt;
  uint64_t n = 0;
  for (uint8_t b : bytes) n = (n << 8) | b;
  std::string out(8, '0');
  // Forty bits make exactly eight groups of five, filled in from the last symbol backwards. The
  // bytes 00 00 00 00 FF give 255 = 7 * 32 + 31, hence "0000007Z".
  for (int k = 7; k >= 0; --k, n >>= 5) out[size_t(k)] = crockfordAlphabet[n & 31];
  return out;
}

std::optional<std::string> normalizeCode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Upper-casing comes first so that i, l and o also reach the look-alike rules below: "il-o"
    // becomes "110".
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (crockfordValue(c) < 0) return std::nullopt;  // also every byte of a non-ASCII character
    out += c;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Bytes> uncrockford40(std::string_view text) {
  auto norm = normalizeCode(text);
  // The length is checked after normalizing, so a code typed with spaces or hyphens still counts
  // as eight symbols. Eight symbols of five bits fill the five bytes with nothing left over.
  if (!norm || norm->size() != 8) return std::nullopt;
  uint64_t n = 0;
  for (char c : *norm) n = (n << 5) | uint64_t(crockfordValue(c));
  Bytes out(5);
  for (int k = 4; k >= 0; --k, n >>= 8) out[size_t(k)] = uint8_t(n & 0xFF);
  return out;
}

std::optional<std::string> typedCode(std::string_view handle, std::span<const uint8_t> t) {
  auto h = normalizeCode(handle);
  // Counts symbols after clean-up, so "ab-1o" is accepted as "AB10". The finished code has 12
  // symbols, the handle's normalized form first.
  if (!h || h->size() != 4) return std::nullopt;
  auto body = crockford40(t);
  if (!body) return std::nullopt;
  return *h + *body;
}

std::optional<std::string> emailHint(std::string_view email) {
  auto cps = codePoints(email);
  // [b, e) is the part kept after trimming. If the text is all spaces it becomes empty, splits
  // into one piece and is refused below.
  size_t b = 0, e = cps.size();
  while (b < e && horizontalSpace(cps[b])) ++b;
  while (e > b && horizontalSpace(cps[e - 1])) --e;
  std::string text = toLower(fromCodePoints(std::vector<char32_t>(cps.begin() + long(b), cps.begin() + long(e))));
  auto parts = splitAll(text, '@');
  // Exactly one '@' is allowed: "a@b@c" splits into three pieces and is refused.
  if (parts.size() != 2 || parts[0].empty()) return std::nullopt;
  const std::string& domain = parts[1];
  if (domain.find('.') == std::string::npos) return std::nullopt;
  auto labels = splitAll(domain, '.');
  if (labels.front().empty() || labels.back().empty()) return std::nullopt;
  const std::string bullets = "\u2022\u2022\u2022";
  return graphemePrefix(parts[0], 1) + bullets + "@" + graphemePrefix(domain, 1) + bullets + "." + labels.back();
}

}  // namespace qv::RemoteCrypto
