#pragma once
// Names, numbers and texts of the desktop-sharing side of the phone link, and the small
// value checks every reader of phone-supplied desktop-sharing data uses.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/json_fwd.h"

namespace qv::ScreenWire {

// Scopes of a paired phone.
inline constexpr std::string_view viewScope = "screen_view";
inline constexpr std::string_view controlScope = "screen_control";
inline constexpr std::array<std::string_view, 2> scopes{viewScope, controlScope};

// Command types the link answers itself instead of handing them to the backend.
inline constexpr std::array<std::string_view, 5> commands{"screen.start", "screen.answer", "screen.restart",
                                                          "screen.keepalive", "screen.stop"};
bool isCommand(std::string_view type);

// Numbers; times in seconds.
inline constexpr int64_t lifetime = 60;
inline constexpr double prepareTimeout = 20;
inline constexpr double answerTimeout = 30;
inline constexpr double lostGrace = 60;
inline constexpr double idleTimeout = 1800;
inline constexpr double controllingWindow = 10;
inline constexpr double iceGatherTimeout = 5;
inline constexpr int64_t inputPerSecond = 200;
inline constexpr int64_t maxSDPBytes = 65536;
inline constexpr int64_t maxTextChars = 500;
struct IntRange {
  int64_t lower;
  int64_t upper;
  constexpr bool contains(int64_t v) const { return v >= lower && v <= upper; }
};
inline constexpr IntRange widthRange{640, 2560};
inline constexpr int64_t defaultWidth = 1920;
inline constexpr int64_t maxFPS = 30;
inline constexpr int64_t maxBitrate = 6000000;

// User default of the Desktop sharing switch; missing reads as off.
inline constexpr std::string_view enabledKey = "qv.remote.screen_enabled";

// The reasons a desktop session ends with.
inline constexpr std::array<std::string_view, 14> endReasons{
    "stopped_on_mac", "stopped_on_phone", "replaced", "timeout", "connection_lost",
    "sharing_off",    "paused",           "revoked",  "scope",   "asleep",
    "locked",         "signed_out",       "quit",     "error"};
bool isEndReason(std::string_view reason);

// Messages of refused desktop-sharing commands, shown on the phone.
inline constexpr std::string_view busyMessage = "Another phone is already viewing this Mac.";
inline constexpr std::string_view sharingOffMessage =
    "Turn on Desktop sharing in Quorvel \u2192 Settings \u2192 Phone on your Mac.";
inline constexpr std::string_view permissionMessage = "Allow Screen Recording for Quorvel on your Mac first.";
inline constexpr std::string_view notAwakeMessage = "Your Mac is locked or asleep.";

// The public STUN host used when no relayed servers can be had; a setting of ours.
inline constexpr std::string_view stunHost = "stun.quorvel.com";
// [{"urls": "stun:<host>:3478"}]; "urls" is one text, not a list.
Json stunFallback(std::string_view host = stunHost);

// A lower-case version-4 UUID in the 8-4-4-4-12 form.
bool isSessionID(std::string_view text);

// Value checks on a member as it came out of a decoded object; null means absent.
// A JSON boolean.
std::optional<bool> boolean(const Json* value);
// An integral, finite, non-boolean number of magnitude below 10^12.
std::optional<int64_t> integer(const Json* value);
// A finite, non-boolean number.
std::optional<double> number(const Json* value);

// Members of a decoded object: the member named `key` or null; whether the object has
// exactly `keys`; whether it has no member outside `allowed`.
const Json* member(const Json& object, std::string_view key);
bool keysExactly(const Json& object, std::initializer_list<std::string_view> keys);
bool keysWithin(const Json& object, std::initializer_list<std::string_view> allowed);

}  // namespace qv::ScreenWire
