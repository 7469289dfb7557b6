/*
 * Checks the rules that turn what a phone sends into text and choices a person can act on: names,
 * codes, page members, scopes and the countdown, then the pairing sheet built from them. Most
 * tests walk a table of inputs and wanted results and print the failing input. The sheet test
 * comes last because it leans on the same rules: a code that comparisonCode refuses changes the
 * whole sheet, and the cleaned name goes into the title. Refused input gives an empty optional,
 * while a name falls back to a fixed text.
 */
#include "native/remote/pairing/remote_pairing_policy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "native/base/json.h"
#include "native/remote/pairing/remote_pairing_prompt.h"

namespace qv {
namespace {

namespace P = RemotePairingPolicy;

// Quote marks, control characters and invisible marks are dropped, runs of blanks shrink to one
// space and the ends are trimmed; if nothing is left, the fallback name is used. A tab counts as a
// blank, but a line break vanishes, so "Work\nphone" closes up to "Workphone".
TEST(RemotePairingPolicy, PhoneNameCleaning) {
  // 50 letters, cut to the first 40. The last case in the table cuts after 39 letters and a space,
  // so it shows that the ends are trimmed again after the cut and the result has 39 characters.
  const std::string fifty = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Unnamed phone"},
      {"     ", "Unnamed phone"},
      {"\"\u201c\u201d\u00ab\u00bb`", "Unnamed phone"},
      {"\u200b\u200d\u0007", "Unnamed phone"},
      {"  Ana's   iPhone ", "Ana's iPhone"},
      {"Ana\u2019s phone", "Ana\u2019s phone"},
      {"\u201cWork phone\u201d", "Work phone"},
      {"\u00abGuillemets\u00bb \u2039single\u203a", "Guillemets single"},
      {"Work\nphone", "Workphone"},
      {"Work\u2028phone\u0085x", "Workphonex"},
      {"Work\tphone", "Work phone"},
      {"a\u00a0\u3000b", "a b"},
      // Direction marks and zero-width joiners vanish; a joined emoji falls apart.
      {"\u202eevil\u202c", "evil"},
      {"\U0001F468\u200d\U0001F469", "\U0001F468\U0001F469"},
      // Noncharacters and unassigned code points.
      {"x\ufdd0y\uffffz\U000E0080!", "xyz!"},
      {"x\U0010FFFEy", "xy"},
      {fifty, fifty.substr(0, 40)},
      {std::string(39, 'a') + " bcdefghij", std::string(39, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(P::phoneName(in), want) << in;
  // Forty user-perceived characters, not code points.
  std::string accented;
  // Each round adds two code points that show as one character, so the 45 characters are 90 code
  // points. Counting code points would keep only 20 of them.
  for (int i = 0; i < 45; ++i) accented += "e\u0301";
  std::string want;
  for (int i = 0; i < 40; ++i) want += "e\u0301";
  EXPECT_EQ(P::phoneName(accented), want);
}

TEST(RemotePairingPolicy, ComparisonAndTypedCodes) {
  // Exactly six ASCII digits pass, with plain spaces ignored wherever they stand. A tab, a hyphen
  // or a digit from another script refuses the whole code instead of being skipped.
  const std::vector<std::pair<std::string, std::optional<std::string>>> comparison = {
      {"123456", "123 456"},    {" 1 2 3 4 5 6 ", "123 456"},  {"123 456", "123 456"},
      {"12345", std::nullopt},  {"1234567", std::nullopt},     {"123-456", std::nullopt},
      {"12345a", std::nullopt}, {"12345\u0661", std::nullopt}, {"123\t456", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [in, want] : comparison) EXPECT_EQ(P::comparisonCode(in), want) << in;

  // Spaces and hyphens are dropped anywhere and lower case is raised, then exactly 12 characters
  // must remain. I, L, O and U are refused, not read as 1 or 0. "ABCD_EFGH_JK" has 12 characters
  // with its underscores, so it fails on the characters and not on the length.
  const std::vector<std::pair<std::string, std::optional<std::string>>> typed = {
      {"ABCD-EFGH-JKMN", "ABCD EFGH JKMN"}, {"abcdefghjkmn", "ABCD EFGH JKMN"},
      {"0123 4567-89vw", "0123 4567 89VW"}, {"--ab-cd efgh jkmn--", "ABCD EFGH JKMN"},
      {"ABCDEFGHJKM", std::nullopt},        {"ABCDEFGHJKMNP", std::nullopt},
      {"ABCDEFGHJKMI", std::nullopt},       {"ABCDEFGHJKML", std::nullopt},
      {"ABCDEFGHJKMO", std::nullopt},       {"ABCDEFGHJKMU", std::nullopt},
      {"ABCD_EFGH_JK", std::nullopt},       {"", std::nullopt}};
  for (const auto& [in, want] : typed) EXPECT_EQ(P::typedCode(in), want) << in;
}

TEST(RemotePairingPolicy, PageMemberChecks) {
  // 128 characters is the longest id accepted; the list below starts with 129.
  Json ok = std::string(128, 'a');
  EXPECT_EQ(P::deviceID(&ok), std::string(128, 'a'));
  for (Json bad :
       {Json(std::string(129, 'a')), Json(""), Json(5), Json("a.b"), Json("a b"), Json(nullptr), Json("\u00e9")})
    EXPECT_FALSE(P::deviceID(&bad)) << bad;
  // A null pointer is a valid argument and gives no value, just like a member of the wrong type.
  EXPECT_FALSE(P::deviceID(nullptr));
  Json mixed = "Ab-9_z";
  EXPECT_EQ(P::deviceID(&mixed), "Ab-9_z");

  Json dupes = Json::array();
  // Four "screen_control" and three "chat", then seven "view" make 14 entries. The result holds
  // each scope once and in a fixed order: "view" comes last here but first in the answer.
  for (int i = 0; i < 7; ++i) dupes.push_back(i % 2 ? "chat" : "screen_control");
  for (int i = 0; i < 7; ++i) dupes.push_back("view");
  EXPECT_EQ(P::scopes(&dupes), (std::vector<std::string>{"view", "chat", "screen_control"}));
  // The limit of 14 counts raw entries before duplicates are merged, so one more "view" refuses a
  // list that names only three scopes.
  Json fifteen = dupes;
  fifteen.push_back("view");
  EXPECT_FALSE(P::scopes(&fifteen));
  // One unknown name refuses the whole list; it is not filtered out.
  Json unknown = {"view", "admin"};
  EXPECT_FALSE(P::scopes(&unknown));
  Json nonString = {"view", 1};
  EXPECT_FALSE(P::scopes(&nonString));
  Json upper = {"View"};
  EXPECT_FALSE(P::scopes(&upper));
  // An empty list is a valid answer, distinct from the empty optional that means refusal.
  Json empty = Json::array();
  EXPECT_EQ(P::scopes(&empty), std::vector<std::string>{});
  Json object = Json::object();
  EXPECT_FALSE(P::scopes(&object));
  EXPECT_FALSE(P::scopes(nullptr));
}

TEST(RemotePairingPolicy, AddedScopesLabelsAndCountdown) {
  // The first list is what the phone has, the second what it would get. Scopes that are only in
  // the first are not reported, so a pure reduction gives an empty result.
  EXPECT_EQ(P::addedScopes({"view", "chat"}, {"view", "chat", "voice", "screen_view"}),
            (std::vector<std::string>{"voice", "screen_view"}));
  EXPECT_TRUE(P::addedScopes({"view", "chat", "approve"}, {"chat"}).empty());
  EXPECT_EQ(P::scopeLabel("approve"), "approve your Lorrins' actions");
  EXPECT_EQ(P::scopeLabel("screen_control"), "control this Mac's pointer and keyboard while Desktop sharing is on");
  EXPECT_EQ(P::scopeLabel("Voice"), "Voice");
  // A name without a label comes back unchanged, as "Voice" does above, so this loop fails for a
  // scope that was added without a label.
  for (const auto& s : P::scopes()) EXPECT_NE(P::scopeLabel(s), s);

  // Seconds are rounded up, so 59.01 shows as 1:00 and 0:00 appears only once the time is over.
  // Minutes do not roll into hours: 3600 gives 60:00.
  const std::vector<std::pair<double, std::string>> times = {{0, "0:00"},    {0.2, "0:01"},  {59.01, "1:00"},
                                                             {61, "1:01"},   {300, "5:00"},  {754, "12:34"},
                                                             {-0.5, "0:00"}, {-100, "0:00"}, {3600, "60:00"}};
  for (const auto& [s, want] : times) EXPECT_EQ(P::countdown(s), want) << s;
  // Converting NaN to an integer is undefined in C++, so it has to be caught before that step.
  EXPECT_EQ(P::countdown(std::nan("")), "0:00");
}

TEST(RemotePairingPrompt, ChoosesTheSheet) {
  const std::string tail =
      "It can then see your Lorrins, send them tasks and answer their approvals. You can change that in Settings "
      "\u2192 Phone.";
  using Request = RemotePairingRequest;
  // The oddly spaced code must come out as "123 456", which shows that the sheet regroups it.
  Request plain{"p1", "Ana's phone", "ios", "12 34 56", false, false};
  auto pair = RemotePairingPrompt::make(plain);
  EXPECT_EQ(pair, (RemotePairingPrompt{"Pair \u201cAna's phone\u201d?", "Code 123 456",
                                       "Check that the phone shows the same code. " + tail, std::nullopt, true, "Allow",
                                       "Deny"}));
  EXPECT_EQ(RemotePairingPrompt::make(plain), pair);

  Request contested = plain;
  // On its own, a contested code adds a warning and leaves Allow available.
  contested.contested = true;
  auto warned = RemotePairingPrompt::make(contested);
  EXPECT_EQ(warned.warning, "Another device also tried this code. If you didn't expect that, choose Deny.");
  EXPECT_TRUE(warned.canAllow);

  Request signin = plain;
  signin.wantsSignin = true;
  EXPECT_EQ(RemotePairingPrompt::make(signin),
            (RemotePairingPrompt{"Sign in and pair \u201cAna's phone\u201d?",
                                 "Code 123 456 \u2014 only allow if this phone is in your hand.",
                                 "Check that the phone shows the same code. Allowing signs it in to your Quorvel "
                                 "account. " +
                                     tail,
                                 std::nullopt, true, "Allow", "Deny"}));

  // Together with a sign-in, the same flag replaces the sheet with one that cannot be allowed.
  signin.contested = true;
  auto both = RemotePairingPrompt::make(signin);
  EXPECT_EQ(both, RemotePairingPrompt::contested());
  EXPECT_EQ(both, (RemotePairingPrompt{"Two devices scanned this code.", "Show a new code",
                                       "Nobody was signed in or paired. Scan the new code with the phone in your "
                                       "hand.",
                                       std::nullopt, false, "Show a new code", "Close"}));

  const RemotePairingPrompt unverifiable{"This request can't be checked.",
                                         "The phone's request was incomplete, so it can't be allowed.",
                                         "Show a new code and scan it again with the phone in your hand.",
                                         std::nullopt,
                                         false,
                                         "Show a new code",
                                         "Close"};
  // Each of these is a code that comparisonCode refuses: empty, too long, or with a letter in it.
  for (std::string code : {"", "1234567", "12a456"}) {
    Request r = signin;  // a bad code wins over contested and sign-in
    r.comparisonCode = code;
    EXPECT_EQ(RemotePairingPrompt::make(r), unverifiable) << code;
  }

  Request quotes = plain;
  // The name is cleaned before it goes between the title's own quote marks.
  quotes.phoneName = " \u201c\u201d \" ";
  EXPECT_EQ(RemotePairingPrompt::make(quotes).title, "Pair \u201cUnnamed phone\u201d?");
}

}  // namespace
}  // namespace qv
