#pragma once
// The "quorvel:" links other programs hand us: an integration sign-in coming back from the
// browser, a referral code, or a section of the workspace to open. The parser accepts only
// the exact grammar below and gives nothing, silently, for anything else:
//
//   quorvel://integrations-auth-callback?session_uri=URI
//   quorvel://integrations-auth-callback?attempt=ID[&status=S][&connected_account_id=A]
//                                        [&error=E][&error_description=D][&integration=I]
//   quorvel://referral/CODE   quorvel://referral/@CODE   (either with ?via=email)
//   quorvel://open/integrations   quorvel://open/invite
//
// A query value that does not decode to UTF-8 fails its field's test as any bad value does:
// an optional field is dropped and the link kept, a value the link needs refuses it.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

struct NativeDeepLink {
  enum class OpenTarget { integrations, invite };

  // A sign-in callback. The parser fills either sessionURI alone, or attemptID with the
  // optional fields whose values passed their checks; it never stores an empty string.
  struct IntegrationsAuthCallback {
    std::optional<std::string> attemptID;
    std::optional<std::string> sessionURI;
    std::optional<std::string> status;
    std::optional<std::string> connectedAccountID;
    std::optional<std::string> error;
    std::optional<std::string> errorDescription;
    std::optional<std::string> integration;

    // The body that completes the sign-in at the local backend's "/api/integrations".
    std::map<std::string, std::string> completeBody() const;

    friend bool operator==(const IntegrationsAuthCallback&, const IntegrationsAuthCallback&) = default;
  };

  struct Referral {
    std::string code;
    std::string source;  // "deep_link" or "email_download"
    friend bool operator==(const Referral&, const Referral&) = default;
  };

  // The link's query, each name once, with its value, or nothing when the value does not decode.
  using Query = std::map<std::string, std::optional<std::string>, std::less<>>;

  // The cases: integrationsAuth, referral, open.
  std::variant<IntegrationsAuthCallback, Referral, OpenTarget> value;

  friend bool operator==(const NativeDeepLink&, const NativeDeepLink&) = default;

  static constexpr std::string_view scheme = "quorvel";
  static constexpr size_t maxLength = 4096;  // UTF-8 bytes
  static const std::set<std::string, std::less<>>& statuses();

  static std::optional<OpenTarget> openTarget(std::string_view rawValue);
  static std::string_view rawValue(OpenTarget target);

  // The link, or nothing when the text is not an accepted link.
  [[nodiscard]] static std::optional<NativeDeepLink> parse(std::string_view text);

  // Whether the whole value matches the pattern (ICU syntax, case-sensitive). The match is
  // anchored at both ends of the value, so "$" never lets a trailing line break through.
  static bool matches(std::string_view value, std::string_view pattern);

  // The callback record from a link's query, or nothing when the link must be refused.
  static std::optional<IntegrationsAuthCallback> integrationsAuth(const Query& query);
};

}  // namespace qv
