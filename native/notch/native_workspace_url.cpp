#include "native/notch/native_workspace_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace qv::NativeWorkspaceURL {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "." and ".." segments, written plainly or percent-encoded, would let a browser resolve
// the callback path to another page of the backend.
bool hasDotSegment(const boost::urls::url_view& u) {
  for (auto seg : u.segments())
    if (seg == "." || seg == "..") return true;
  return false;
}

}  // namespace

std::optional<std::string> validated(std::string_view text, int port) {
  if (text.size() > 4096) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  boost::urls::url_view u = *parsed;
  if (u.has_userinfo() || u.has_password()) return std::nullopt;
  if (!u.has_authority()) return std::nullopt;
  if (!u.has_scheme()) return std::nullopt;
  std::string scheme(u.scheme());
  std::string host(u.encoded_host());
  if (lower(scheme) == "https" && !host.empty()) return std::string(u.buffer());
  if (scheme == "http" && host == "127.0.0.1" && u.has_port() && !u.port().empty() &&
      std::all_of(u.port().begin(), u.port().end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      u.port().size() <= 5 && static_cast<int>(u.port_number()) == port && port > 0) {
    std::string path(u.encoded_path());
    if (path.rfind("/oauth/", 0) == 0 && !hasDotSegment(u)) return std::string(u.buffer());
  }
  return std::nullopt;
}

}  // namespace qv::NativeWorkspaceURL
