#pragma once
// Key codes and modifier sets the shortcut tests share.

#include <cstdint>

#include "native/companion/shortcut_model.h"

namespace qv::shortcut_test_keys {

inline constexpr uint16_t kK = 40, kB = 11, kSpace = 49, kReturn = 36, kEsc = 53, kRight = 124;
inline const ShortcutModifiers C = ShortcutModifiers::control, O = ShortcutModifiers::option,
                               F = ShortcutModifiers::function, S = ShortcutModifiers::shift,
                               Cmd = ShortcutModifiers::command;
inline const ShortcutModifiers None{};

}  // namespace qv::shortcut_test_keys
