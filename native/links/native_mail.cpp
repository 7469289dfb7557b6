#include "native/links/native_mail.h"

#include "native/base/text.h"
#include "native/base/uri_components.h"
#include "native/links/native_deep_link.h"

namespace qv {

std::optional<std::string> NativeMail::url(std::string_view to, std::string_view subject, std::string_view body) {
  // Texts from the page are UTF-8; anything else could not be read back from the link.
  if (!isValidUtf8(to) || !isValidUtf8(subject) || !isValidUtf8(body)) return std::nullopt;
  if (to.size() > 254) return std::nullopt;
  if (graphemeCount(subject) > 200) return std::nullopt;
  if (graphemeCount(body) > 2000) return std::nullopt;
  if (!NativeDeepLink::matches(to, R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)")) return std::nullopt;
  if (to.find_first_of("?&#,;:<>\"'/\\%") != std::string_view::npos) return std::nullopt;

  // The recipient keeps "@" and the path-safe sub-delimiters; every other byte outside the
  // unreserved set (control characters, non-ASCII letters) is escaped. Query values escape
  // everything outside the unreserved set, so "&", "=", "+" and "#" stay inside their item.
  std::string link = "mailto:" + percentEncode(to, "@!$()*+=");
  char sep = '?';
  if (!subject.empty()) {
    link += sep;
    link += "subject=" + percentEncode(subject);
    sep = '&';
  }
  if (!body.empty()) {
    link += sep;
    link += "body=" + percentEncode(body);
  }
  return link;
}

}  // namespace qv
