#include "native/notch/native_workspace_url.h"

#include "native/base/text.h"
#include "native/base/uri_components.h"

namespace qv::NativeWorkspaceURL {

namespace {

// "." and ".." segments, written plainly or percent-encoded, would let a browser resolve
// the callback path to another page of the backend.
bool hasDotSegment(std::string_view path) {
  while (true) {
    size_t slash = path.find('/');
    auto segment = percentDecode(path.substr(0, slash));
    if (segment && (*segment == "." || *segment == "..")) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<std::string> validated(std::string_view text, int port) {
  if (text.size() > 4096) return std::nullopt;
  auto u = UriComponents::parse(text);
  if (!u || !u->scheme || !u->host || u->userInfo) return std::nullopt;
  if (toLower(*u->scheme) == "https" && !u->host->empty()) return std::string(text);
  if (*u->scheme == "http" && *u->host == "127.0.0.1" && port > 0 && u->portNumber() == port &&
      u->path.starts_with("/oauth/") && !hasDotSegment(u->path))
    return std::string(text);
  return std::nullopt;
}

}  // namespace qv::NativeWorkspaceURL
