#include "native/companion/tovik_session_values.h"

#include "native/base/json.h"

namespace qv {

std::optional<std::string> TovikVoiceDestination::consume(const Uuid& generation) {
  if (!destination || !(destination->generation == generation)) return std::nullopt;
  std::string agentID = std::move(destination->agentID);
  destination.reset();
  return agentID;
}

TovikModifiers TovikModifiers::fromFlags(uint64_t flags) {
  return TovikModifiers{
      .control = (flags & 0x40000) != 0,
      .option = (flags & 0x80000) != 0,
      .command = (flags & 0x100000) != 0,
      .shift = (flags & 0x20000) != 0,
      .function = (flags & 0x800000) != 0,
  };
}

Json TovikModifiers::payload() const {
  return Json{{"type", "modifiers"}, {"control", control}, {"option", option},
              {"command", command},  {"shift", shift},     {"fn", function}};
}

std::optional<Json> TovikModifierUpdates::update(const TovikModifiers& modifiers, bool replay) {
  if (replay || !previous || !(*previous == modifiers)) {
    previous = modifiers;
    return modifiers.payload();
  }
  return std::nullopt;
}

Json TovikModifierUpdates::reset() {
  previous.reset();
  return TovikModifiers().payload();
}

void TovikVoiceActivationIntent::arm(TovikActivationSource source, const Uuid& armed) {
  if (source == TovikActivationSource::hotkey) {
    generation = armed;
  } else {
    generation.reset();
  }
}

bool TovikVoiceActivationIntent::consume(bool configured, const Uuid& reply, bool visible, bool holding) {
  if (!generation || !(*generation == reply)) return false;
  generation.reset();
  return configured && visible && holding;
}

}  // namespace qv
