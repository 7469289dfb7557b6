#include "native/remote/link/remote_sanitizer.h"

#include <algorithm>
#include <array>
#include <functional>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv::RemoteSanitizer {
namespace {

// The link scanner. It finds, from the left, the same matches as the pattern
//   (?:https?|wss?)://(?:127(?:\.\d{1,3}){3}|localhost|\[::1\]|0\.0\.0\.0)(?::\d{1,5})?[^\s"'<>)\]]*
//   |[^\s"'<>]*[?&](?:token|access_token|refresh_token)=[^\s"'<>]*
// (case-insensitive) without backtracking: every position is visited a bounded number of
// times, so the work is linear in the text's length.
//
// The first alternative's tail absorbs the optional port, so a loopback match runs from the
// scheme to the first character that ends it. The second alternative, tried where the first
// fails, matches the whole run of characters up to the next stop character whenever a token
// parameter starts inside that run.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text), n_(text.size()) {}

  LinkScan run() {
    LinkScan scan;
    size_t i = 0;
    while (i < n_) {
      ++steps_;
      size_t hostEnd = loopbackHost(i);
      if (hostEnd != npos) {
        size_t end = nextStop(end1_, hostEnd, true);
        scan.matches.emplace_back(i, end);
        i = end;
        continue;
      }
      size_t runEnd = nextStop(end2_, i, false);
      if (runEnd > i && nextToken(i) < runEnd) {
        scan.matches.emplace_back(i, runEnd);
        i = runEnd;
        continue;
      }
      i += length(i);
    }
    scan.steps = steps_;
    return scan;
  }

 private:
  static constexpr size_t npos = std::string_view::npos;

  unsigned char at(size_t i) const { return static_cast<unsigned char>(t_[i]); }

  // Byte length of the code point at i; a malformed byte counts as one character.
  size_t length(size_t i) const {
    unsigned char c = at(i);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > n_) return 1;
    for (size_t k = 1; k < len; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return 1;
    return len;
  }

  char32_t decode(size_t i, size_t len) const {
    unsigned char c = at(i);
    if (len == 1) return c < 0x80 ? c : 0xFFFD;
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (at(i + k) & 0x3F);
    return cp;
  }

  // Whether the character at i ends a run: whitespace, ", ', <, > and, for loopback links,
  // also ) and ].
  bool isStop(size_t i, size_t len, bool loopback) const {
    unsigned char c = at(i);
    if (c < 0x80) {
      if (c == '"' || c == '\'' || c == '<' || c == '>') return true;
      if (loopback && (c == ')' || c == ']')) return true;
      return isWhiteSpace(c);
    }
    return len > 1 && isWhiteSpace(decode(i, len));
  }

  // The first stop character at or after `from`. Callers ask with non-decreasing `from`, so a
  // cached answer at or after `from` is still the first one and no byte is scanned twice.
  size_t nextStop(size_t& cache, size_t from, bool loopback) {
    if (cache != npos && cache >= from) return cache;
    size_t p = from;
    while (p < n_) {
      ++steps_;
      size_t len = length(p);
      if (isStop(p, len, loopback)) break;
      p += len;
    }
    cache = p;
    return p;
  }

  bool ci(size_t i, std::string_view word) {
    if (i + word.size() > n_) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      ++steps_;
      unsigned char c = at(i + k);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(word[k])) return false;
    }
    return true;
  }

  bool digit(size_t i) const { return i < n_ && at(i) >= '0' && at(i) <= '9'; }

  // The end of scheme, "://" and loopback host at i, or npos.
  size_t loopbackHost(size_t i) {
    size_t j;
    if (ci(i, "http")) {
      j = i + 4;
    } else if (ci(i, "ws")) {
      j = i + 2;
    } else {
      return npos;
    }
    if (ci(j, "s")) ++j;
    if (!ci(j, "://")) return npos;
    j += 3;
    if (ci(j, "127")) {
      size_t k = j + 3;
      int groups = 0;
      for (; groups < 3; ++groups) {
        if (k >= n_ || at(k) != '.' || !digit(k + 1)) break;
        ++k;
        for (int d = 0; d < 3 && digit(k); ++d, ++k) ++steps_;
      }
      if (groups == 3) return k;
    }
    if (ci(j, "localhost")) return j + 9;
    if (ci(j, "[::1]")) return j + 5;
    if (ci(j, "0.0.0.0")) return j + 7;
    return npos;
  }

  // Whether "?" or "&", a token parameter name and "=" start at p.
  bool tokenAt(size_t p) {
    unsigned char c = at(p);
    if (c != '?' && c != '&') return false;
    for (std::string_view name : {"token=", "access_token=", "refresh_token="})
      if (ci(p + 1, name)) return true;
    return false;
  }

  // The first position at or after `from` where a token parameter starts, or n; cached like
  // nextStop.
  size_t nextToken(size_t from) {
    if (token_ != npos && token_ >= from) return token_;
    size_t p = from;
    while (p < n_) {
      ++steps_;
      if (tokenAt(p)) break;
      ++p;
    }
    token_ = p;
    return p;
  }

  std::string_view t_;
  size_t n_;
  size_t steps_ = 0;
  size_t end1_ = npos;
  size_t end2_ = npos;
  size_t token_ = npos;
};

constexpr std::array<std::string_view, 5> markers = {"token=", "://127.", "://localhost", "://[::1]", "://0.0.0.0"};

// The longest prefix of at most `limit` bytes that ends on a character boundary.
size_t boundaryBefore(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

LinkScan findLocalLinks(std::string_view text) { return Scanner(text).run(); }

std::string scrub(std::string_view text) {
  std::string lower = toLower(text);
  bool marked = std::any_of(markers.begin(), markers.end(),
                            [&](std::string_view m) { return lower.find(m) != std::string::npos; });
  if (!marked) return std::string(text);

  size_t scanned = boundaryBefore(text, scanLimit);
  std::string_view head = text.substr(0, scanned);
  LinkScan scan = findLocalLinks(head);
  std::string out;
  out.reserve(head.size());
  size_t last = 0;
  for (auto [begin, end] : scan.matches) {
    out.append(head.substr(last, begin - last));
    out.append(replacement);
    last = end;
  }
  out.append(head.substr(last));
  if (scanned < text.size()) out.append(replacement);
  return out;
}

std::optional<Json> clean(const Json& value, int depth) {
  if (depth > maxDepth) return std::nullopt;
  if (value.is_string()) return Json(scrub(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value)
      if (auto c = clean(element, depth + 1)) out.push_back(std::move(*c));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (droppedKeys.count(it.key())) continue;
      if (auto c = clean(it.value(), depth + 1)) out[it.key()] = std::move(*c);
    }
    return out;
  }
  return value;
}

bool leaks(std::span<const uint8_t> data, const std::vector<std::string>& secrets) {
  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  return leaks(view, secrets);
}

bool leaks(std::string_view data, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 16) continue;
    if (std::search(data.begin(), data.end(), std::boyer_moore_horspool_searcher(secret.begin(), secret.end())) !=
        data.end())
      return true;
  }
  return false;
}

}  // namespace qv::RemoteSanitizer
