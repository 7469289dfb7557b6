// The URL a workspace page asks the app to open: only https anywhere, or the local
// backend's own /oauth/ pages, and then exactly the text given.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "native/notch/native_workspace_url.h"

namespace {

using qv::fuzz::check;

constexpr int kPort = 49152;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = qv::NativeWorkspaceURL::validated(text, kPort);
  if (!url) return 0;
  check(*url == text && text.size() <= 4096);
  auto parsed = boost::urls::parse_uri(*url);
  check(parsed.has_value());
  boost::urls::url_view u = *parsed;
  check(!u.has_userinfo() && !std::string(u.encoded_host()).empty());
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return 0;
  check(std::string(u.scheme()) == "http" && std::string(u.encoded_host()) == "127.0.0.1");
  check(std::string(u.port()) == std::to_string(kPort));
  check(std::string(u.encoded_path()).starts_with("/oauth/"));
  // Once a browser removes dot segments, the path is still under /oauth/.
  for (auto seg : u.segments()) check(seg != "." && seg != "..");
  return 0;
}
