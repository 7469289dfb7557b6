#pragma once
// JSON over nlohmann-json, with typed member readers: a member that is missing or of
// another type reads as absent. Integers are read by value: 5, 5.0 and 5e0 are the integer 5,
// 5.5 is not an integer, and true is never a number.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/json_fwd.h"
#include "native/base/result.h"

namespace qv {

// Deeper nesting than this is refused like any invalid text; no message of ours comes close.
inline constexpr size_t kJsonMaxDepth = 128;

// Parses a whole text; nullopt on any syntax error, trailing garbage, invalid UTF-8 or nesting
// deeper than kJsonMaxDepth. The second form gives the parser's description of the fault instead.
[[nodiscard]] std::optional<Json> parseJson(std::string_view text);
Result<Json, std::string> parseJsonWithReason(std::string_view text);
// Compact text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dumpJson(const Json& value);

std::optional<std::string> jsonString(const Json& object, std::string_view key);
// A number whose value is a whole number within int64, however it is written.
std::optional<int64_t> jsonInt(const Json& object, std::string_view key);
// Any number, integer or floating.
std::optional<double> jsonNumber(const Json& object, std::string_view key);
std::optional<bool> jsonBool(const Json& object, std::string_view key);
// Pointers into `object`; null when missing or of another type.
const Json* jsonObject(const Json& object, std::string_view key);
const Json* jsonArray(const Json& object, std::string_view key);

// The same checks on a value itself.
std::optional<int64_t> asInt(const Json& value);
std::optional<double> asNumber(const Json& value);

}  // namespace qv
