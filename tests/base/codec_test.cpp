/*
 * Checks the text codecs and UUID forms against fixed vectors, round trips and OpenSSL's encoder.
 * The decoders must refuse any second spelling of the same bytes, so the rejection lists matter as
 * much as the round trips.
 */
#include "native/base/codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "native/base/uuid.h"

namespace qv {
namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonical) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string enc = base64Encode(asBytes(s));
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(toString(*dec), s);
  }
  EXPECT_EQ(base64Encode(asBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(asBytes("fo")), "Zm8=");
  // In "Zm9=" the 9 is 61, binary 111101, and its low two bits belong to no byte; only 8, binary
  // 111100, leaves them zero. "Zh==" has the same flaw in four spare bits.
  for (const char* bad : {"Zm8", "Zm9=", "Zm==", "Zg=", "Z===", "Zm8=\n", " Zm8=", "Zm-=", "Zm_8", "Zm8==", "=Zm8",
                          "Zh==", "Zm9vYmFy=", "Zm8=Zm8="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Base64, AgreesWithOpenSslAtEveryLength) {
  // Lengths around each step of the wide and narrow encoders, both alphabets.
  Bytes data(300);
  // The shift term keeps the pattern from repeating after 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 167 + (i >> 3) * 29);
  for (size_t n = 0; n < data.size(); ++n) {
    std::string expected(4 * ((n + 2) / 3), '\0');
    // OpenSSL also writes a terminating NUL, which lands on the string's own terminator.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(), static_cast<int>(n));
    std::span<const uint8_t> part(data.data(), n);
    ASSERT_EQ(base64Encode(part), expected) << n;
    std::string url = expected;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    // For n = 0 the search gives npos, and adding 1 wraps to 0, so the empty string stays empty.
    url.erase(url.find_last_not_of('=') + 1);
    ASSERT_EQ(base64UrlEncode(part), url) << n;
    ASSERT_EQ(base64Decode(expected), Bytes(part.begin(), part.end())) << n;
  }
}

TEST(Base64Url, UnpaddedStrict) {
  Bytes b{0xfb, 0xff, 0xfe};
  // The bits regroup as 62, 63, 63, 62, covering both characters where the alphabets differ.
  EXPECT_EQ(base64UrlEncode(b), "-__-");
  EXPECT_EQ(base64UrlEncode(asBytes("fo")), "Zm8");
  ASSERT_TRUE(base64UrlDecode("Zm8"));
  for (const char* bad : {"Zm8=", "Zm9", "Z", "Zm+8", "Zm/8", "Zh", "Zm8 "}) EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(Hex, CaseRules) {
  Bytes b{0x00, 0xab, 0xff};
  EXPECT_EQ(hexEncode(b), "00abff");
  EXPECT_EQ(*hexDecode("00abff"), b);
  EXPECT_FALSE(hexDecode("00ABFF"));
  EXPECT_EQ(*hexDecode("00ABff", true), b);
  EXPECT_FALSE(hexDecode("0ab"));
  EXPECT_FALSE(hexDecode("0g"));
}

TEST(Uuid, FormsAndVersionBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Uuid u = Uuid::random();
    std::string t = u.token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(u.lower()[14], '4');
    // Index 19 starts the fourth group; its top bits must be 10, hence 8 to b.
    EXPECT_NE(std::string("89ab").find(u.lower()[19]), std::string::npos);
    EXPECT_EQ(*Uuid::parse(u.upper()), u);
    EXPECT_EQ(*Uuid::parse(u.lower()), u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_FALSE(Uuid::parse("00000000-0000-0000-0000-00000000000"));
  // The length is right at 36, but the first hyphen comes after 12 digits.
  EXPECT_FALSE(Uuid::parse("000000000000-0000-0000-0000-00000000"));
  EXPECT_FALSE(Uuid::parse("g0000000-0000-0000-0000-000000000000"));
}

}  // namespace
}  // namespace qv
