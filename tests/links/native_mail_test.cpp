/*
 * Checks that NativeMail::url builds a mailto: link for one plain address and gives nothing for
 * other recipients or oversized text. Links with awkward characters are parsed and decoded again
 * through UriComponents, so recipient, subject and body are compared by meaning and not by how
 * they were escaped.
 */
#include "native/links/native_mail.h"

#include <gtest/gtest.h>

#include "native/base/uri_components.h"

namespace qv {
namespace {

struct ReadBack {
  std::string to;
  std::map<std::string, std::string> query;
  bool hasQuery = false;
};

// A link that does not parse fails the test and gives an empty result. A path that cannot be
// decoded shows up as "?", which matches no expected recipient.
ReadBack readBack(const std::string& link) {
  auto parts = UriComponents::parse(link);
  EXPECT_TRUE(parts) << link;
  if (!parts) return {};
  EXPECT_EQ(parts->scheme, "mailto");
  ReadBack r;
  r.to = parts->decodedPath().value_or("?");
  r.hasQuery = parts->query.has_value();
  auto items = parts->queryItems();
  EXPECT_TRUE(items);
  if (items) {
    for (const auto& item : *items) r.query[item.first] = item.second;
  }
  return r;
}

TEST(NativeMail, BuildsLinksThatReadBackUnchanged) {
  // Empty subject and body leave out their parameters, and with both empty the question mark goes
  // too.
  auto plain = NativeMail::url("ann@example.com", "", "");
  EXPECT_EQ(plain, "mailto:ann@example.com");

  auto subjectOnly = NativeMail::url("ann@example.com", "Hi", "");
  EXPECT_EQ(subjectOnly, "mailto:ann@example.com?subject=Hi");

  // Unescaped, the & would start a new parameter and the # would end the query; the + must come
  // back as a plus and not as a space.
  std::string tricky = "a&b=c #1 100% + more\r\nnext line?";
  auto link = NativeMail::url("jörg+tag@exämple.co.uk", tricky, "Body & more = yes\n#end");
  ASSERT_TRUE(link);
  auto r = readBack(*link);
  EXPECT_EQ(r.to, "jörg+tag@exämple.co.uk");
  EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"subject", tricky}, {"body", "Body & more = yes\n#end"}}));

  auto bodyOnly = readBack(NativeMail::url("a@b.c", "", "x").value());
  EXPECT_EQ(bodyOnly.query, (std::map<std::string, std::string>{{"body", "x"}}));
}

TEST(NativeMail, Bounds) {
  // The domain part takes 12 bytes, so 242 a's reach the limit of 254 and one more exceeds it.
  std::string local(254 - std::string("@example.com").size(), 'a');
  EXPECT_TRUE(NativeMail::url(local + "@example.com", "", ""));
  EXPECT_FALSE(NativeMail::url(local + "a@example.com", "", ""));
  // Bytes, not characters: "ö" is two bytes.
  std::string umlauts;
  for (int i = 0; i < 122; ++i) umlauts += "ö";  // 256 bytes with the domain
  // Only 134 characters, so a limit counted in characters would accept it.
  EXPECT_FALSE(NativeMail::url(umlauts + "@example.com", "", ""));

  std::string family = "👨‍👩‍👧";  // one character of several scalars
  std::string s200, s2000;
  for (int i = 0; i < 200; ++i) s200 += family;
  for (int i = 0; i < 2000; ++i) s2000 += "é";
  // Subject and body are limited by visible characters, 200 and 2000, although the emoji alone
  // takes 18 bytes.
  EXPECT_TRUE(NativeMail::url("a@b.c", s200, s2000));
  EXPECT_FALSE(NativeMail::url("a@b.c", s200 + "x", ""));
  EXPECT_FALSE(NativeMail::url("a@b.c", "", s2000 + "x"));
}

// Characters with a meaning in a mailto link, such as ?, & and the comma, are refused in the
// recipient, not escaped. Subject and body are valid here, so the recipient alone decides.
TEST(NativeMail, RefusesAnythingButOnePlainRecipient) {
  for (std::string to : {"",
                         "ann@example",
                         "ann@@example.com",
                         "a@b@c.com",
                         "ann @example.com",
                         "ann\t@example.com",
                         "@example.com",
                         "ann@.com",
                         "ann@example.",
                         "ann?@example.com",
                         "ann,bob@example.com",
                         "ann@exa:mple.com",
                         "ann%40@example.com",
                         "ann/x@example.com",
                         "ann@example.com\n",
                         "ann&cc=x@example.com",
                         "ann#@example.com",
                         "ann;@example.com",
                         "<ann@example.com>",
                         "\"ann\"@example.com",
                         "ann'@example.com",
                         "ann\\@example.com"}) {
    EXPECT_FALSE(NativeMail::url(to, "s", "b")) << to;
  }
}

}  // namespace
}  // namespace qv
