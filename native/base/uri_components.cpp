/*
 * Splits a URI reference into raw components, checking each against the characters allowed in it,
 * and converts between raw and percent-encoded text. Parsing peels the string from the outside in:
 * fragment, query, scheme, authority, and what remains is the path. Components are stored still
 * encoded, so delimiters are found before any decoding and an escaped "&" or "/" cannot act as
 * one. The decoding methods work on those stored strings afterwards, and each can still fail,
 * because an escape may be well formed while its bytes are not valid UTF-8.
 */
#include "native/base/uri_components.h"

#include <arpa/inet.h>

#include <string>

#include "native/base/ascii.h"
#include "native/base/text.h"

namespace qv {
namespace {

using ascii::isAlpha;
using ascii::isDigit;
using ascii::isHex;
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Every character satisfies `allowed` or starts a well-formed "%XX" escape.
template <class Pred>
bool validComponent(std::string_view s, Pred allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" at index 0, i + 2 is 2, which equals the
      // size, so it is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// Expects a character that isHex has accepted; anything else gives a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// What stands between a host's brackets: an IPv6 address, or "v", a hex version, "." and the
// address in a form yet to be defined. Anything else is no host another reader would take.
bool validIpLiteral(std::string_view inner) {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    const size_t dot = inner.find('.');
    // The dot must sit at index 2 or later, so that at least one version digit follows the "v",
    // and something must follow the dot: "v1.a" passes, "v.a" and "v1." do not.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    for (char c : inner.substr(1, dot - 1))
      if (!isHex(c)) return false;
    for (char c : inner.substr(dot + 1))
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    return true;
  }
  // Checked first: the address is read as a C string, which a NUL would end early.
  for (char c : inner)
    if (!isHex(c) && c != ':' && c != '.') return false;
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
  // returns 1 only for a well-formed address.
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(inner).c_str(), &address) == 1;
}

[[nodiscard]] bool parseAuthority(std::string_view a, UriComponents& out) {
  // Splits at the last "@". An earlier one stays in the user information, where "@" is not
  // allowed, so "a@b@c" is refused.
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    std::string_view info = a.substr(0, at);
    if (!validComponent(info, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) return false;
    out.userInfo = std::string(info);
    a.remove_prefix(at + 1);
  }
  std::string_view host;
  // A bracketed host is taken first because its colons belong to the address: "[::1]:80" gives
  // host "[::1]", brackets included, and port "80".
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(0, close + 1);
    if (!validIpLiteral(host.substr(1, host.size() - 2))) return false;
    a.remove_prefix(close + 1);
    // Only a port may follow the closing bracket.
    if (!a.empty() && a[0] != ':') return false;
  } else {
    // The first colon ends the host. A second one falls into the port and fails the digit check,
    // as in "h:80:90".
    size_t colon = a.find(':');
    host = a.substr(0, colon);
    if (!validComponent(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return false;
    a.remove_prefix(colon == std::string_view::npos ? a.size() : colon);
  }
  out.host = std::string(host);
  if (!a.empty()) {  // a[0] == ':'
    std::string_view port = a.substr(1);
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
    out.port = std::string(port);
  }
  return true;
}

}  // namespace

std::optional<UriComponents> UriComponents::parse(std::string_view text) {
  UriComponents out;
  std::string_view rest = text;

  // The fragment goes first because it may itself contain "?": "a?b#c?d" has the query "b" and the
  // fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    if (!validComponent(frag, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    out.fragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (!validComponent(query, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    out.query = std::string(query);
    rest = rest.substr(0, q);
  }
  // A ":" before any "/" ends a scheme; anything else there is not a valid reference.
  size_t colon = rest.find(':');
  // A colon after the first slash belongs to the path, so "./a:b" has no scheme while "a:b" has
  // the scheme "a". A leading colon means an empty scheme and is refused.
  size_t slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (!validScheme(scheme)) return std::nullopt;
    out.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    if (!parseAuthority(rest.substr(0, end), out)) return std::nullopt;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (!validComponent(rest, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
  out.path = std::string(rest);
  return out;
}

std::optional<int> UriComponents::portNumber() const {
  // Five digits at most keep `value` within 99999, so the sum cannot overflow. Leading zeros count
  // as digits: "00080" is 80, "000080" is nothing.
  if (!port || port->empty() || port->size() > 5) return std::nullopt;
  int value = 0;
  for (char c : *port) value = value * 10 + (c - '0');  // parse lets only digits through
  if (value > 65535) return std::nullopt;
  return value;
}

std::optional<std::string> UriComponents::decodedHost() const {
  if (!host) return std::nullopt;
  return percentDecode(*host);
}

std::optional<std::string> UriComponents::decodedPath() const { return percentDecode(path); }

std::optional<std::vector<UriComponents::QueryItem>> UriComponents::decodedQueryItems() const {
  std::vector<QueryItem> items;
  if (!query) return items;
  std::string_view q = *query;
  while (true) {
    // Splitting comes before decoding, so "%26" inside a value becomes "&" without starting a new
    // item.
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    if (!item.empty()) {
      // Only the first "=" separates: "a=b=c" has the name "a" and the value "b=c". An item such
      // as "=x" is kept with an empty name.
      size_t eq = item.find('=');
      auto name = percentDecode(item.substr(0, eq));
      if (!name) return std::nullopt;
      items.push_back(
          {std::move(*name), percentDecode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return items;
}

std::optional<std::vector<std::pair<std::string, std::string>>> UriComponents::queryItems() const {
  auto decoded = decodedQueryItems();
  if (!decoded) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> items;
  for (auto& [name, value] : *decoded) {
    if (!value) return std::nullopt;
    items.emplace_back(std::move(name), std::move(*value));
  }
  return items;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid,
  // "%C3" alone is not.
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "%" is escaped even when `keep` lists it; otherwise a literal "%41" would later decode as
    // "A".
    if (isUnreserved(c) || (c != '%' && keep.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      // Made unsigned first, because a negative char would shift to a negative index. The byte
      // 0xC3 gives 12 and 3, so "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  return out;
}

}  // namespace qv
