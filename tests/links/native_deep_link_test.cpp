#include "native/links/native_deep_link.h"

#include <gtest/gtest.h>

#include "native/base/uri_components.h"

namespace qv {
namespace {

using Link = NativeDeepLink;
using Callback = NativeDeepLink::IntegrationsAuthCallback;

// Exactly 36 characters, lower-case hex digits and hyphens. The tests depend on both: substr cuts
// it to 35, and an upper-case spelling in a link is expected to come back as this lower-case one.
const std::string kAttempt = "0123abcd-4567-89ab-cdef-0123456789ab";

Link open(Link::OpenTarget t) { return Link{t}; }
// Takes the values as they come out of parsing: the code decoded and without a leading @, the
// source already mapped, so via=email in a link is email_download here.
Link referral(std::string code, std::string source) { return Link{Link::Referral{std::move(code), std::move(source)}}; }
// Sets the attempt and leaves the other fields at their defaults, which is what a link whose
// optional fields were all dropped must compare equal to.
Link attempt(std::string id) {
  Callback cb;
  cb.attemptID = std::move(id);
  return Link{cb};
}

// One row of an acceptance table, shared by two tests: parsing text must give exactly expected.
struct Accepted {
  std::string text;
  Link expected;
};

// Scheme and host ignore case, and host and path are decoded before they are matched, so
// integr%61tions reads as integrations. One trailing slash is tolerated, and an open link ignores
// unknown query keys and the fragment. A referral code loses one leading @, whether plain or
// written %40. An attempt is checked for length and alphabet but not for where its hyphens stand,
// which is why 36 hyphens pass.
TEST(NativeDeepLink, AcceptsTheGrammar) {
  const std::vector<Accepted> cases = {
      {"quorvel://open/integrations", open(Link::OpenTarget::integrations)},
      {"quorvel://open/invite", open(Link::OpenTarget::invite)},
      {"QUORVEL://OPEN/invite", open(Link::OpenTarget::invite)},
      {"Quorvel://open/invite/", open(Link::OpenTarget::invite)},
      {"quorvel://open/invite?anything=1#frag", open(Link::OpenTarget::invite)},
      {"quorvel://open/integr%61tions", open(Link::OpenTarget::integrations)},
      {"quorvel://%6Fpen/invite", open(Link::OpenTarget::invite)},
      {"quorvel://referral/Ab_9", referral("Ab_9", "deep_link")},
      {"quorvel://referral/@Ab_9", referral("Ab_9", "deep_link")},
      {"quorvel://referral/%40Ab_9", referral("Ab_9", "deep_link")},
      {"quorvel://referral/abc/", referral("abc", "deep_link")},
      {"quorvel://referral/abc?via=email", referral("abc", "email_download")},
      {"quorvel://referral/@abc?via=email", referral("abc", "email_download")},
      {"quorvel://referral/" + std::string(30, 'x'), referral(std::string(30, 'x'), "deep_link")},
      {"quorvel://integrations-auth-callback?attempt=" + kAttempt, attempt(kAttempt)},
      {"quorvel://integrations-auth-callback/?attempt=" + kAttempt, attempt(kAttempt)},
      {"quorvel://integrations-auth-callback?attempt=" + std::string(36, '-'), attempt(std::string(36, '-'))},
      {"quorvel://integrations-auth-callback?attempt=0123ABCD-4567-89AB-CDEF-0123456789AB", attempt(kAttempt)},
  };
  for (const auto& c : cases) {
    auto link = Link::parse(c.text);
    // Stops at the first text that does not parse, because the next line dereferences the result.
    ASSERT_TRUE(link) << c.text;
    EXPECT_EQ(*link, c.expected) << c.text;
  }
}

// Near misses of the accepted forms. A repeated key refuses even an open link, whose query is
// otherwise ignored, and a referral link takes no key but via. Escaped line breaks are refused
// like raw ones, so the decoded value is what gets judged.
TEST(NativeDeepLink, RefusesEverythingElse) {
  // The callback address without a query; the entries append to it. A session_uri and an attempt
  // exclude each other, so a link with both is refused, and 2049 characters is one more than the
  // longest session URI accepted further down.
  const std::string cb = "quorvel://integrations-auth-callback";
  const std::vector<std::string> refused = {
      "",
      "https://open/invite",  // wrong scheme
      "quorvelx://open/invite",
      "//open/invite",               // no scheme
      "quorvel:open/invite",         // no host
      "quorvel:///open/invite",      // empty host
      "quorvel://elsewhere/invite",  // unknown host
      "quorvel://open:80/invite",    // port
      "quorvel://open:/invite",      // empty port
      "quorvel://user@open/invite",  // user name
      "quorvel://user:pw@open/invite",
      "quorvel://@open/invite",
      "quorvel://open/Invite",  // targets are case-sensitive
      "quorvel://open/INTEGRATIONS",
      "quorvel://open",
      "quorvel://open/",
      "quorvel://open//invite",
      "quorvel://open/invite/x",
      "quorvel://open/invite?a=1&a=2",  // repeated key
      "quorvel://open/invite\n",        // trailing line breaks
      "quorvel://open/invite\r\n",
      "quorvel://open/invite%0A",
      "quorvel://referral/abc%0A",
      "quorvel://open/invite ",  // characters outside the URI alphabet
      "quorvel://open/in vite",
      "quorvel://open/invité",
      "quorvel://open/invite#a#b",
      "quorvel://open/invite%",  // bad percent-escapes
      "quorvel://open/invite%2",
      "quorvel://open/invite%zz",
      "quorvel://open/invite?x=%G1",
      "quorvel://open/%C3",  // decodes to invalid UTF-8
      "quorvel://referral/@",
      "quorvel://referral/@@abc",
      "quorvel://referral/" + std::string(31, 'x'),
      "quorvel://referral/a/b",
      "quorvel://referral/ab-c",
      "quorvel://referral/abc?via=EMAIL",
      "quorvel://referral/abc?via=",
      "quorvel://referral/abc?via",
      "quorvel://referral/abc?ref=x",
      "quorvel://referral/abc?via=email&via=email",
      cb,  // no attempt
      cb + "/x?attempt=" + kAttempt,
      cb + "?attempt=" + kAttempt.substr(1),  // 35 characters
      cb + "?attempt=" + kAttempt + "0",      // 37
      cb + "?attempt=" + kAttempt + "%0A",
      cb + "?attempt=" + kAttempt.substr(0, 35) + "g",
      cb + "?session_uri=abc&attempt=" + kAttempt,
      cb + "?session_uri=",
      cb + "?session_uri=a%20b",
      cb + "?session_uri=" + std::string(2049, 'a'),
  };
  // Nothing is dereferenced here, so the loop goes on after a failure and one run reports every
  // wrongly accepted text.
  for (const auto& text : refused) EXPECT_FALSE(Link::parse(text)) << text;
}

TEST(NativeDeepLink, LengthIsCountedInBytesBeforeAnythingElse) {
  // An open link ignores the pad key, so the padding changes the length and nothing else. This
  // prefix has 26 bytes, which leaves 4070 for the a's.
  std::string base = "quorvel://open/invite?pad=";
  std::string exact = base + std::string(Link::maxLength - base.size(), 'a');
  // Fixes the limit as a number; without it a changed maxLength would shift the texts along with
  // the parser and go unnoticed.
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(Link::parse(exact));
  EXPECT_FALSE(Link::parse(exact + "a"));
  // Multi-byte text counts by its bytes.
  std::string utf8 = base + std::string(Link::maxLength - base.size() - 6, 'a') + "%C3%A9";
  // The 6 taken off above is the escaped é, so the text is 26 + 4064 + 6 = 4096 bytes and sits
  // right on the limit.
  EXPECT_TRUE(Link::parse(utf8));
}

// First a link with every optional field valid, then links with one bad field each next to a valid
// attempt.
TEST(NativeDeepLink, CallbackKeepsValidOptionalFieldsAndDropsTheRest) {
  // Sits on the description limit, which counts characters: 300 of them are 1800 bytes in the link
  // and 600 once decoded. One more x makes 301 and the field is dropped.
  std::string desc300;
  for (int i = 0; i < 300; ++i) desc300 += "%C3%A9";  // é, one character each
  auto link = Link::parse("quorvel://integrations-auth-callback?attempt=" + kAttempt +
                          "&status=SUCCESS&connected_account_id=ca_A-1&error=bad.thing&error_description=" + desc300 +
                          "&integration=gmail_2&extra=ignored");
  ASSERT_TRUE(link);
  const auto& cb = std::get<Callback>(link->value);
  // Status is lower-cased on the way in, unlike integration, where Gmail with a capital is dropped
  // below.
  EXPECT_EQ(cb.status, "success");
  EXPECT_EQ(cb.connectedAccountID, "ca_A-1");
  EXPECT_EQ(cb.error, "bad.thing");
  ASSERT_TRUE(cb.errorDescription);
  EXPECT_EQ(cb.errorDescription->size(), 600u);
  EXPECT_EQ(cb.integration, "gmail_2");

  struct Dropped {
    std::string query;
    // A pointer to member lets one loop check a different field per row; it works because these
    // fields are all optional strings.
    std::optional<std::string> Callback::*field;
  };
  // Values are decoded before they are tested, so %09 and %7F fail as the control characters they
  // stand for. An account id needs something after ca_, and an error of 81 characters is too long.
  const std::vector<Dropped> dropped = {
      {"status=done", &Callback::status},
      {"status=", &Callback::status},
      {"connected_account_id=ca_", &Callback::connectedAccountID},
      {"connected_account_id=xa_1", &Callback::connectedAccountID},
      {"error=a%20b", &Callback::error},
      {"error=" + std::string(81, 'e'), &Callback::error},
      {"error_description=", &Callback::errorDescription},
      {"error_description=a%09b", &Callback::errorDescription},
      {"error_description=a%7Fb", &Callback::errorDescription},
      {"error_description=" + desc300 + "x", &Callback::errorDescription},
      {"integration=Gmail", &Callback::integration},
      {"integration=a%0A", &Callback::integration},
  };
  for (const auto& d : dropped) {
    auto l = Link::parse("quorvel://integrations-auth-callback?attempt=" + kAttempt + "&" + d.query);
    ASSERT_TRUE(l) << d.query;  // a bad optional field never refuses the link
    EXPECT_FALSE(std::get<Callback>(l->value).*d.field) << d.query;
  }
  // Spaces, an apostrophe and accented letters are allowed in a description; only its decoded text
  // is stored.
  auto spaces = Link::parse("quorvel://integrations-auth-callback?attempt=" + kAttempt +
                            "&error_description=Access%20denied%20%C3%A0%20l'instant");
  ASSERT_TRUE(spaces);
  EXPECT_EQ(std::get<Callback>(spaces->value).errorDescription, "Access denied à l'instant");
}

// A query value whose decoding is not UTF-8 fails its field's test like any other bad value:
// an optional field is dropped and the link kept, a value the link needs refuses it.
TEST(NativeDeepLink, AValueThatDoesNotDecodeIsDroppedUnlessTheLinkNeedsIt) {
  // Ends in the question mark, and withAttempt below in an ampersand, so each entry appends its
  // parameters directly.
  const std::string cb = "quorvel://integrations-auth-callback?";
  const std::string withAttempt = cb + "attempt=" + kAttempt + "&";
  // The valid status has to survive next to the undecodable description: dropping one field leaves
  // its neighbours alone.
  auto failed = [] {
    Link link = attempt(kAttempt);
    std::get<Callback>(link.value).status = "failed";
    return link;
  };
  Callback session;
  session.sessionURI = "abc";
  // An undecodable via falls back to deep_link as if it were absent, whereas a readable but
  // unknown one such as via=EMAIL refuses the link in the earlier table.
  const std::vector<Accepted> kept = {
      {withAttempt + "status=failed&error_description=%FF", failed()},
      {withAttempt + "error_description=caf%C3", attempt(kAttempt)},  // a sequence cut short
      {withAttempt + "status=%FF", attempt(kAttempt)},
      {withAttempt + "connected_account_id=ca_%80", attempt(kAttempt)},  // a stray continuation byte
      {withAttempt + "error=%ED%A0%80", attempt(kAttempt)},              // a surrogate
      {withAttempt + "integration=%C0%AF", attempt(kAttempt)},           // an overlong form
      {withAttempt + "extra=%FF", attempt(kAttempt)},
      {cb + "session_uri=abc&status=%FF", Link{session}},
      {"quorvel://referral/abc?via=%FF", referral("abc", "deep_link")},
      {"quorvel://open/invite?x=%FF", open(Link::OpenTarget::invite)},
  };
  for (const auto& c : kept) {
    auto link = Link::parse(c.text);
    ASSERT_TRUE(link) << c.text;
    EXPECT_EQ(*link, c.expected) << c.text;
  }
  // In the second entry 35 characters plus the one byte from %C3 make 36 bytes, so a byte count
  // alone would let it through. Path segments are needed by their links, so %FF there refuses too.
  const std::vector<std::string> refused = {
      cb + "attempt=%FF",
      cb + "attempt=" + kAttempt.substr(1) + "%C3",
      cb + "session_uri=%FF",
      cb + "session_uri=%FF&attempt=" + kAttempt,  // the session form still, so no attempt may come
      cb + "session_uri=abc&attempt=%FF",
      withAttempt + "error_description=%FF&error_description=a",  // still a repeated key
      "quorvel://referral/abc?via=%FF&via=email",
      "quorvel://referral/%FF",
      "quorvel://open/%FF",
  };
  for (const auto& text : refused) EXPECT_FALSE(Link::parse(text)) << text;
}

TEST(NativeDeepLink, SessionCallbackAndCompletionBody) {
  // Carries its own question mark and equals sign, so it must be percent-encoded to arrive as a
  // single value.
  std::string uri = "https://auth.example/s?x=1";
  auto link =
      Link::parse("quorvel://integrations-auth-callback?session_uri=" + percentEncode(uri) + "&status=bogus&error=x");
  ASSERT_TRUE(link);
  // Holds the session URI alone: neither the status nor the error in the link may reach the parsed
  // callback.
  Callback expected;
  expected.sessionURI = uri;
  EXPECT_EQ(std::get<Callback>(link->value), expected);
  EXPECT_EQ(expected.completeBody(),
            (std::map<std::string, std::string>{{"action", "complete"}, {"session_uri", uri}}));
  // The longest session URI accepted.
  EXPECT_TRUE(Link::parse("quorvel://integrations-auth-callback?session_uri=" + std::string(2048, 'a')));

  // Filled by hand because parsing drops an account id without its ca_ prefix, so the empty one
  // could not come from a link. completeBody goes by whether a field is present, not whether it is
  // empty, and leaves out the description and the integration.
  Callback full;
  full.attemptID = kAttempt;
  full.status = "failed";
  full.connectedAccountID = "";  // present but empty is still sent
  full.error = "e";
  full.errorDescription = "not sent";
  full.integration = "not-sent";
  EXPECT_EQ(full.completeBody(), (std::map<std::string, std::string>{{"action", "complete"},
                                                                     {"attempt_id", kAttempt},
                                                                     {"status", "failed"},
                                                                     {"connected_account_id", ""},
                                                                     {"error", "e"}}));
}

// In several regex dialects $ also matches just before a final line break, which would let "abc\n"
// through; matches has to cover the value to its last character.
TEST(NativeDeepLink, MatchesTheWholeValue) {
  EXPECT_TRUE(Link::matches("abc", "^[a-z]+$"));
  EXPECT_FALSE(Link::matches("abc\n", "^[a-z]+$"));
  EXPECT_FALSE(Link::matches("abc\r\n", "^[a-z]+$"));
  EXPECT_FALSE(Link::matches("Abc", "^[a-z]+$"));
  EXPECT_FALSE(Link::matches("", "^[a-z]{1,3}$"));
}

}  // namespace
}  // namespace qv
