#pragma once
// Protocol constants of the phone link that the Mac, the phone app and the relay agree on.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv::RemoteWire {

inline constexpr int64_t version = 1;
inline constexpr double claimWindow = 120;
inline constexpr double pairingWindow = 300;
inline constexpr double redeemWindow = 60;
inline constexpr int64_t badProofLimit = 5;
inline constexpr double badProofWindow = 600;
inline constexpr double lockout = 600;
inline constexpr double rotationLimit = 900;
inline constexpr int64_t clockSkew = 300;
inline constexpr int64_t maxEnvelopeBytes = 524288;
inline constexpr int64_t maxPlaintextBytes = 380000;
inline constexpr int64_t m2dPerMinute = 120;

// The pairing page of the deployment; the QR link is this followed by "#v=1&m=...".
inline constexpr std::string_view pairBase = "https://quorvel.app/pair/";

// HKDF info labels, used as their UTF-8 bytes.
inline constexpr std::string_view signinInfo = "qv-remote/v1/signin";
inline constexpr std::string_view codeInfo = "qv-remote/v1/code";
inline constexpr std::string_view registerInfo = "qv-remote/v1/register";
// "qv-remote/v1/" followed by the direction ("d2m" or "m2d"), unchecked.
std::string directionInfo(std::string_view dir);

// User defaults keys.
inline constexpr std::string_view enabledKey = "qv.remote.enabled";
inline constexpr std::string_view pausedKey = "qv.remote.paused";
inline constexpr std::string_view voidKey = "qv.remote.void_windows";
inline constexpr std::string_view auditKey = "qv.remote.audit";
inline constexpr std::string_view removedKey = "qv.remote.removed";

const std::vector<std::string>& defaultScopes();
const std::vector<std::string>& pairingScopes();
// pairingScopes followed by the desktop sharing scopes.
const std::vector<std::string>& allScopes();
const std::vector<std::string>& arrowColors();
// Command type -> the one scope it needs; a type not listed is unknown.
const std::map<std::string, std::string, std::less<>>& commandScopes();
const std::set<std::string, std::less<>>& ackReasons();
const std::set<std::string, std::less<>>& noticeKinds();

// The longest lifetime (exp - ts, seconds) an inbound command of `type` may ask for.
// `body` may be null when the command has none.
int64_t lifetime(std::string_view type, const Json* body);

}  // namespace qv::RemoteWire
