#pragma once
// Names, numbers and texts of the desktop-sharing side of the phone link.

#include <array>
#include <string_view>

namespace qv::ScreenWire {

inline constexpr std::string_view viewScope = "screen_view";
inline constexpr std::string_view controlScope = "screen_control";
inline constexpr std::array<std::string_view, 2> scopes{viewScope, controlScope};

}  // namespace qv::ScreenWire
