#pragma once
// A sliding bitmap over a phone's 64 most recent sequence numbers: newer numbers are
// welcome, numbers inside the window once, older ones never.

#include <cstdint>
#include <optional>

#include "native/base/json_fwd.h"

namespace qv {

struct RemoteReplayWindow {
  int64_t highest = 0;
  // Bit i stands for sequence number highest - i.
  uint64_t bitmap = 0;

  bool accepts(int64_t seq) const;
  void commit(int64_t seq);

  // {"highest": integer, "bitmap": lower-case hex text}.
  Json toJson() const;
  // nullopt when a member is missing or of the wrong type; a bitmap text that is no 64-bit
  // hex number (leading zeros allowed, any letter case) reads as 0.
  [[nodiscard]] static std::optional<RemoteReplayWindow> fromJson(const Json& json);

  friend bool operator==(const RemoteReplayWindow&, const RemoteReplayWindow&) = default;
};

}  // namespace qv
