/*
 * Pins down how strictly values from the wire are read: which session ids are well formed, and
 * which JSON values count as a boolean, an integer or a number. The readers take a pointer, so an
 * absent value and one of the wrong type both come back as nullopt. The last test fixes names, a
 * message and the STUN fallback that other code relies on as exact text.
 */
#include "native/remote/share_commands/screen_wire.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

TEST(ScreenWire, SessionIds) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted rows cover the four variant digits 8, 9, a and b; most refused rows break a
  // single rule.
  const Case cases[] = {
      {"3f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f60", true},   {"3f2c8a1e-5b7d-4c9e-9a1f-0b2c3d4e5f60", true},
      {"3f2c8a1e-5b7d-4c9e-aa1f-0b2c3d4e5f60", true},   {"3f2c8a1e-5b7d-4c9e-ba1f-0b2c3d4e5f60", true},
      {"3F2C8A1E-5B7D-4C9E-8A1F-0B2C3D4E5F60", false},   // upper case
      {"3f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5F60", false},   // one upper-case digit
      {"3f2c8a1e-5b7d-1c9e-8a1f-0b2c3d4e5f60", false},   // version 1
      {"3f2c8a1e-5b7d-4c9e-ca1f-0b2c3d4e5f60", false},   // variant c
      {"3f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f6", false},    // 35 characters
      {"3f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f600", false},  // 37 characters
      {"3f2c8a1e5b7d4c9e8a1f0b2c3d4e5f60", false},       // no hyphens
      {"3f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5g60", false},   // not hexadecimal
      {"3f2c8a1e+5b7d-4c9e-8a1f-0b2c3d4e5f60", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenWire::isSessionID(c.text), c.ok) << c.text;
}

TEST(ScreenWire, ValueChecks) {
  auto j = [](const char* text) { return Json::parse(text); };
  // Neither 1 nor the string "true" is coerced to a boolean.
  const Json t = true, one = 1, str = "true", null = nullptr;
  EXPECT_EQ(ScreenWire::boolean(&t), true);
  EXPECT_EQ(ScreenWire::boolean(&one), std::nullopt);
  EXPECT_EQ(ScreenWire::boolean(&str), std::nullopt);
  EXPECT_EQ(ScreenWire::boolean(&null), std::nullopt);
  EXPECT_EQ(ScreenWire::boolean(nullptr), std::nullopt);

  struct IntCase {
    const char* json;
    std::optional<int64_t> value;
  };
  // Whole values pass even when written as floats, and the magnitude must stay below 10^12,
  // however the number is spelled. The two 64-bit extremes guard the range check itself: the
  // unsigned maximum would turn into -1 if cast to signed first, and the signed minimum has no
  // positive counterpart to compare.
  const IntCase ints[] = {
      {"1920", 1920},
      {"1920.0", 1920},
      {"1920.5", std::nullopt},
      {"true", std::nullopt},
      {"999999999999", 999999999999},
      {"-999999999999", -999999999999},
      {"1000000000000", std::nullopt},
      {"1e12", std::nullopt},
      {"-1e12", std::nullopt},
      {"-5", -5},
      {"-0.0", 0},
      {"18446744073709551615", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"1e300", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"[5]", std::nullopt},
  };
  for (const auto& c : ints) {
    Json v = j(c.json);
    EXPECT_EQ(ScreenWire::integer(&v), c.value) << c.json;
  }
  EXPECT_EQ(ScreenWire::integer(nullptr), std::nullopt);

  // Infinity and NaN are built in code because JSON text cannot spell them. The last value exceeds
  // the signed 64-bit range, so it is held as unsigned and must still read as a positive double.
  const Json quarter = 0.25, f = false, s1 = "1", inf = std::numeric_limits<double>::infinity(),
             nan = std::numeric_limits<double>::quiet_NaN(), big = 12345678901234567890ull;
  EXPECT_EQ(ScreenWire::number(&quarter), 0.25);
  EXPECT_EQ(ScreenWire::number(&f), std::nullopt);
  EXPECT_EQ(ScreenWire::number(&s1), std::nullopt);
  EXPECT_EQ(ScreenWire::number(&inf), std::nullopt);
  EXPECT_EQ(ScreenWire::number(&nan), std::nullopt);
  EXPECT_EQ(ScreenWire::number(&big), 12345678901234567890.0);
}

TEST(ScreenWire, ConstantsAndReasons) {
  EXPECT_EQ(ScreenWire::scopes[0], "screen_view");
  EXPECT_EQ(ScreenWire::scopes[1], "screen_control");
  EXPECT_TRUE(ScreenWire::isCommand("screen.keepalive"));
  EXPECT_FALSE(ScreenWire::isCommand("state.sync"));
  EXPECT_TRUE(ScreenWire::isEndReason("asleep"));
  EXPECT_FALSE(ScreenWire::isEndReason("capture"));
  // The escaped bytes are the UTF-8 form of the right arrow, so the comparison does not depend on
  // the source file's encoding.
  EXPECT_EQ(ScreenWire::sharingOffMessage,
            "Turn on Desktop sharing in Quorvel \xE2\x86\x92 Settings \xE2\x86\x92 Phone on your Mac.");
  Json stun = ScreenWire::stunFallback("stun.example.net");
  EXPECT_EQ(stun, Json::parse(R"([{"urls":"stun:stun.example.net:3478"}])"));
  // The default host is left open here; only the port and the shape of the entry are checked.
  EXPECT_TRUE(ScreenWire::stunFallback()[0]["urls"].get<std::string>().ends_with(":3478"));
}

}  // namespace
}  // namespace qv
