/*
 * Obtains the ICE server list for a screen connection from the relay. fetch() posts the request
 * built by request(), passes the answer's "ice_servers" through clean(), and completes with either
 * that checked list or the built-in fallback. The caller therefore gets a list in both cases and
 * is not told which one it was.
 */
#include "native/remote/link/screen_turn.h"

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/net/http_client.h"
#include "native/remote/share_commands/screen_wire.h"

namespace qv::ScreenTurn {

namespace {

constexpr size_t maxEntries = 8;
constexpr size_t maxURLs = 12;
constexpr size_t maxURLChars = 256;
constexpr size_t maxCredentialChars = 512;

// A text shorter than the prefix simply compares unequal. "turn:" does not match "turns:...", so
// both schemes have to be tested.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

Request request(const std::string& base, const std::string& key, const std::string& token) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url += '/';
  url += "functions/v1/qv-remote-turn";
  return {url, {{"Content-Type", "application/json"}, {"apikey", key}, {"Authorization", "Bearer " + token}}, "{}"};
}

// All or nothing: one malformed entry rejects the whole list, as does an empty list or one of more
// than 8 entries. Accepted entries are rebuilt from the checked members, so other members do not
// pass through.
std::optional<std::vector<Json>> clean(const Json* value) {
  if (!value || !value->is_array() || value->empty() || value->size() > maxEntries) return std::nullopt;
  std::vector<Json> out;
  for (const Json& element : *value) {
    if (!element.is_object()) return std::nullopt;
    std::vector<std::string> urls;
    const Json* u = ScreenWire::member(element, "urls");
    if (!u) return std::nullopt;
    // "urls" may be one string or an array of strings; the output always holds an array.
    if (u->is_string()) {
      urls.push_back(u->get<std::string>());
    } else if (u->is_array()) {
      for (const Json& item : *u) {
        if (!item.is_string()) return std::nullopt;
        urls.push_back(item.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
    if (urls.empty() || urls.size() > maxURLs) return std::nullopt;
    bool stunOnly = true;
    for (const auto& url : urls) {
      if (graphemeCount(url) > maxURLChars) return std::nullopt;
      if (!startsWith(url, "stun:") && !startsWith(url, "turn:") && !startsWith(url, "turns:")) return std::nullopt;
      stunOnly = stunOnly && startsWith(url, "stun:");
    }
    Json entry = Json::object();
    entry["urls"] = urls;
    auto user = jsonString(element, "username");
    auto credential = jsonString(element, "credential");
    // Username and credential are kept only as a pair. Without a usable pair, "stun:a" alone
    // passes with both left out, but "stun:a" with "turn:b" rejects the list.
    if (user && credential && graphemeCount(*user) <= maxCredentialChars &&
        graphemeCount(*credential) <= maxCredentialChars) {
      entry["username"] = *user;
      entry["credential"] = *credential;
    } else if (!stunOnly) {
      return std::nullopt;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Json> fallback() {
  Json list = ScreenWire::stunFallback();
  return std::vector<Json>(list.begin(), list.end());
}

void fetch(HttpClient& http, Executor& replyOn, const std::string& base, const std::string& key,
           const std::string& token, std::function<void(std::vector<Json>)> completion) {
  Request r = request(base, key, token);
  HttpRequest req;
  req.method = "POST";
  req.url = r.url;
  req.headers = r.headers;
  req.body = r.body;
  req.timeout = 8;
  // The bearer token goes to the relay only, never to where a redirect points.
  req.followRedirects = false;
  req.maxResponseBytes = 256 << 10;
  http.send(std::move(req), replyOn, [completion = std::move(completion)](HttpResult response) {
    std::optional<std::vector<Json>> servers;
    // A failed exchange, another status, an unparsable body and a rejected list all leave servers
    // empty, which selects the fallback.
    if (response && response->status == 200) {
      auto body = parseJson(response->body);
      if (body && body->is_object()) servers = clean(ScreenWire::member(*body, "ice_servers"));
    }
    completion(servers ? std::move(*servers) : fallback());
  });
}

}  // namespace qv::ScreenTurn
