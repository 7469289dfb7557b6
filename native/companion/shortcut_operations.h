#pragma once
// The operations about the companion's shortcuts: the companion answers for its stored
// triggers, dictation hears the shortcut events.

#include <optional>
#include <string_view>

#include "native/bridge/app_operations.h"
#include "native/companion/shortcut_detector.h"
#include "native/companion/shortcut_model.h"

namespace qv::op {

// The trigger stored for `slot`; nothing before the companion exists.
struct ShortcutTrigger {
  static constexpr std::string_view name = "shortcutTrigger";
  using Answer = std::optional<qv::ShortcutTrigger>;
  ShortcutSlot slot = ShortcutSlot::talk;
};

struct DictationShortcut {
  static constexpr std::string_view name = "dictationShortcut";
  ShortcutEvent event;
  bool operator==(const DictationShortcut&) const = default;
};

}  // namespace qv::op
