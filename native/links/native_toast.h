#pragma once
// Toasts of the workspace notch: the backend's event feed, phone-command notices and
// integration suggestions turned into the JSON objects the workspace page renders. Pure
// functions; the caller passes the time (seconds since 1970).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"
#include "native/base/uuid.h"
#include "native/links/integration_registry_entry.h"

namespace qv::NativeToast {

// Event kinds that become toasts, and (a separate list with the same members) the kinds
// after which the workspace page refreshes the account.
const std::set<std::string, std::less<>>& eventKinds();
const std::set<std::string, std::less<>>& refreshable();

inline constexpr std::string_view remoteCommandKind = "remote-command";
inline constexpr double suggestionDuration = 30;
inline constexpr double noticeDuration = 12;
inline constexpr double maxEventAge = 300;
inline constexpr double pendingLifetime = 120;
inline constexpr size_t maxIconBytes = 50000;
inline constexpr std::string_view pngDataURLPrefix = "data:image/png;base64,";

// A sequence number: a JSON number (not a boolean or string) that is finite, at least 0 and
// below 9e15, truncated toward zero.
std::optional<int64_t> seq(const Json* value);
inline std::optional<int64_t> seq(const Json& value) { return seq(&value); }

struct Fresh {
  std::vector<Json> events;  // objects not seen yet, by ascending sequence
  int64_t latest = 0;
};
// Of the first 50 elements, the objects with a sequence above `after`.
Fresh fresh(const Json& events, int64_t after);

[[nodiscard]] std::optional<Json> fromEvent(const Json& event, double now);
std::optional<std::string> logoURL(const Json* value);
std::vector<std::string> useCases(const Json* value);

// The toast for a command a paired phone ran; nothing when the cleaned text is empty.
std::optional<Json> remoteCommand(std::string_view text, double now, const Uuid& uuid);
std::optional<Json> remoteCommand(std::string_view text, double now);

Json suggestion(const IntegrationRegistryEntry& entry, std::string_view appName, const std::optional<std::string>& icon,
                double now);

// The distinct refreshable kinds among the objects, in order of first appearance.
std::vector<std::string> refreshKinds(const std::vector<Json>& events);

}  // namespace qv::NativeToast
