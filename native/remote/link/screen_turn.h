#pragma once
// The relay's TURN credentials for a desktop session: the ICE servers the media host starts
// with, or the public STUN fallback when none can be had.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"

namespace qv {

class HttpClient;

namespace ScreenTurn {

using Completion = std::function<void(std::vector<nlohmann::json>)>;

// Posts {} to "<base>/functions/v1/qv-remote-turn" with the project key and the access token,
// 8 s at most; `completion` runs exactly once on `replies`, with the cleaned servers or the
// fallback.
void fetch(const std::string& base, const std::string& key, const std::string& token, HttpClient& http,
           Executor& replies, Completion completion);

// 1 to 8 servers with usable "urls" (and text "username"/"credential"), or none.
std::optional<std::vector<nlohmann::json>> clean(const nlohmann::json& reply);

std::vector<nlohmann::json> fallback();

}  // namespace ScreenTurn
}  // namespace qv
