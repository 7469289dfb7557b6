#include "native/remote/link/remote_sanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv {
namespace {

using namespace RemoteSanitizer;

const std::string R = "[link on your Mac]";

struct ScrubCase {
  std::string in;
  std::string out;
};

TEST(RemoteSanitizerScrub, ReplacesLoopbackAndTokenLinksOnly) {
  const std::vector<ScrubCase> cases = {
      {"Open http://localhost:4174/workspace.html now", "Open " + R + " now"},
      {"HTTP://127.0.0.1:8000/x", R},
      {"see https://127.0.0.1/a?b=c end", "see " + R + " end"},
      {"ws://[::1]:9/socket and wss://0.0.0.0", R + " and " + R},
      {"WsS://LocalHost", R},
      {"http://127.0.0.1:8000/a)b", R + ")b"},
      {"(http://localhost/x]y)", "(" + R + "]y)"},
      {"'http://localhost/q'<b>", "'" + R + "'<b>"},
      {"\"http://127.1.2.3\"", "\"" + R + "\""},
      {"ftp://127.0.0.1/file", "ftp://127.0.0.1/file"},
      // 127 needs three dotted groups; other hosts are not loopback.
      {"http://127.0.1/x", "http://127.0.1/x"},
      {"http://localhost.example.com/x", R},  // the host prefix matches, as the pattern does
      {"https://example.com/x token=abc", "https://example.com/x token=abc"},
      {"a token= b", "a token= b"},
      {"go https://example.com/cb?x=1&refresh_token=abc#f next", "go " + R + " next"},
      {"x=(https://e.com/?TOKEN=1)", R},
      {"k:https://e.com/p?access_token=z\tafter", R + "\tafter"},
      {"a?tokenx=1 b", "a?tokenx=1 b"},
      // A loopback link ends at ")"; the rest of the run is searched again.
      {"http://localhost/a)?token=1", R + R},
      // Whitespace beyond ASCII ends a run.
      {"http://localhost/a\u00a0b", R + "\u00a0b"},
      {"http://localhost/a\u3000?token=1", R + "\u3000" + R},
      {"caf\u00e9 http://127.0.0.1/\u00e9 ok", "caf\u00e9 " + R + " ok"},
      {"plain words, nothing here", "plain words, nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
}

TEST(RemoteSanitizerScrub, TokenRunIsReplacedFromItsFirstCharacter) {
  EXPECT_EQ(scrub("see:abc&refresh_token=xyz,more here"), R + " here");
}

TEST(RemoteSanitizerClean, DropsKeysAtAnyDepthAndTouchesNothingElse) {
  Json in = {{"token", "t"},
             {"Token", "kept"},
             {"name", "Mac"},
             {"count", 3},
             {"ratio", 0.5},
             {"flag", true},
             {"none", nullptr},
             {"items", Json::array({Json{{"api_key", "k"}, {"id", 1}}, Json{{"id", 2}, {"password", "p"}}})},
             {"nested", {{"deeper", {{"authorization", "Bearer x"}, {"text", "at http://localhost:1/x"}}}}}};
  for (const auto& key : droppedKeys) in[key] = "gone";
  Json want = {{"Token", "kept"},
               {"name", "Mac"},
               {"count", 3},
               {"ratio", 0.5},
               {"flag", true},
               {"none", nullptr},
               {"items", Json::array({Json{{"id", 1}}, Json{{"id", 2}}})},
               {"nested", {{"deeper", {{"text", "at " + R}}}}}};
  auto out = clean(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want);
  EXPECT_EQ(droppedKeys.size(), 17u);
}

TEST(RemoteSanitizerClean, LeavesOutContainersBeyondDepth63) {
  Json v = Json::array();
  for (int i = 0; i < 64; ++i) v = Json::array({v});  // 65 nested arrays
  auto out = clean(v);
  ASSERT_TRUE(out);
  const Json* p = &*out;
  int depth = 0;
  while (!p->empty()) {
    p = &(*p)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 63);  // the array at depth 63 came back empty
  EXPECT_FALSE(clean(Json(1), 64));
  EXPECT_EQ(clean(Json("x"), 63), Json("x"));
}

TEST(RemoteSanitizerLeaks, SkipsShortSecretsAndFindsLongOnes) {
  const std::string data = "{\"a\":\"0123456789abcdef-and-more\"}";
  EXPECT_FALSE(leaks(data, {"0123456789abcde"}));  // 15 bytes
  EXPECT_TRUE(leaks(data, {"", "short", "0123456789abcdef"}));
  EXPECT_FALSE(leaks(data, {}));
  EXPECT_FALSE(leaks(data, {"0123456789abcdeF"}));
  std::vector<uint8_t> bytes(data.begin(), data.end());
  EXPECT_TRUE(leaks(std::span<const uint8_t>(bytes), {"789abcdef-and-mo"}));
  // Sixteen bytes in five characters still count.
  EXPECT_TRUE(leaks("x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9y",
                    {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}));
}

// Texts without spaces that make a backtracking matcher quadratic: the scanner's steps stay
// within a fixed multiple of the length, at 1 MB as at 64 kB.
TEST(RemoteSanitizerScrub, LinearOnLongRunsWithoutSpaces) {
  const std::vector<std::string> units = {"a",        "?",      "&token", "http://", "http://127.0", "://localhost",
                                          "?tokenx=", "token=", "ws"};
  for (const auto& unit : units) {
    std::string small, big;
    while (small.size() < 64 * 1024) small += unit;
    while (big.size() < 1024 * 1024) big += unit;
    size_t smallSteps = findLocalLinks(small).steps;
    size_t bigSteps = findLocalLinks(big).steps;
    EXPECT_LE(bigSteps, 40 * big.size()) << unit;
    EXPECT_LE(bigSteps, 20 * smallSteps) << unit;  // 16x the text, at most ~16x the work
  }
  std::string big(1024 * 1024, 'x');
  big += "?token=1";
  EXPECT_EQ(scrub(big), R);
  std::string loop;
  while (loop.size() < 1024 * 1024) loop += "http://localhost)";
  auto scan = findLocalLinks(loop);
  EXPECT_EQ(scan.matches.size(), loop.size() / 17);
  EXPECT_LE(scan.steps, 40 * loop.size());
}

TEST(RemoteSanitizerScrub, TextBeyondTheScanLimitIsNotPassedOnUnchecked) {
  std::string text = "http://localhost/ " + std::string(scanLimit, 'y') + " http://localhost/z";
  std::string out = scrub(text);
  EXPECT_EQ(out.substr(0, R.size() + 1), R + " ");
  EXPECT_EQ(out.substr(out.size() - R.size()), R);
  EXPECT_EQ(out.find("localhost"), std::string::npos);
  // Texts without a marker are never cut.
  std::string plain(scanLimit + 10, 'q');
  EXPECT_EQ(scrub(plain), plain);
}

}  // namespace
}  // namespace qv

// The scanner against the backtracking pattern it replaces, on short random texts built from
// the pieces that matter. Letters and digits stay ASCII: beyond it the pattern also folds a
// few other letters to s and k and takes other scripts' digits, which the scanner does not.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <random>

namespace qv {
namespace {

std::string referenceScrub(const std::string& text) {
  static const char* pattern =
      "(?:https?|wss?)://(?:127(?:\\.\\d{1,3}){3}|localhost|\\[::1\\]|0\\.0\\.0\\.0)(?::\\d{1,5})?[^\\s\"'<>)\\]]*"
      "|[^\\s\"'<>]*[?&](?:token|access_token|refresh_token)=[^\\s\"'<>]*";
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status);
  EXPECT_TRUE(U_SUCCESS(status));
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);  // the matcher keeps a reference
  matcher.reset(input);
  icu::UnicodeString out = matcher.replaceAll(icu::UnicodeString::fromUTF8("[link on your Mac]"), status);
  std::string result;
  out.toUTF8String(result);
  return result;
}

TEST(RemoteSanitizerScrub, AgreesWithThePatternOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "http", "HTTPS",     "ws",        "wss",     "://",      "127",    ".",     "0",  "1",  "255",
      "1234", "localhost", "LocalHost", "[::1]",   "0.0.0.0",  ":",      "8080",  "/",  "a",  "?",
      "&",    "token",     "TOKEN",     "access_", "refresh_", "=",      " ",     "\t", "\"", "'",
      "<",    ">",         ")",         "]",       "(",        "[",      "x",     "-",  "#",  "\v",
      "\x1c", "\u0085",    "\u00a0",    "\u2028",  "\u3000",   "\u200b", "\u00e9"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int count = static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
    std::string ours = RemoteSanitizer::scrub(text);
    std::string lower = toLower(text);
    bool marked = false;
    for (const char* m : {"token=", "://127.", "://localhost", "://[::1]", "://0.0.0.0"})
      marked = marked || lower.find(m) != std::string::npos;
    std::string want = marked ? referenceScrub(text) : text;
    ASSERT_EQ(ours, want) << text;
  }
}

}  // namespace
}  // namespace qv
