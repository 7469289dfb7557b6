#pragma once
// The signed-in account session as the phone link uses it.

#include <optional>
#include <string>

#include "native/base/json_fwd.h"

namespace qv {

struct RemoteSession {
  std::string token;  // the access token, unchanged
  std::optional<std::string> refreshToken;
  std::string userId;                    // lower case
  double expiresAt = 0;                  // seconds since 1970; 0 when the session gives none
  std::optional<std::string> sessionId;  // the token's "session_id" claim, lower case

  static constexpr size_t maxTokenBytes = 8192;
  // Pure; nothing when the stored object is missing or unusable. The token is not verified:
  // its payload is read for the session id only.
  [[nodiscard]] static std::optional<RemoteSession> parse(const Json* stored);
  friend bool operator==(const RemoteSession&, const RemoteSession&) = default;
};

}  // namespace qv
