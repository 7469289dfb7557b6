#pragma once
// JSON over nlohmann-json, with typed member readers: a member that is missing or of
// another type reads as absent. Integers, floating-point numbers and booleans stay apart:
// 5 is an integer, 5.0 is not, and true is never a number.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Json = nlohmann::json;

// Parses a whole text; nullopt on any syntax error, trailing garbage or invalid UTF-8.
std::optional<Json> parseJson(std::string_view text);
// Compact text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dumpJson(const Json& value);

std::optional<std::string> jsonString(const Json& object, std::string_view key);
// An integer literal that fits in int64 (no fraction, no exponent form).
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
