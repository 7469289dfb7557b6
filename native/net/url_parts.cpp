#include "native/net/url_parts.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "native/base/ascii.h"

namespace qv::net {

namespace {

// The URL library reads "host:x/y" as an empty port and the rootless path "x/y"; after an
// authority a path is empty or starts at the root, or it cannot be requested.
bool rootedPath(const boost::urls::url_view& u) {
  return !u.has_authority() || u.encoded_path().empty() || u.encoded_path().front() == '/';
}

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url, const char* plain, const char* secure) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!rootedPath(u)) return std::nullopt;
  std::string scheme = ascii::toLower(u.scheme());
  UrlParts parts;
  if (scheme == secure) {
    parts.secure = true;
  } else if (scheme != plain) {
    return std::nullopt;
  }
  // Userinfo is refused rather than silently sent nowhere or leaked into Host.
  if (!u.has_authority() || u.has_userinfo()) return std::nullopt;
  parts.host = u.host_address();
  if (parts.host.empty()) return std::nullopt;
  std::string defaultPort = parts.secure ? "443" : "80";
  parts.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : defaultPort;
  std::string hostForHeader = std::string(u.encoded_host_and_port());
  parts.hostHeader = hostForHeader;
  parts.target = std::string(u.encoded_path());
  if (parts.target.empty()) parts.target.push_back('/');
  if (u.has_query()) {
    parts.target.push_back('?');
    parts.target.append(u.encoded_query());
  }
  return parts;
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference) {
  auto b = boost::urls::parse_absolute_uri(base);
  if (!b) b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(reference);
  if (!b || !r || !rootedPath(*b) || !rootedPath(*r)) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out) || !rootedPath(out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace qv::net
