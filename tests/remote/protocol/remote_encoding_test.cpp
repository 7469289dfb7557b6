/*
 * Pins the text forms that both ends of the remote link must agree on: base64url, identifiers,
 * canonical JSON, Crockford codes, masked email hints and the wire tables. Encoders are checked
 * against literal output and decoders against near misses, since a reader that took two spellings
 * of one value would break comparisons and hashes. Invalid input yields an empty optional or false
 * here, not a repaired value. The cases are independent of each other; random bytes serve only for
 * round trips and fresh ids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/base/json.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {
namespace {

using namespace RemoteCrypto;

TEST(RemoteBase64Url, EncodesUnpaddedAndReadsOnlyTheCanonicalForm) {
  EXPECT_EQ(base64UrlEncode({}), "");
  // The 16 bits split into 62, 63 and 60, with two zero bits filling the last group, which gives
  // "-", "_" and "8".
  EXPECT_EQ(base64UrlEncode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64UrlEncode(Bytes(65, 1)).size(), 87u);
  EXPECT_EQ(base64UrlEncode(Bytes(12, 1)).size(), 16u);

  EXPECT_EQ(unb64url("AA"), Bytes{0});
  EXPECT_EQ(unb64url("-_8"), (Bytes{0xfb, 0xff}));
  // "AB" and "AAF" set bits that no byte uses, so they would be second spellings of other texts.
  // Lengths of 1, 5 and 9 leave a single character, which is too few bits for a byte. Empty text
  // is refused although the encoder produces it.
  for (const char* bad : {"", "AB", "AA==", "AA=", "+w", "/w", "AA A", " AA", "A", "AAAAA", "AAAAAAAAA", "AB\n", "AAF",
                          "\xc3\xa9\xc3\xa9"})
    EXPECT_FALSE(unb64url(bad)) << bad;

  Bytes b32(32, 7), b31(31, 7), b33(33, 7);
  // The second argument demands an exact byte count, and one byte either way fails.
  EXPECT_TRUE(unb64url(base64UrlEncode(b32), 32));
  EXPECT_FALSE(unb64url(base64UrlEncode(b31), 32));
  EXPECT_FALSE(unb64url(base64UrlEncode(b33), 32));
  // The third argument caps the text length, not the byte count: 32 bytes take 43 characters, so
  // 42 is too low.
  EXPECT_FALSE(unb64url(base64UrlEncode(b32), std::nullopt, 42));
  EXPECT_TRUE(unb64url(base64UrlEncode(b32), std::nullopt, 43));

  // Covers all three remainders modulo 3, so each possible tail length is round-tripped. Zero
  // bytes is the one case that does not come back.
  for (size_t n = 0; n < 70; ++n) {
    Bytes data = randomBytes(n);
    EXPECT_EQ(n == 0 ? std::optional<Bytes>() : std::optional<Bytes>(data), unb64url(base64UrlEncode(data))) << n;
  }
}

TEST(RemoteIdentifiers, LowerCaseUuidFormOnly) {
  EXPECT_TRUE(isUUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(isUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(isUUID("0f8fad5bd9cb469fa16570867728950e"));
  // Still 36 characters, but the first hyphen sits one place late, so checking the length alone
  // would pass it.
  EXPECT_FALSE(isUUID("0f8fad5bd-9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(isUUID("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_FALSE(isUUID("0f8fad5b-d9cb-469f-a165-70867728950e "));
  std::string id = newID();
  EXPECT_TRUE(isUUID(id));
  EXPECT_NE(id, newID());
  EXPECT_EQ(hex(Bytes{0x00, 0xab, 0xff}), "00abff");
}

TEST(RemoteCanonicalJson, WritesTheOneFormOrNothing) {
  // An empty text means the value has no canonical form and must be refused.
  struct Case {
    Json value;
    std::optional<std::string> text;
  };
  // Integers stop at 2^53 - 1, the last point where a double still tells neighbours apart. Doubles
  // with a whole value print as integers, so 3.0 gives "3" and -0.0 gives "0", while fractions are
  // refused. One bad value deep inside refuses the whole document.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {1, "1"},
      {-1, "-1"},
      {int64_t(9007199254740991), "9007199254740991"},
      {int64_t(-9007199254740991), "-9007199254740991"},
      {int64_t(9007199254740992), std::nullopt},
      {int64_t(-9007199254740992), std::nullopt},
      {uint64_t(18446744073709551615ull), std::nullopt},
      {3.0, "3"},
      {-0.0, "0"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, std::nullopt},
      {1.5, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::array({1, true, nullptr, "x"}), "[1,true,null,\"x\"]"},
      {Json::array({1, 2, 2.5}), std::nullopt},
      {Json::array({1, 2, Json::binary({1, 2})}), std::nullopt},
      {Json{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}}, "{\"B\":3,\"a\":2,\"aa\":4,\"b\":1}"},
      {Json{{"k", Json{{"z", 1.5}}}}, std::nullopt},
      // U+FF5E (one UTF-16 unit above the surrogates) sorts after U+1F600 (a surrogate pair).
      {Json{{"\uff5e", 1}, {"\U0001F600", 2}}, "{\"\U0001F600\":2,\"\uff5e\":1}"},
      {Json{{"x", "\xff"}}, std::nullopt},
      {Json{{"a/b", "c/d"}}, "{\"a/b\":\"c/d\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalJSON(c.value), c.text) << c.value.dump();
  EXPECT_EQ(canonicalData(Json{{"a", 1}}), (Bytes{'{', '"', 'a', '"', ':', '1', '}'}));
  EXPECT_FALSE(canonicalData(1.5));
}

// Built by moves only: copying or printing a deep value would itself recurse per level.
Json nested(size_t levels, bool objects) {
  // The scalar 1 sits innermost and is not counted as a level, so levels = 0 returns just that
  // number.
  Json v = 1;
  for (size_t i = 0; i < levels; ++i) {
    Json outer = objects ? Json::object() : Json::array();
    if (objects) {
      outer["k"] = std::move(v);
    } else {
      outer.push_back(std::move(v));
    }
    v = std::move(outer);
  }
  return v;
}

TEST(RemoteCanonicalJson, NestingDeeperThanTheLimitHasNoCanonicalForm) {
  for (bool objects : {false, true}) {
    auto atLimit = canonicalJSON(nested(canonicalMaxDepth, objects));
    // Stops here on failure, because the size check below reads through the optional.
    ASSERT_TRUE(atLimit) << objects;
    // Each object level adds the six characters of {"k":} and each array level two, plus one for
    // the innermost digit. Three object levels give 19.
    EXPECT_EQ(atLimit->size(), (objects ? 6 : 2) * canonicalMaxDepth + 1) << objects;
    // One level more must fail, which fixes the limit exactly for both container kinds.
    EXPECT_FALSE(canonicalJSON(nested(canonicalMaxDepth + 1, objects))) << objects;
    // Far deeper than any stack would hold one frame per level.
    EXPECT_FALSE(canonicalJSON(nested(200000, objects))) << objects;
  }
}

TEST(RemoteCanonicalJson, OrdersKeysByUtf16CodeUnits) {
  EXPECT_TRUE(utf16Less("a", "aa"));
  EXPECT_TRUE(utf16Less("B", "a"));
  // U+1F600 is the pair D83D DE00, which sorts below E000. Comparing UTF-8 bytes would give the
  // opposite order, as F0 is above EE.
  EXPECT_TRUE(utf16Less("\U0001F600", "\uE000"));
  EXPECT_FALSE(utf16Less("\uE000", "\U0001F600"));
  // U+10000 begins with D800, just one above D7FF.
  EXPECT_TRUE(utf16Less("\uD7FF", "\U00010000"));
  // Both share the high surrogate D800, so the low one decides: DC00 before DC01.
  EXPECT_TRUE(utf16Less("\U00010000", "\U00010001"));
  // The order is strict, so equal keys are not less than each other.
  EXPECT_FALSE(utf16Less("a", "a"));
}

TEST(RemoteCanonicalJson, QuoteEscapesOnlyWhatItMust) {
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("\n\r\t\b\f"), "\"\\n\\r\\t\\b\\f\"");
  // Control characters without a short escape use four lower-case hex digits.
  EXPECT_EQ(quote(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
  // The explicit length is needed because a plain literal would end at the zero byte.
  EXPECT_EQ(quote(std::string("\0", 1)), "\"\\u0000\"");
  // Slash, DEL and the two Unicode line separators pass through raw. Escaping them would change
  // the canonical bytes.
  EXPECT_EQ(quote("/\x7f\u2028\u2029"), "\"/\x7f\u2028\u2029\"");
  EXPECT_EQ(quote("\U0001F600"), "\"\xF0\x9F\x98\x80\"");
}

TEST(RemoteCrockford, BlocksCodesAndTypedInput) {
  // Five bytes are 40 bits, which make exactly eight characters of five bits; any other input size
  // is refused.
  EXPECT_EQ(crockford40(Bytes(5, 0)), "00000000");
  EXPECT_EQ(crockford40(Bytes(5, 0xff)), "ZZZZZZZZ");
  EXPECT_FALSE(crockford40(Bytes(4, 0)));
  EXPECT_FALSE(crockford40(Bytes(6, 0)));
  for (int i = 0; i < 20; ++i) {
    Bytes b = randomBytes(5);
    EXPECT_EQ(uncrockford40(*crockford40(b)), b);
  }

  EXPECT_EQ(normalizeCode(" ab-cd "), "ABCD");
  // Letters easily mistaken for digits are mapped: o to 0, and i and l to 1.
  EXPECT_EQ(normalizeCode("oil"), "011");
  // Spaces and hyphens are dropped, but a tab is not. Input with nothing left after dropping is
  // refused, as is u, which the alphabet lacks.
  for (const char* bad : {"u", " - ", "", "AB.C", "A\tB", "\xc3\xa9"}) EXPECT_FALSE(normalizeCode(bad)) << bad;

  // Decoding normalises first, so lower case and separators are accepted, but exactly eight
  // characters must remain.
  EXPECT_EQ(uncrockford40("zzzz-zzzz"), Bytes(5, 0xff));
  EXPECT_EQ(uncrockford40("0000 0000"), Bytes(5, 0));
  EXPECT_FALSE(uncrockford40("0000000"));
  EXPECT_FALSE(uncrockford40("000000000"));

  // The typed part must be four characters. It is normalised and put before the eight that encode
  // the five bytes, giving twelve.
  EXPECT_EQ(typedCode("ab1c", Bytes(5, 0)), "AB1C00000000");
  EXPECT_FALSE(typedCode("ab1", Bytes(5, 0)));
  EXPECT_FALSE(typedCode("ab1cd", Bytes(5, 0)));
  EXPECT_FALSE(typedCode("ab1c", Bytes(4, 0)));
}

TEST(RemoteEmailHint, MasksOrRefuses) {
  // Keeps the first letter of the name and of the domain, plus the last label. The mask is three
  // bullets whatever the length, so it does not reveal how long the name is.
  EXPECT_EQ(emailHint("alice@example.com"), "a\u2022\u2022\u2022@e\u2022\u2022\u2022.com");
  EXPECT_EQ(emailHint(" \tAlice@Example.COM\t "), "a\u2022\u2022\u2022@e\u2022\u2022\u2022.com");
  EXPECT_EQ(emailHint("bo@mail.example.co.uk"), "b\u2022\u2022\u2022@m\u2022\u2022\u2022.uk");
  // Refuses anything without exactly one @, a name before it and a dotted domain free of empty
  // labels.
  for (const char* bad :
       {"alice", "a@b@c.com", "@example.com", "alice@example", "alice@.example.com", "alice@example.com.", ""})
    EXPECT_FALSE(emailHint(bad)) << bad;
}

TEST(RemoteWire, LifetimesByTypeAndBody) {
  struct Case {
    const char* type;
    std::optional<Json> body;
    int64_t seconds;
  };
  // Among these cases the body matters only for routine.action, where the exact string "run-now"
  // shortens a day to 60 seconds. A body that is missing, not an object or holds another type
  // keeps the day. Types match by case, and unlisted ones get 60.
  const Case cases[] = {
      {"chat.send", std::nullopt, 43200},
      {"chat.send", Json{{"action", "run-now"}}, 43200},
      {"run.retry", Json::object(), 43200},
      {"chat.mark_read", std::nullopt, 86400},
      {"run.cancel", std::nullopt, 86400},
      {"approval.decide", std::nullopt, 1800},
      {"routine.action", Json{{"action", "run-now"}}, 60},
      {"routine.action", Json{{"action", "RUN-NOW"}}, 86400},
      {"routine.action", Json{{"action", 1}}, 86400},
      {"routine.action", Json::object(), 86400},
      {"routine.action", Json::array({"run-now"}), 86400},
      {"routine.action", std::nullopt, 86400},
      {"Chat.send", std::nullopt, 60},
      {"screen.start", std::nullopt, 60},
      {"state.sync", std::nullopt, 60},
  };
  // A missing body is passed as a null pointer, which is different from an empty object.
  for (const auto& c : cases) EXPECT_EQ(RemoteWire::lifetime(c.type, c.body ? &*c.body : nullptr), c.seconds) << c.type;
}

TEST(RemoteWire, ScopeTablesAndLabels) {
  EXPECT_EQ(RemoteWire::directionInfo("d2m"), "qv-remote/v1/d2m");
  // The label is plain concatenation, with no check that the direction is a known one.
  EXPECT_EQ(RemoteWire::directionInfo(""), "qv-remote/v1/");
  // Compares a vector, so the order of the scopes is fixed as well as their names.
  EXPECT_EQ(RemoteWire::allScopes(), (std::vector<std::string>{"view", "chat", "approve", "routines", "voice",
                                                               "screen_view", "screen_control"}));
  // The exact count makes adding or removing a command fail here until the test is updated too.
  EXPECT_EQ(RemoteWire::commandScopes().size(), 13u);
  for (const auto& [type, scope] : RemoteWire::commandScopes()) {
    // These two scopes exist in the full list, but no command may be mapped to them.
    EXPECT_NE(scope, "voice");
    EXPECT_NE(scope, "screen_control");
  }
  EXPECT_EQ(RemoteWire::ackReasons().size(), 16u);
  for (const char* r : {"duplicate", "expired", "unknown_device"}) EXPECT_FALSE(RemoteWire::ackReasons().count(r));
}

TEST(RemoteLinkError, EqualityByCodeAndMessage) {
  // A separately built error equals the shared constant, so callers can compare by value. The next
  // check shows that the code alone is not enough.
  EXPECT_EQ(RemoteLinkError("rate_limited", RemoteLinkError::rateLimited.message()), RemoteLinkError::rateLimited);
  EXPECT_FALSE(RemoteLinkError("rate_limited", "Other.") == RemoteLinkError::rateLimited);
  EXPECT_EQ(RemoteLinkError::notAllowed.message(), "This account can't pair a phone from this Mac.");
}

}  // namespace
}  // namespace qv
