/*
 * Turns link text into a typed NativeDeepLink, refusing as early as it can. parse checks length,
 * scheme and authority, gathers the decoded query into a map, splits the path, then picks the form
 * by host; the callback form goes on to integrationsAuth, which settles field by field what is
 * dropped and what refuses the link. matches is the shared whole-value pattern test, also used for
 * ids and addresses outside links, and its cache is the one piece of mutable state here, guarded
 * by a mutex.
 */
#include "native/links/native_deep_link.h"

#include <memory>
#include <mutex>
#include <vector>

#include "native/base/text.h"
#include "native/base/uri_components.h"

namespace qv {
namespace {

// One empty piece is removed at each end, so "/invite/" gives "invite" alone, and both "" and "/"
// give nothing. Inner empty pieces stay: "//a" gives "" and "a", which fails the one-segment tests
// in parse.
std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!pieces.empty() && pieces.front().empty()) pieces.erase(pieces.begin());
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// Every scalar lies in U+0021 to U+007E.
bool printableAsciiWithoutSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// No scalar below U+0020 and none equal to U+007F.
bool freeOfControls(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The value of `key`; nothing when the query lacks it or its value does not decode, which no
// field's test passes.
std::optional<std::string> find(const NativeDeepLink::Query& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

}  // namespace

const std::set<std::string, std::less<>>& NativeDeepLink::statuses() {
  static const std::set<std::string, std::less<>> s{"success", "failed", "failure", "cancelled", "canceled"};
  return s;
}

std::optional<NativeDeepLink::OpenTarget> NativeDeepLink::openTarget(std::string_view rawValue) {
  if (rawValue == "integrations") return OpenTarget::integrations;
  if (rawValue == "invite") return OpenTarget::invite;
  return std::nullopt;
}

std::string_view NativeDeepLink::rawValue(OpenTarget target) {
  return target == OpenTarget::integrations ? "integrations" : "invite";
}

bool NativeDeepLink::matches(std::string_view value, std::string_view pattern) {
  // The patterns are a handful of constants; compile each once.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Regex>, std::less<>> cache;
  std::shared_ptr<const Regex> regex;
  {
    std::lock_guard lock(mutex);
    auto it = cache.find(pattern);
    if (it == cache.end()) {
      // Bounds the cache: once 65 patterns are held, the next new one empties it, and patterns
      // compile again on use.
      if (cache.size() > 64) cache.clear();
      it = cache.emplace(std::string(pattern), std::make_shared<const Regex>(pattern)).first;
    }
    // Holding a shared_ptr lets the match run outside the lock: another thread may clear the cache
    // meanwhile, and the regex stays alive.
    regex = it->second;
  }
  return regex->fullMatch(value);
}

// errorDescription and integration stay out of the body. A parsed callback has either sessionURI
// or attemptID, so one of the two identifies the sign-in.
std::map<std::string, std::string> NativeDeepLink::IntegrationsAuthCallback::completeBody() const {
  std::map<std::string, std::string> body{{"action", "complete"}};
  if (attemptID) body["attempt_id"] = *attemptID;
  if (sessionURI) body["session_uri"] = *sessionURI;
  if (status) body["status"] = *status;
  if (connectedAccountID) body["connected_account_id"] = *connectedAccountID;
  if (error) body["error"] = *error;
  return body;
}

std::optional<NativeDeepLink::IntegrationsAuthCallback> NativeDeepLink::integrationsAuth(const Query& query) {
  IntegrationsAuthCallback cb;
  // Tests for the name, not the value, so a session_uri that is present but does not decode
  // refuses the link instead of falling through to the attempt form.
  if (query.count("session_uri")) {
    auto uri = find(query, "session_uri");
    if (!uri || uri->empty() || uri->size() > 2048 || !printableAsciiWithoutSpace(*uri)) return std::nullopt;
    if (query.count("attempt")) return std::nullopt;
    cb.sessionURI = std::move(*uri);
    return cb;
  }
  auto attempt = find(query, "attempt");
  if (!attempt || !matches(*attempt, "^[0-9a-fA-F-]{36}$")) return std::nullopt;
  cb.attemptID = toLower(*attempt);
  // An unknown status is dropped and the callback kept; "FAILED" is stored as "failed".
  if (auto status = find(query, "status")) {
    std::string lower = toLower(*status);
    if (statuses().count(lower)) cb.status = std::move(lower);
  }
  if (auto v = find(query, "connected_account_id"); v && matches(*v, "^ca_[A-Za-z0-9_-]{1,80}$")) {
    cb.connectedAccountID = std::move(*v);
  }
  if (auto v = find(query, "error"); v && matches(*v, "^[A-Za-z0-9_.-]{1,80}$")) cb.error = std::move(*v);
  if (auto v = find(query, "error_description"); v && !v->empty() && graphemeCount(*v) <= 300 && freeOfControls(*v)) {
    cb.errorDescription = std::move(*v);
  }
  if (auto v = find(query, "integration"); v && matches(*v, "^[a-z0-9_-]{1,64}$")) cb.integration = std::move(*v);
  return cb;
}

std::optional<NativeDeepLink> NativeDeepLink::parse(std::string_view text) {
  if (text.size() > maxLength) return std::nullopt;
  auto parts = UriComponents::parse(text);
  if (!parts || !parts->scheme || toLower(*parts->scheme) != scheme) return std::nullopt;
  if (parts->userInfo || parts->port) return std::nullopt;
  auto rawHost = parts->decodedHost();
  if (!rawHost || rawHost->empty()) return std::nullopt;
  std::string host = toLower(*rawHost);

  auto items = parts->decodedQueryItems();
  if (!items) return std::nullopt;
  Query query;
  for (auto& [name, value] : *items) {
    // A repeated name refuses the whole link, even with equal values, so no later check has to
    // choose between two.
    if (!query.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }

  auto path = parts->decodedPath();
  if (!path) return std::nullopt;
  std::vector<std::string> segments = pathSegments(*path);

  if (host == "integrations-auth-callback") {
    if (!segments.empty()) return std::nullopt;
    auto cb = integrationsAuth(query);
    if (!cb) return std::nullopt;
    return NativeDeepLink{std::move(*cb)};
  }
  if (host == "referral") {
    if (segments.size() != 1 || !matches(segments[0], "^@?[A-Za-z0-9_]{1,30}$")) return std::nullopt;
    // The pattern demands a character after the optional "@", so index 0 exists and the code is
    // never empty: "@ann_1" gives "ann_1".
    std::string code = segments[0][0] == '@' ? segments[0].substr(1) : segments[0];
    // via is the sole name allowed here. A via value that does not decode reads as absent and
    // leaves "deep_link"; a decoded value other than "email" refuses the link.
    for (const auto& [key, value] : query) {
      if (key != "via") return std::nullopt;
    }
    std::string source = "deep_link";
    if (auto via = find(query, "via")) {
      if (*via != "email") return std::nullopt;
      source = "email_download";
    }
    return NativeDeepLink{Referral{std::move(code), std::move(source)}};
  }
  if (host == "open") {
    if (segments.size() != 1) return std::nullopt;
    auto target = openTarget(segments[0]);
    if (!target) return std::nullopt;
    return NativeDeepLink{*target};
  }
  return std::nullopt;
}

}  // namespace qv
