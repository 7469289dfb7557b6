/*
 * Pins down how the address text of a browser is reduced to scheme, host and path, and how much
 * more it tolerates than the strict link parser. Scheme and host come back in lower case, the path
 * keeps its case with valid escapes decoded, and user info, port, query and fragment are dropped.
 */
#include "native/base/browser_address.h"

#include <gtest/gtest.h>

#include "native/base/uri_components.h"

namespace qv {
namespace {

TEST(BrowserAddress, ReadsWhatABrowserHolds) {
  struct Case {
    const char* text;
    std::optional<BrowserAddress> expected;
  };
  using A = BrowserAddress;
  const Case cases[] = {
      {"HTTPS://Docs.Example.COM/Team/R%C3%A9sum%C3%A9?q=1#top", A{"https", "docs.example.com", "/Team/Résumé"}},
      {"https://jira.example.com/browse/{KEY}|x[1]^`?a=[b]", A{"https", "jira.example.com", "/browse/{KEY}|x[1]^`"}},
      {"https://user:pw@Host.example:8443/a", A{"https", "host.example", "/a"}},
      {"http://[::1]:8080/p", A{"http", "[::1]", "/p"}},
      {"https://a.org", A{"https", "a.org", ""}},
      {"https://a.org?x#y", A{"https", "a.org", ""}},
      {"https://a.org/100%/%zz", A{"https", "a.org", "/100%/%zz"}},  // bad escapes stay as written
      {"https://a.org/%FF", A{"https", "a.org", "/%FF"}},            // an escape that is not UTF-8 too
      {"https:///nohost", A{"https", "", "/nohost"}},
      {"file:///Users/me/page.html", A{"file", "", "/Users/me/page.html"}},
      {"about:blank", A{"about", std::nullopt, "blank"}},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
      {"1http://a.org/", std::nullopt},
      {"https://a.org/a b", std::nullopt},
      {"https://a.org/\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserAddress::read(c.text), c.expected) << c.text;
}

TEST(BrowserAddress, DeepLinksStayStrict) {
  // The same text that a browser may show is no valid link from another program.
  for (const char* text : {"https://a.org/{x}", "https://a.org/a|b", "https://a.org/[1]"}) {
    EXPECT_TRUE(BrowserAddress::read(text)) << text;
    EXPECT_FALSE(UriComponents::parse(text)) << text;
  }
}

}  // namespace
}  // namespace qv
