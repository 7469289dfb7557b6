#pragma once
// The text of one approval sheet of the pairing window, built from a phone's pairing request.

#include <optional>
#include <string>
#include <string_view>

#include "native/remote/protocol/remote_link_state.h"

namespace qv {

struct RemotePairingPrompt {
  std::string title;
  std::string detail;
  std::string note;
  std::optional<std::string> warning;
  bool canAllow = false;
  std::string primary;
  std::string secondary;

  static constexpr std::string_view contestedWarning =
      "Another device also tried this code. If you didn't expect that, choose Deny.";

  // The sheet for a request from its four fields that matter here.
  static RemotePairingPrompt make(std::string_view phoneName, std::string_view comparisonCode, bool wantsSignin,
                                  bool contested);
  static RemotePairingPrompt make(const RemotePairingRequest& request) {
    return make(request.phoneName, request.comparisonCode, request.wantsSignin, request.contested);
  }
  // The sheet for a sign-in pairing that two devices claimed.
  static RemotePairingPrompt contested();

  friend bool operator==(const RemotePairingPrompt&, const RemotePairingPrompt&) = default;
};

}  // namespace qv
