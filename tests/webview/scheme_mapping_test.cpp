// Private-scheme URLs and the reserved loopback names they are fetched at.

#include <gtest/gtest.h>

#include "native/platform/chromium/chromium_web_view.h"

namespace qv {
namespace {

TEST(SchemeMapping, RoundTripsAndRefusals) {
  const std::set<std::string> schemes{"qvscreen"};
  struct Case {
    std::string privateURL, loopback;
  } cases[] = {
      {"qvscreen://frame?after=3", "http://qvscreen.localhost/frame?after=3"},
      {"qvscreen://frame/", "http://qvscreen.localhost/frame/"},
      {"qvscreen://frame/a/b#x", "http://qvscreen.localhost/frame/a/b#x"},
      {"qvscreen://", "http://qvscreen.localhost/"},
  };
  // The page shim maps a fetch by putting the scheme's prefix in place of its start; that
  // must give what schemeToLoopback gives.
  const auto prefixes = loopbackPrefixes(schemes);
  ASSERT_EQ(prefixes.size(), 1u);
  const std::string start = "qvscreen://";
  for (const auto& c : cases) {
    EXPECT_EQ(schemeToLoopback(c.privateURL, schemes), c.loopback);
    EXPECT_EQ(loopbackToScheme(c.loopback, schemes), c.privateURL);
    EXPECT_EQ(prefixes.at("qvscreen") + c.privateURL.substr(start.size()), c.loopback) << c.privateURL;
  }
  EXPECT_EQ(schemeToLoopback("QVSCREEN://frame", schemes), "http://qvscreen.localhost/frame");
  for (std::string other : {"http://127.0.0.1:4174/", "other://frame", "qvscreen:frame", ""})
    EXPECT_EQ(schemeToLoopback(other, schemes), std::nullopt) << other;
  for (std::string other :
       {"http://other.localhost/frame", "https://qvscreen.localhost/frame", "http://qvscreen.localhost.evil/frame",
        "http://xqvscreen.localhost/", "http://localhost/", "http://qvscreen.localhost:80/frame",
        "http://u@qvscreen.localhost/frame", "http://qvscreen.localhost\\@other/frame"})
    EXPECT_EQ(loopbackToScheme(other, schemes), std::nullopt) << other;
}

}  // namespace
}  // namespace qv
