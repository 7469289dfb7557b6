/*
 * Chooses the wording and buttons of an approval sheet. make() tests the cases from most to least
 * restrictive: no usable code, a contested sign-in, a sign-in, then plain pairing. The first two
 * set canAllow to false and offer a new code where Allow would be.
 */
#include "native/remote/pairing/remote_pairing_prompt.h"

#include "native/remote/pairing/remote_pairing_policy.h"

namespace qv {

RemotePairingPrompt RemotePairingPrompt::make(std::string_view phoneName, std::string_view comparisonCode,
                                              bool wantsSignin, bool contested) {
  // The cleaned name has no double quotes or line breaks left, so it cannot appear to close the
  // quotation marks put around it in the title.
  std::string name = RemotePairingPolicy::phoneName(phoneName);
  auto code = RemotePairingPolicy::comparisonCode(comparisonCode);
  // Without a code to compare the user is never asked to approve.
  if (!code) {
    return {"This request can't be checked.",
            "The phone's request was incomplete, so it can't be allowed.",
            "Show a new code and scan it again with the phone in your hand.",
            std::nullopt,
            false,
            "Show a new code",
            "Close"};
  }
  // Must come before the sign-in sheet, which has no warning and would offer Allow. A contested
  // pairing without sign-in keeps Allow and gets the warning instead.
  if (wantsSignin && contested) return RemotePairingPrompt::contested();
  const std::string tail =
      "It can then see your Lorrins, send them tasks and answer their approvals. You can change that in "
      "Settings \u2192 Phone.";
  if (wantsSignin) {
    return {"Sign in and pair \u201c" + name + "\u201d?",
            "Code " + *code + " \u2014 only allow if this phone is in your hand.",
            "Check that the phone shows the same code. Allowing signs it in to your Quorvel account. " + tail,
            std::nullopt,
            true,
            "Allow",
            "Deny"};
  }
  return {"Pair \u201c" + name + "\u201d?",
          "Code " + *code,
          "Check that the phone shows the same code. " + tail,
          contested ? std::optional<std::string>(std::string(contestedWarning)) : std::nullopt,
          true,
          "Allow",
          "Deny"};
}

RemotePairingPrompt RemotePairingPrompt::contested() {
  return {"Two devices scanned this code.",
          "Show a new code",
          "Nobody was signed in or paired. Scan the new code with the phone in your hand.",
          std::nullopt,
          false,
          "Show a new code",
          "Close"};
}

}  // namespace qv
