// Which web views the platform bundle hands out.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "native/platform/headless/headless_platform.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

TEST(WebViewChoice, ChromiumOnlyWhenAskedAndStartedElseHeadless) {
  // Matching is exact: a capital letter or leading space is refused, while unset and empty both
  // mean headless.
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> chromium;  // nothing: refused
  } cases[] = {{"chromium", true},         {std::nullopt, false},      {"", false},
               {"headless", false},        {"Chromium", std::nullopt}, {"bogus", std::nullopt},
               {" chromium", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "unset");
    Environment env;
    // Leaving the key out keeps the unset case distinct from the one set to an empty string.
    if (c.value) env["QV_WEB_VIEW"] = *c.value;
    auto wanted = HeadlessPlatform::wantsChromium(env);
    // Stops here on a mismatch, since the branch below dereferences both optionals.
    ASSERT_EQ(wanted.ok(), c.chromium.has_value());
    if (wanted)
      EXPECT_EQ(*wanted, *c.chromium);
    else
      EXPECT_EQ(wanted.error(), "it is neither headless nor chromium");
  }

  HeadlessPlatform platform({});
  EXPECT_EQ(platform.platform().webViews, &platform.webViews);
  ManualClock clock;
  ManualExecutor main(clock);
  ChromiumOptions options;
  options.executable = "/nonexistent/chromium";
  // The path names no real executable, so the start fails and the returned problem must quote it.
  auto problem = platform.useChromium(main, options);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("/nonexistent/chromium"), std::string::npos) << *problem;
  // A failed start must leave the headless views in place, not a half-made replacement.
  EXPECT_EQ(platform.platform().webViews, &platform.webViews);
}

}  // namespace
}  // namespace qv
