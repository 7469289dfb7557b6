#pragma once
// The reader for addresses a browser or the system already holds, such as the page a browser
// shows. Those were accepted where they came from, so they are read as they are: characters a
// strict reader refuses ("[", "]", "{", "}", "|", "^" and the like) stay in place and never cost
// the host or the path. Links that arrive from other programs and our own pages' addresses go
// through UriComponents instead.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct BrowserAddress {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case; present (perhaps empty) when there is an authority
  std::string path;                 // as written, up to "?" or "#"; escapes decoded when they decode

  // Nothing without a scheme, or when the text holds a space or a control character, which an
  // address a browser holds never does.
  [[nodiscard]] static std::optional<BrowserAddress> read(std::string_view text);

  bool operator==(const BrowserAddress&) const = default;
};

}  // namespace qv
