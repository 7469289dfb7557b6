/*
 * Splits an address into scheme, host and path by cutting at delimiters in a fixed order, and
 * decodes only after the cuts. An escaped delimiter such as %2F therefore cannot move a boundary.
 */
#include "native/base/browser_address.h"

#include "native/base/ascii.h"
#include "native/base/text.h"
#include "native/base/uri_components.h"

namespace qv {

namespace {

using ascii::isAlpha;
using ascii::isDigit;

[[nodiscard]] std::string decodedOrAsWritten(std::string_view text) {
  auto decoded = percentDecode(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

}  // namespace

std::optional<BrowserAddress> BrowserAddress::read(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // The unsigned cast keeps UTF-8 bytes from 0x80 up from comparing as negative and being
    // refused.
    if (b <= 0x20 || b == 0x7f) return std::nullopt;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  BrowserAddress out;
  out.scheme = toLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    // The last "@" ends the user information, so an earlier one stays out of the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host[0] == '[') {
      // Colons inside brackets belong to the host: "[::1]:8080" gives "[::1]".
      if (size_t close = host.find(']'); close != std::string_view::npos) host = host.substr(0, close + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    out.host = toLower(decodedOrAsWritten(host));
  }
  out.path = decodedOrAsWritten(rest);
  return out;
}

}  // namespace qv
