#pragma once
// Timing and size constants of the pairing window, and pure checks that turn untrusted text
// (a phone's chosen name, codes, page message members) into validated or display-safe values.
// Failure is only ever an absent result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"

namespace qv::RemotePairingPolicy {

// Every scope a paired phone can hold, in canonical order.
const std::vector<std::string>& scopes();
// How long a pairing prompt's Allow button ignores presses after it appears.
inline constexpr double allowDelay = 1.0;
inline constexpr double rotationGrace = 15.0;
inline constexpr double successLinger = 3.0;
inline constexpr size_t maxNameLength = 40;

inline constexpr std::string_view unnamedPhone = "Unnamed phone";

// Display form of a phone's self-chosen name; never empty.
std::string phoneName(std::string_view name);
// "123 456", or nothing unless six ASCII digits remain after removing spaces.
std::optional<std::string> comparisonCode(std::string_view code);
// "ABCD EFGH JKMN", or nothing unless twelve Crockford characters remain after upper-casing and
// removing hyphens and spaces.
std::optional<std::string> typedCode(std::string_view code);
// A page message member (nullptr when absent) that must be 1 to 128 of [A-Za-z0-9_-].
std::optional<std::string> deviceID(const Json* value);
// A page message member that must be an array of at most 14 known scope strings; answers the
// distinct scopes in canonical order.
std::optional<std::vector<std::string>> scopes(const Json* value);
// The scopes of `to` missing from `from`, in the order of `to`.
std::vector<std::string> addedScopes(const std::vector<std::string>& from, const std::vector<std::string>& to);
// The user-facing words for a scope; an unknown scope is returned unchanged.
std::string scopeLabel(std::string_view scope);
// "m:ss" of the seconds left, rounded up, never negative.
std::string countdown(double seconds);

}  // namespace qv::RemotePairingPolicy
