// Which web views the platform bundle hands out.

#include <gtest/gtest.h>

#include "native/platform/headless/headless_platform.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

TEST(WebViewChoice, ChromiumOnlyWhenAskedAndStartedElseHeadless) {
  EXPECT_TRUE(HeadlessPlatform::wantsChromium({{"QV_WEB_VIEW", "chromium"}}));
  for (const Environment& env : {Environment{}, Environment{{"QV_WEB_VIEW", "headless"}},
                                 Environment{{"QV_WEB_VIEW", "Chromium"}}, Environment{{"QV_WEB_VIEW", ""}}})
    EXPECT_FALSE(HeadlessPlatform::wantsChromium(env));

  HeadlessPlatform platform({});
  EXPECT_EQ(platform.platform().webViews, &platform.webViews);
  ManualClock clock;
  ManualExecutor main(clock);
  ChromiumOptions options;
  options.executable = "/nonexistent/chromium";
  auto problem = platform.useChromium(main, options);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("/nonexistent/chromium"), std::string::npos) << *problem;
  EXPECT_EQ(platform.platform().webViews, &platform.webViews);
}

}  // namespace
}  // namespace qv
