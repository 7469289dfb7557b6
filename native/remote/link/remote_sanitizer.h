#pragma once
// Makes backend data fit to leave the Mac for a phone: drops members that name secrets or
// local addresses, replaces loopback links and token-bearing links inside texts, and tests
// an encoded message for the link's own secrets. Pure functions, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv::RemoteSanitizer {

// Dictionary keys removed at any depth; compared exactly, case included.
inline const std::set<std::string, std::less<>> droppedKeys = {
    "download_url", "websiteURL", "assetBaseURL", "preview_port", "logo_url",      "voice_key",
    "draft",        "request_id", "token",        "access_token", "refresh_token", "remote_token",
    "api_key",      "apiKey",     "secret",       "password",     "authorization"};

inline constexpr std::string_view replacement = "[link on your Mac]";

// Containers nested deeper than this are left out of their parent.
inline constexpr int maxDepth = 63;

// The most bytes of one text the link scanner looks at. Anything after it is not passed on
// unchecked: a text that needs scrubbing and is longer loses its tail to the replacement.
inline constexpr size_t scanLimit = 4 * 1024 * 1024;

// A cleaned copy of the value, or nothing when it lies deeper than maxDepth.
std::optional<Json> clean(const Json& value, int depth = 0);

// The text with its loopback links and token-bearing links replaced.
std::string scrub(std::string_view text);

// Whether the data holds any secret of at least 16 UTF-8 bytes.
bool leaks(std::span<const uint8_t> data, const std::vector<std::string>& secrets);
bool leaks(std::string_view data, const std::vector<std::string>& secrets);

// The byte ranges [begin, end) of every link `scrub` replaces, leftmost first, and the number
// of elementary scanning steps taken (linear in the text's length).
struct LinkScan {
  std::vector<std::pair<size_t, size_t>> matches;
  size_t steps = 0;
};
LinkScan findLocalLinks(std::string_view text);

}  // namespace qv::RemoteSanitizer
