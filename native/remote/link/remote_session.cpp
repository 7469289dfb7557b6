/*
 * Turns a stored JSON session into a checked value, rejecting it when the token or user id is
 * unusable but tolerating a missing refresh token, expiry or session id.
 */
#include "native/remote/link/remote_session.h"

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/base/uuid.h"
#include "native/remote/protocol/remote_crypto.h"

namespace qv {

namespace {}  // namespace

std::optional<RemoteSession> RemoteSession::parse(const Json* stored) {
  if (!stored || !stored->is_object()) return std::nullopt;
  auto token = jsonString(*stored, "access_token");
  if (!token || token->size() > maxTokenBytes) return std::nullopt;
  std::vector<std::string> pieces;
  size_t start = 0;
  // Empty pieces are skipped: "h.p.s" gives three, while "h." gives one and is refused below. The
  // last round sets start to size + 1, which ends the loop.
  while (start <= token->size()) {
    size_t dot = token->find('.', start);
    if (dot == std::string::npos) dot = token->size();
    if (dot > start) pieces.push_back(token->substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  const Json* user = jsonObject(*stored, "user");
  if (!user) return std::nullopt;
  auto id = jsonString(*user, "id");
  if (!id || !Uuid::parse(*id)) return std::nullopt;
  RemoteSession s;
  s.token = *token;
  s.refreshToken = jsonString(*stored, "refresh_token");
  s.userId = toLower(*id);
  s.expiresAt = jsonNumber(*stored, "expires_at").value_or(0);
  // A payload that cannot be decoded or parsed only leaves sessionId unset; the session is still
  // returned.
  if (auto payload = RemoteCrypto::unb64url(pieces[1], std::nullopt, maxTokenBytes)) {
    std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    if (auto claims = parseJson(text); claims && claims->is_object()) {
      if (auto sid = jsonString(*claims, "session_id")) s.sessionId = toLower(*sid);
    }
  }
  return s;
}

}  // namespace qv
