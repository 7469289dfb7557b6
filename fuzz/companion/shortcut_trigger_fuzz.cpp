// Stored shortcut triggers: the decoder and the load path that reads a slot's stored text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "native/companion/shortcut_storage.h"
#include "native/platform/headless/memory_user_defaults.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = parseJson(text)) {
    if (auto trigger = ShortcutTrigger::fromJson(*parsed)) {
      // What decodes must encode back to the same trigger, and be displayable.
      auto again = ShortcutTrigger::fromJson(trigger->json());
      if (!again || !(*again == *trigger)) std::abort();
      if (ShortcutRules::shapeProblem(*trigger)) std::abort();
      (void)trigger->payload();
      (void)trigger->spoken();
    }
  }

  // The same bytes as a slot's stored text; whatever loads is a trigger the rules accept.
  auto memory = std::make_shared<MemoryUserDefaults>();
  ShortcutPreference preference(std::make_shared<UserDefaultsShortcutStorage>(memory));
  auto slot = ShortcutSlot::allCases()[size % 4];
  memory->set(slot.storageKey(), Json(std::string(text)));
  ShortcutConfiguration loaded = preference.load();
  if (ShortcutRules::problem(loaded[slot], slot, loaded)) std::abort();
  return 0;
}
