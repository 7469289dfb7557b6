#pragma once
// Reads timestamps as the relay writes them ("2026-03-01 12:00:00.123456+00", or ISO 8601
// internet time) into seconds since 1970.

#include <optional>
#include <string_view>

namespace qv::RemoteRelayDate {

// Trims, turns spaces into "T", completes a "+HH" offset to "+HH:MM", cuts or pads a
// fraction to milliseconds, then reads "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)".
// nullopt when the text does not read.
[[nodiscard]] std::optional<double> parseDate(std::string_view text);

}  // namespace qv::RemoteRelayDate
