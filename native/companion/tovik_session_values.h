#pragma once
// Small per-activation facts passed between the companion controller and the assistant
// session: where a spoken turn goes, which modifiers are held and when the page must hear of
// them, how the companion was activated, and a hotkey activation waiting for the voice
// setup check.

#include <cstdint>
#include <optional>
#include <string>

#include "native/base/json_fwd.h"
#include "native/base/uuid.h"

namespace qv {

// The agent that the spoken turn of one hold generation is addressed to.
struct TovikVoiceDestination {
  struct Destination {
    Uuid generation;
    std::string agentID;
  };

  void capture(std::string agentID, const Uuid& generation) {
    destination = Destination{generation, std::move(agentID)};
  }
  void cancel() { destination.reset(); }
  // The agent id once, and only for the generation that captured it.
  std::optional<std::string> consume(const Uuid& generation);

  std::optional<Destination> destination;
};

struct TovikModifiers {
  bool control = false;
  bool option = false;
  bool command = false;
  bool shift = false;
  bool function = false;

  // From the system's keyboard event flags; other bits are ignored.
  static TovikModifiers fromFlags(uint64_t flags);
  // {"type": "modifiers", "control", "option", "command", "shift", "fn"}
  Json payload() const;

  friend bool operator==(const TovikModifiers&, const TovikModifiers&) = default;
};

// Tells the page about held modifiers only when they change (or on a replay).
struct TovikModifierUpdates {
  std::optional<Json> update(const TovikModifiers& modifiers, bool replay = false);
  // Forgets what was reported; returns the all-false payload.
  Json reset();

  std::optional<TovikModifiers> previous;
};

enum class TovikActivationSource { manual, hotkey };

// A hotkey activation that waits for the voice setup check's reply.
struct TovikVoiceActivationIntent {
  bool isPending() const { return generation.has_value(); }
  void arm(TovikActivationSource source, const Uuid& generation);
  void cancel() { generation.reset(); }
  // For the armed generation only: disarms and answers whether the hold may start.
  bool consume(bool configured, const Uuid& generation, bool visible, bool holding);

  std::optional<Uuid> generation;
};

}  // namespace qv
