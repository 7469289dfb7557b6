#include <gtest/gtest.h>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv {
namespace {

TEST(Text, GraphemesCountAndCut) {
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("abc"), 3u);
  EXPECT_EQ(graphemeCount("e\xCC\x81"), 1u);                         // e + combining acute
  EXPECT_EQ(graphemeCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up + skin tone
  EXPECT_EQ(graphemePrefix("ae\xCC\x81z", 2), "ae\xCC\x81");
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
}

TEST(Text, TrimAndCase) {
  EXPECT_EQ(trimWhitespace("\xE2\x80\x83 \t hi there\n\xC2\xA0"), "hi there");  // em space, NBSP
  EXPECT_EQ(trimWhitespace("\xE2\x80\x8B"
                           "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not White_Space
  EXPECT_EQ(caseFold("Stra\xC3\x9F"
                     "E"),
            "strasse");
  EXPECT_EQ(toUpper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
}

TEST(Text, RegexIsAnchored) {
  Regex r("[a-z]{3}");
  EXPECT_TRUE(r.fullMatch("abc"));
  EXPECT_FALSE(r.fullMatch("abcd"));
  EXPECT_FALSE(r.fullMatch("abc\n"));
  EXPECT_TRUE(r.find("xxabcxx"));
  EXPECT_TRUE(fullMatch("ab", "AB", Regex::CaseInsensitive));
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(isValidUtf8("h\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("\xC3"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(toUtf8(toUtf16("\xF0\x9F\x98\x80")), "\xF0\x9F\x98\x80");
}

TEST(Json, TypedReadersKeepKindsApart) {
  auto v = parseJson(R"({"i": 5, "f": 5.0, "b": true, "s": "x", "o": {}, "a": [], "big": 18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonInt(*v, "i"), 5);
  EXPECT_EQ(jsonInt(*v, "f"), 5);
  EXPECT_FALSE(jsonInt(*v, "b"));
  EXPECT_FALSE(jsonInt(*v, "big"));
  EXPECT_EQ(jsonNumber(*v, "f"), 5.0);
  EXPECT_EQ(jsonNumber(*v, "i"), 5.0);
  EXPECT_FALSE(jsonNumber(*v, "b"));
  EXPECT_EQ(jsonBool(*v, "b"), true);
  EXPECT_FALSE(jsonBool(*v, "i"));
  EXPECT_EQ(jsonString(*v, "s"), "x");
  EXPECT_FALSE(jsonString(*v, "missing"));
  EXPECT_TRUE(jsonObject(*v, "o"));
  EXPECT_FALSE(jsonObject(*v, "a"));
  EXPECT_TRUE(jsonArray(*v, "a"));
  EXPECT_FALSE(jsonString(Json::array({1}), "s"));
}

TEST(Json, ParseRefusesGarbageAndDumpNeverThrows) {
  EXPECT_FALSE(parseJson("{} x"));
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("{\"a\":\"\xC3\"}"));
  // The whole text is read: a NUL byte ends nothing, wherever it stands.
  using namespace std::string_literals;
  for (const std::string& text : {"{\"t\":\"move\",\"x\":0.5}\0garbage"s, "{}\0"s, "\0{}"s, "[1,\0 2]"s, "\"a\0b\""s}) {
    EXPECT_FALSE(parseJson(text)) << ::testing::PrintToString(text);
    EXPECT_FALSE(parseJsonWithReason(text));
  }
  Json j = std::string("bad \xC3 byte");
  EXPECT_NO_THROW(dumpJson(j));
}

TEST(Json, IntegersAreReadByValue) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"5", 5},
      {"5.0", 5},
      {"5e0", 5},
      {"50e-1", 5},
      {"-0.0", 0},
      {"-7.000", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775808.0", INT64_MIN},
      {"5.5", std::nullopt},
      {"1e-300", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775808.0", std::nullopt},  // 2^63 is a double but not an int64
      {"1e19", std::nullopt},
      {"-1e19", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parseJson(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(asInt(*v), c.expected) << c.text;
    EXPECT_EQ(jsonInt(Json{{"k", *v}}, "k"), c.expected) << c.text;
  }
}

std::string nested(size_t depth, bool closed) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close += i % 2 ? "}" : "]";
  }
  return closed ? open + "1" + std::string(close.rbegin(), close.rend()) : open;
}

TEST(Json, NestingDepthIsBounded) {
  auto deepest = parseJson(nested(kJsonMaxDepth, true));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(*parseJson(dumpJson(*deepest)), *deepest);
  EXPECT_EQ(*parseJson(R"({"type":"x","body":)" + nested(kJsonMaxDepth - 1, true) + "}"),
            (Json{{"type", "x"}, {"body", *parseJson(nested(kJsonMaxDepth - 1, true))}}));

  for (const std::string& text : {nested(kJsonMaxDepth + 1, true), nested(100000, true), nested(100000, false),
                                  R"({"type":"x","body":)" + nested(kJsonMaxDepth, true) + "}"}) {
    EXPECT_FALSE(parseJson(text)) << text.size();
    auto explained = parseJsonWithReason(text);
    ASSERT_FALSE(explained);
    EXPECT_NE(explained.error().find("deeper"), std::string::npos) << explained.error();
  }
  auto explained = parseJsonWithReason("{\"a\":");
  ASSERT_FALSE(explained);
  EXPECT_NE(explained.error().find("parse error"), std::string::npos) << explained.error();
}

}  // namespace
}  // namespace qv
