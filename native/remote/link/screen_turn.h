#pragma once
// ICE servers for a desktop session from the relay's TURN function, cleaned to the form
// the sharing page's peer connection accepts; the STUN fallback whenever that fails.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"

namespace qv {

class HttpClient;

namespace ScreenTurn {

// `completion` runs exactly once on `replyOn` with a list that is never empty. The key and
// the token go into the request headers only.
void fetch(HttpClient& http, Executor& replyOn, const std::string& base, const std::string& key,
           const std::string& token, std::function<void(std::vector<Json>)> completion);

// The relay's "ice_servers" cleaned entry by entry; none when any entry is unusable.
std::optional<std::vector<Json>> clean(const Json* value);

// The STUN-only list used whenever the relay gives none.
std::vector<Json> fallback();

// The request fetch() sends.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
Request request(const std::string& base, const std::string& key, const std::string& token);

}  // namespace ScreenTurn
}  // namespace qv
