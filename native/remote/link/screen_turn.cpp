#include "native/remote/link/screen_turn.h"

#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/remote/commands/screen_wire.h"

namespace qv::ScreenTurn {

namespace {

constexpr size_t maxServers = 8;
constexpr size_t maxURLBytes = 512;

bool usableURL(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > maxURLBytes) return false;
  return text.starts_with("stun:") || text.starts_with("turn:") || text.starts_with("turns:");
}

}  // namespace

std::optional<std::vector<Json>> clean(const Json& reply) {
  const Json* list = reply.is_object() ? jsonArray(reply, "ice_servers") : nullptr;
  if (!list) return std::nullopt;
  std::vector<Json> out;
  for (const auto& server : *list) {
    if (out.size() == maxServers) break;
    if (!server.is_object()) continue;
    auto urls = server.find("urls");
    if (urls == server.end()) continue;
    Json kept;
    if (usableURL(*urls)) {
      kept = *urls;
    } else if (urls->is_array() && !urls->empty() && urls->size() <= maxServers) {
      if (!std::all_of(urls->begin(), urls->end(), usableURL)) continue;
      kept = *urls;
    } else {
      continue;
    }
    Json entry = {{"urls", kept}};
    for (const char* key : {"username", "credential"}) {
      if (auto text = jsonString(server, key)) entry[key] = *text;
    }
    out.push_back(std::move(entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<Json> fallback() {
  std::vector<Json> out;
  for (const auto& server : ScreenWire::stunFallback()) out.push_back(server);
  return out;
}

void fetch(const std::string& base, const std::string& key, const std::string& token, HttpClient& http,
           Executor& replies, Completion completion) {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/functions/v1/qv-remote-turn";
  request.headers = {{"Content-Type", "application/json"}, {"apikey", key}, {"Authorization", "Bearer " + token}};
  request.body = "{}";
  request.timeout = 8;
  request.followRedirects = false;
  request.maxResponseBytes = 1u << 20;
  http.send(std::move(request), replies, [completion = std::move(completion)](HttpResponse response) {
    std::optional<std::vector<Json>> servers;
    if (response.status >= 200 && response.status <= 299) {
      if (auto json = parseJson(response.body)) servers = clean(*json);
    }
    completion(servers ? std::move(*servers) : fallback());
  });
}

}  // namespace qv::ScreenTurn
